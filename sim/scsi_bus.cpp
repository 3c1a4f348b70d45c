#include "scsi_bus.h"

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

ScsiBus::Handle ScsiBus::attach(BusDevice* dev, std::string name, std::uint16_t watch, bool watch_data) {
  devices_.push_back(Entry{dev, std::move(name), watch, watch_data, Drive{}});
  return static_cast<Handle>(devices_.size() - 1);
}

void ScsiBus::set_watch(Handle h, std::uint16_t watch, bool watch_data) {
  Entry& e = devices_.at(static_cast<std::size_t>(h));
  e.watch = watch;
  e.watch_data = watch_data;
}

void ScsiBus::drive(Handle h, Drive d) {
  Entry& e = devices_[static_cast<std::size_t>(h)];
  if (e.drive == d) return;
  e.drive = d;
  recompute(state_);
}

void ScsiBus::drive_lines(Handle h, std::uint16_t lines) {
  Entry& e = devices_[static_cast<std::size_t>(h)];
  drive(h, Drive{lines, e.drive.data});
}

const Drive& ScsiBus::driven_by(Handle h) const { return devices_.at(static_cast<std::size_t>(h)).drive; }

int ScsiBus::data_drivers() const {
  int n = 0;
  for (const Entry& e : devices_) n += e.drive.data != 0;
  return n;
}

void ScsiBus::recompute(Drive before) {
  Drive now;
  for (const Entry& e : devices_) {
    now.lines |= e.drive.lines;
    now.data |= e.drive.data;
  }
  if (now == state_) return;
  state_ = now;
  // Observers see each change at once, in order; they only record.
  for (auto& obs : observers_) obs(clock_.now(), before, now);
  Change c{before, now};
  if (notify_depth_ > 0) {
    pending_.push_back(c);
    return;
  }
  ++notify_depth_;
  notify(c);
  // Changes made by watchers while being told are delivered in turn.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Change next = pending_[i];
    notify(next);
  }
  pending_.clear();
  --notify_depth_;
}

void ScsiBus::notify(const Change& c) {
  std::uint16_t changed = c.before.lines ^ c.after.lines;
  bool data_changed = c.before.data != c.after.data;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    Entry& e = devices_[i];
    if (e.dev == nullptr) continue;
    if ((e.watch & changed) != 0 || (e.watch_data && data_changed)) e.dev->on_bus_change(*this, c.before);
  }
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
  s += kHex[d.data >> 4];
  s += kHex[d.data & 15];
  return s;
}

}  // namespace sim
