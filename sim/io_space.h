// The machine's x86 I/O port space: 65,536 ports into which devices attach
// by port range.
//
// Every access costs simulated time before it takes effect: one I/O cycle
// for an 8- or 16-bit access, two for a 32-bit access (the card's data path
// is 16 bits wide). The clock is advanced by that cost first, so every
// device has run up to the moment of the access. An access to a port where
// nothing is attached reads all ones, is lost if it is a write, and is
// recorded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "clock.h"

namespace sim {

// One 16-bit PC Card I/O cycle: 255 ns is the PC Card standard's minimum I/O
// cycle, and the socket set-up adds one wait state, which the bridges
// stretch by about 120 ns (one ISA-compatible bus clock). 375 ns in all.
inline constexpr Nanos kDefaultIoCycleNs = 375;

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  // offset is the port's distance from the base of the attached range;
  // width is 1, 2 or 4 bytes.
  virtual std::uint32_t io_read(std::uint16_t offset, unsigned width) = 0;
  virtual void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) = 0;
};

struct IoAccess {
  Nanos time;
  bool write;
  unsigned width;
  std::uint16_t port;
  std::uint32_t value;
};

class IoSpace {
 public:
  explicit IoSpace(Clock& clock) : clock_(clock) { handlers_.fill(Slot{}); }

  // Attaches dev at ports [base, base + count). Returns false when a port of
  // the range is already taken or the range leaves the port space.
  bool attach(std::uint16_t base, unsigned count, IoDevice* dev);
  void detach(IoDevice* dev);
  IoDevice* device_at(std::uint16_t port) const { return handlers_[port].dev; }

  std::uint32_t read(std::uint16_t port, unsigned width);
  void write(std::uint16_t port, unsigned width, std::uint32_t value);

  void set_cycle_ns(Nanos ns) { cycle_ns_ = ns; }
  Nanos cycle_ns() const { return cycle_ns_; }

  // Called after every access, with the value read or written.
  void set_observer(std::function<void(const IoAccess&)> observer) { observer_ = std::move(observer); }

  const std::vector<IoAccess>& unclaimed() const { return unclaimed_; }
  // Accesses made so far, by width (index 1, 2 and 4).
  std::uint64_t accesses(unsigned width) const { return counts_[width & 7]; }

  Clock& clock() { return clock_; }

 private:
  struct Slot {
    IoDevice* dev = nullptr;
    std::uint16_t base = 0;
  };
  void charge(unsigned width);

  Clock& clock_;
  Nanos cycle_ns_ = kDefaultIoCycleNs;
  std::array<Slot, 65536> handlers_;
  std::vector<IoAccess> unclaimed_;
  std::array<std::uint64_t, 8> counts_{};
  std::function<void(const IoAccess&)> observer_;
};

}  // namespace sim
