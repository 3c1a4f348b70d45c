// The signal-level SCSI bus.
//
// Each device drives its own set of lines; the bus is their wired-OR. A
// device watches a mask of lines and is told, synchronously, after any
// change of a watched line. Devices react by driving lines or by scheduling
// events on the clock (bus delays are modelled as scheduled events, never as
// sleeps).
//
// The phase of an information transfer is derived from MSG, C/D and I/O in
// one place (phase_of), which serves the chip model, the target engine, the
// monitor and the trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"

namespace sim {

// SCSI-2 bus timing.
namespace timing {
inline constexpr Nanos kArbitrationDelay = 2400;     // 2.4 us
inline constexpr Nanos kBusSettleDelay = 400;
inline constexpr Nanos kBusFreeDelay = 800;
inline constexpr Nanos kBusClearDelay = 800;
inline constexpr Nanos kBusSetDelay = 1800;
inline constexpr Nanos kDeskewDelay = 45;
inline constexpr Nanos kResetHoldTime = 25 * kMicrosecond;       // at least
inline constexpr Nanos kSelectionAbortTime = 200 * kMicrosecond; // at most
inline constexpr Nanos kSelectionTimeout = 250 * kMillisecond;   // recommended
}  // namespace timing

// Control lines, one bit each.
enum Line : std::uint16_t {
  kBSY = 1u << 0,
  kSEL = 1u << 1,
  kRST = 1u << 2,
  kATN = 1u << 3,
  kACK = 1u << 4,
  kREQ = 1u << 5,
  kMSG = 1u << 6,
  kCD = 1u << 7,
  kIO = 1u << 8,
};
inline constexpr std::uint16_t kAllControlLines = 0x1FF;
inline constexpr std::uint16_t kPhaseLines = kMSG | kCD | kIO;

// The information transfer phases, as the target signals them.
enum class Phase : std::uint8_t {
  kDataOut = 0,                // MSG- C/D- I/O-
  kDataIn = 1,                 // MSG- C/D- I/O+
  kCommand = 2,                // MSG- C/D+ I/O-
  kStatus = 3,                 // MSG- C/D+ I/O+
  kReserved4 = 4,              // MSG+ C/D- I/O-
  kReserved5 = 5,              // MSG+ C/D- I/O+
  kMessageOut = 6,             // MSG+ C/D+ I/O-
  kMessageIn = 7,              // MSG+ C/D+ I/O+
};

// The one derivation of the phase from the lines.
constexpr Phase phase_of(std::uint16_t lines) {
  return static_cast<Phase>(((lines & kMSG) ? 4 : 0) | ((lines & kCD) ? 2 : 0) | ((lines & kIO) ? 1 : 0));
}
// The lines a target drives to signal a phase.
constexpr std::uint16_t phase_lines(Phase p) {
  auto v = static_cast<unsigned>(p);
  return static_cast<std::uint16_t>(((v & 4) ? kMSG : 0) | ((v & 2) ? kCD : 0) | ((v & 1) ? kIO : 0));
}
const char* phase_name(Phase p);

// What one device drives: control lines and data lines.
struct Drive {
  std::uint16_t lines = 0;
  std::uint8_t data = 0;
  bool operator==(const Drive&) const = default;
};

class ScsiBus;
class BusMonitor;
class BurstEngine;

class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // Called after the wired-OR of a watched line (or of the data lines, when
  // watched) changed. before is the bus as it was.
  virtual void on_bus_change(ScsiBus& bus, Drive before) = 0;
};

// Sees every change of the wired-OR with its time (the monitor, a trace).
class BusObserver {
 public:
  virtual ~BusObserver() = default;
  virtual void on_bus_observe(Nanos t, Drive before, Drive after) = 0;
};

class ScsiBus {
 public:
  using Handle = int;

  explicit ScsiBus(Clock& clock) : clock_(clock) {}

  // Attaches a device. watch is the mask of control lines it wants to hear
  // about; watch_data asks for data-line changes too. name labels the device
  // in breach reports.
  // dev may be null for a device that only drives (a test's probe).
  Handle attach(BusDevice* dev, std::string name, std::uint16_t watch, bool watch_data = false);
  void set_watch(Handle h, std::uint16_t watch, bool watch_data = false);

  // Sets what device h drives. Takes effect now; watchers are told at once.
  void drive(Handle h, Drive d) {
    Entry& e = devices_[static_cast<std::size_t>(h)];
    const std::uint32_t w = word(d);
    if (w == e.word) return;
    if (burst_) [[unlikely]] end_burst();
    const std::uint32_t old = e.word;
    e.word = w;
    e.drive = d;
    redrive(old, w);
  }
  void drive_lines(Handle h, std::uint16_t lines);  // keeps its data
  const Drive& driven_by(Handle h) const;

