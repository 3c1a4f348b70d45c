/*
 * Each attached device's drive is kept as one word. drive stores the new word and redrive
 * recomputes the wired-OR from it. changed tells the monitor and observers at once, then tells
 * each watcher whose mask meets the changed bits. Changes that watchers cause during delivery are
 * queued so they are delivered in the order they happened. restate sets a device's drive after a
 * burst without telling anyone.
 */
#include "scsi_bus.h"

#include "bus_monitor.h"
#include "burst.h"

#include <stdexcept>

namespace sim {

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::kDataOut: return "DATA OUT";
    case Phase::kDataIn: return "DATA IN";
    case Phase::kCommand: return "COMMAND";
    case Phase::kStatus: return "STATUS";
    case Phase::kReserved4: return "RESERVED4";
    case Phase::kReserved5: return "RESERVED5";
    case Phase::kMessageOut: return "MESSAGE OUT";
    case Phase::kMessageIn: return "MESSAGE IN";
  }
  return "?";
}

namespace {

// Adapts a function to the observer interface (tests, ad-hoc traces).
class FunctionObserver final : public BusObserver {
 public:
  explicit FunctionObserver(ScsiBus::Observer fn) : fn_(std::move(fn)) {}
  void on_bus_observe(Nanos t, Drive before, Drive after) override { fn_(t, before, after); }

 private:
  ScsiBus::Observer fn_;
};

}  // namespace

void ScsiBus::remove_observer(BusObserver* obs) { std::erase(observers_, obs); }

void ScsiBus::attach_monitor(BusMonitor* monitor) {
  // Only the first monitor is called directly by changed; a later one is added as an ordinary
  // observer.
  if (monitor_ == nullptr) monitor_ = monitor;
  else add_observer(monitor);
}

void ScsiBus::detach_monitor(BusMonitor* monitor) {
  if (monitor_ == monitor) monitor_ = nullptr;
  else remove_observer(monitor);
}

void ScsiBus::add_observer(Observer obs) {
  // The bus owns the adapter in owned_observers_, while observers_ holds the raw pointer that
  // changed calls through.
  owned_observers_.push_back(std::make_unique<FunctionObserver>(std::move(obs)));
  observers_.push_back(owned_observers_.back().get());
}

ScsiBus::Handle ScsiBus::attach(BusDevice* dev, std::string name, std::uint16_t watch, bool watch_data) {
  devices_.push_back(Entry{dev, 0, watch_mask(dev, watch, watch_data), Drive{}});
  names_.push_back(std::move(name));
  // A handle is an index into devices_ and names_, which grow in step and are never erased from.
  return static_cast<Handle>(devices_.size() - 1);
}

void ScsiBus::set_watch(Handle h, std::uint16_t watch, bool watch_data) {
  Entry& e = devices_.at(static_cast<std::size_t>(h));
  e.mask = watch_mask(e.dev, watch, watch_data);
}

void ScsiBus::drive_lines(Handle h, std::uint16_t lines) {
  Entry& e = devices_[static_cast<std::size_t>(h)];
  drive(h, Drive{lines, e.drive.data});
}

const Drive& ScsiBus::driven_by(Handle h) const { return devices_.at(static_cast<std::size_t>(h)).drive; }

void ScsiBus::changed(std::uint32_t before, std::uint32_t now) {
  state_ = now;
  // Observers see each change at once, in order; they only record.
  const Nanos t = clock_.now();
  if (monitor_) monitor_->observe(t, drive_of(before), drive_of(now));
  // n is read once, so an observer added during this loop is first called for the next change.
  for (std::size_t i = 0, n = observers_.size(); i < n; ++i)
    observers_[i]->on_bus_observe(t, drive_of(before), drive_of(now));
  // Watchers are told in the order the changes happened: a change made by a
  // watcher while being told waits for the one being delivered.
  if (notify_depth_ > 0) {
    pending_.push_back(Change{before, now});
    return;
  }
  // While depth is 1, changes made by watchers go to pending_. deliver_pending walks that list by
  // index, so changes queued during its own walk are delivered before it clears.
  notify_depth_ = 1;
  notify(before, now);
  if (!pending_.empty()) deliver_pending();
  notify_depth_ = 0;
}

void ScsiBus::deliver_pending() {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Change next = pending_[i];
    notify(next.before, next.after);
  }
  pending_.clear();
}

void ScsiBus::notify(std::uint32_t before, std::uint32_t now) {
  // A watcher is told only when its mask shares a bit with this XOR. For example, ACK rising gives
  // 0x10, which reaches a mask holding kACK.
  const std::uint32_t changed = before ^ now;
  // Indexed, with the size read each time: a watcher may attach a device
  // while being told.
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Entry& e = devices_[i];
    if (e.mask & changed) e.dev->on_bus_change(*this, drive_of(before));
  }
}

void ScsiBus::end_burst() { burst_->interrupt(); }

void ScsiBus::restate(Handle h, Drive d) {
  Entry& e = devices_[static_cast<std::size_t>(h)];
  e.word = word(d);
  e.drive = d;
  std::uint32_t now = 0;
  int data_drivers = 0;
  for (const Entry& x : devices_) {
    now |= x.word;
    // Counts the devices driving a non-zero data byte, the same rule redrive applies
    // incrementally.
    data_drivers += (x.word & kDataBits) != 0;
  }
  state_ = now;
  data_drivers_ = data_drivers;
}

bool ScsiBus::others_drive_nothing(Handle a, Handle b) const {
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (static_cast<Handle>(i) != a && static_cast<Handle>(i) != b && devices_[i].word != 0) return false;
  return true;
}

// One device went from old to w: the new wired-OR, and the change if any.
void ScsiBus::redrive(std::uint32_t old, std::uint32_t w) {
  data_drivers_ += int((w & kDataBits) != 0) - int((old & kDataBits) != 0);
  const std::uint32_t before = state_;
  std::uint32_t now;
  // If old has no bit that w lacks, the device only added lines, and OR-ing w in is exact. If a
  // line was released, another device may still drive it, so the wired-OR is rebuilt from every
  // entry.
  if ((old & ~w) == 0) {
    // Nothing released: the wired-OR only gains what this device added.
    now = before | w;
  } else {
    now = 0;
    for (const Entry& x : devices_) now |= x.word;
  }
  // An unchanged wired-OR tells no one, for example when another device still holds the released
  // line.
  if (now == before) return;
  changed(before, now);
}

std::string signal_string(Drive d) {
  static constexpr struct {
    std::uint16_t line;
    char letter;
  } kLetters[] = {{kRST, 'R'}, {kATN, 'A'}, {kACK, 'K'}, {kREQ, 'Q'}, {kSEL, 'S'},
                  {kBSY, 'B'}, {kMSG, 'M'}, {kCD, 'C'},  {kIO, 'I'}};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(24);
  for (const auto& l : kLetters) {
    s += (d.lines & l.line) ? l.letter : '-';
    s += ' ';
  }
  s += "db=";
  // The high nibble comes first, so data 0x81 prints as "db=81".
  s += kHex[d.data >> 4];
  s += kHex[d.data & 15];
  return s;
}

}  // namespace sim
