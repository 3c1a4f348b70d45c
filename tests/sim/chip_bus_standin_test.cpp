// Interim bus for the chip tests, until the signal-level bus lands from its
// own branch. Every definition is weak, so the real sim/scsi_bus.cpp wins
// whenever it is linked in. Delete this file after merging the real bus.
#include <cstdio>

#include "sim/scsi_bus.h"

namespace sim {

#define SIM_WEAK __attribute__((weak))

// The table is indexed by the low three bits, so any Phase value falls inside its eight entries;
// for example, 6 maps to "MESSAGE OUT".
SIM_WEAK const char* phase_name(Phase p) {
  static const char* const kNames[] = {"DATA OUT", "DATA IN", "COMMAND", "STATUS",
                                       "RESERVED4", "RESERVED5", "MESSAGE OUT", "MESSAGE IN"};
  return kNames[static_cast<unsigned>(p) & 7];
}

// The handle is the entry's index in devices_. This code only appends to devices_, so a handle
// stays valid.
SIM_WEAK ScsiBus::Handle ScsiBus::attach(BusDevice* dev, std::string name, std::uint16_t watch, bool watch_data) {
  devices_.push_back(Entry{dev, std::move(name), watch, watch_data, Drive{}});
  return static_cast<Handle>(devices_.size() - 1);
}

SIM_WEAK void ScsiBus::set_watch(Handle h, std::uint16_t watch, bool watch_data) {
  devices_[h].watch = watch;
  devices_[h].watch_data = watch_data;
}

// An unchanged drive returns before recompute, so nothing is notified about a non-change.
SIM_WEAK void ScsiBus::drive(Handle h, Drive d) {
  if (devices_[h].drive == d) return;
  Drive before = state_;
  devices_[h].drive = d;
  recompute(before);
}

SIM_WEAK void ScsiBus::drive_lines(Handle h, std::uint16_t lines) {
  Drive d = devices_[h].drive;
  d.lines = lines;
  drive(h, d);
}

SIM_WEAK const Drive& ScsiBus::driven_by(Handle h) const { return devices_[h].drive; }

SIM_WEAK int ScsiBus::data_drivers() const {
  int n = 0;
  for (const auto& e : devices_) n += e.drive.data != 0;
  return n;
}

// The bus state is the OR of all drivers; for example, 0x10 and 0x01 give data 0x11. Observers see
// every change. A device is called only when one of its watched lines toggled, or when the data
// changed and it watches data. notify_depth_ counts the nesting while devices react.
SIM_WEAK void ScsiBus::recompute(Drive before) {
  Drive s;
  for (const auto& e : devices_) {
    s.lines |= e.drive.lines;
    s.data |= e.drive.data;
  }
  state_ = s;
  if (s == before) return;
  for (auto& obs : observers_) obs(clock_.now(), before, s);
  ++notify_depth_;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Entry& e = devices_[i];
    if ((e.watch & (s.lines ^ before.lines)) || (e.watch_data && s.data != before.data))
      e.dev->on_bus_change(*this, before);
  }
  --notify_depth_;
}

// Nine letters in a fixed order, each followed by a space. A dash marks a released line; for
// example, BSY alone gives "- - - - - B - - - db=00".
SIM_WEAK std::string signal_string(Drive d) {
  static const struct { std::uint16_t line; char c; } kLetters[] = {
      {kRST, 'R'}, {kATN, 'A'}, {kACK, 'K'}, {kREQ, 'Q'}, {kSEL, 'S'},
      {kBSY, 'B'}, {kMSG, 'M'}, {kCD, 'C'}, {kIO, 'I'}};
  std::string s;
  for (const auto& l : kLetters) {
    s += (d.lines & l.line) ? l.c : '-';
    s += ' ';
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "db=%02X", d.data);
  return s + buf;
}

}  // namespace sim