  // The wired-OR of all devices.
  std::uint16_t lines() const { return static_cast<std::uint16_t>(state_); }
  std::uint8_t data() const { return static_cast<std::uint8_t>(state_ >> 16); }
  Drive state() const { return drive_of(state_); }
  // How many devices drive a non-zero data byte right now (for the monitor's
  // conflict check). Kept up to date as devices drive.
  int data_drivers() const { return data_drivers_; }
  std::size_t device_count() const { return devices_.size(); }

  // Observers see every change with its time (the monitor, the trace), in
  // the order they were added. The observer must outlive the bus.
  void add_observer(BusObserver* obs) { observers_.push_back(obs); }
  void remove_observer(BusObserver* obs);
  using Observer = std::function<void(Nanos, Drive before, Drive after)>;
  void add_observer(Observer obs);
  // A monitor attaches itself; the bus calls the first one directly, before
  // the other observers.
  void attach_monitor(BusMonitor* monitor);
  void detach_monitor(BusMonitor* monitor);

  Clock& clock() { return clock_; }
  const std::string& name_of(Handle h) const { return names_[static_cast<std::size_t>(h)]; }
  BusMonitor* monitor() const { return monitor_; }
  // True while nobody but the monitor (if any) sees the changes.
  bool only_monitor_observes() const { return observers_.empty(); }

  // ---- the fast path of the data phases (sim/burst.h)
  // The engine a target may hand its data transfer to; null: signal level.
  void set_burst_engine(BurstEngine* engine) { burst_engine_ = engine; }
  BurstEngine* burst_engine() const { return burst_engine_; }
  // While a burst runs, REQ, ACK and the data lines here stay as they were
  // when it began; a drive by any device first ends the burst, so that the
  // device acts on the bus as it really is.
  void set_active_burst(BurstEngine* burst) { burst_ = burst; }
  // Sets what device h drives, as a burst leaves it, without telling
  // anyone: the edges in between were the burst's.
  void restate(Handle h, Drive d);
  // True when no device but a and b drives any line.
  bool others_drive_nothing(Handle a, Handle b) const;

 private:
  // Inside, a drive is one word: the lines in bits 0-15, the data byte in
  // bits 16-23, so OR, compare and change masks are single operations.
  static constexpr std::uint32_t word(Drive d) { return d.lines | static_cast<std::uint32_t>(d.data) << 16; }
  static constexpr Drive drive_of(std::uint32_t w) {
    return Drive{static_cast<std::uint16_t>(w), static_cast<std::uint8_t>(w >> 16)};
  }
  static constexpr std::uint32_t kDataBits = 0xFFu << 16;
  // Only what every change needs; the names live apart. mask holds the
  // watched lines and, for watch_data, the data bits; it is 0 for a device
  // that only drives.
  struct Entry {
    BusDevice* dev;
    std::uint32_t word;
    std::uint32_t mask;
    Drive drive;  // the same as word, for driven_by()
  };
  struct Change {
    std::uint32_t before;
    std::uint32_t after;
  };
  static std::uint32_t watch_mask(const BusDevice* dev, std::uint16_t watch, bool watch_data) {
    return dev ? (watch | (watch_data ? kDataBits : 0u)) : 0u;
  }
  void redrive(std::uint32_t old, std::uint32_t w);
  [[gnu::always_inline]] inline void changed(std::uint32_t before, std::uint32_t now);
  [[gnu::always_inline]] inline void notify(std::uint32_t before, std::uint32_t now);
  void deliver_pending();
  void end_burst();

  Clock& clock_;
  std::vector<Entry> devices_;
  std::vector<std::string> names_;
  std::uint32_t state_ = 0;  // the wired-OR, as a word
  int data_drivers_ = 0;
  BusMonitor* monitor_ = nullptr;
  std::vector<BusObserver*> observers_;
  std::vector<std::unique_ptr<BusObserver>> owned_observers_;
  // Watchers are told in the order the changes happened. A watcher that
  // drives from inside its notification queues the new change behind the
  // one being delivered instead of nesting.
  int notify_depth_ = 0;
  std::vector<Change> pending_;
  BurstEngine* burst_engine_ = nullptr;
  BurstEngine* burst_ = nullptr;  // the burst running now, if any
};

// The one-line signal string for logs: nine positions in the order
// R A K Q S B M C I (RST ATN ACK REQ SEL BSY MSG C/D I/O), each the line's
// letter when asserted or '-', then the data byte, e.g.
// "- A - Q - B M C I db=81".
std::string signal_string(Drive d);

}  // namespace sim
