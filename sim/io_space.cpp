/*
 * Dispatches port reads and writes to the device attached at each port. Every port of a range
 * stores both the device and the range's base, so a device sees offsets counted from 0. Each
 * access is first charged on the clock, then masked to its width, then reported to the observer.
 */
#include "io_space.h"

namespace sim {

bool IoSpace::attach(std::uint16_t base, unsigned count, IoDevice* dev) {
  if (count == 0 || base + count > handlers_.size()) return false;
  for (unsigned i = 0; i < count; ++i)
    if (handlers_[base + i].dev) return false;
  for (unsigned i = 0; i < count; ++i) handlers_[base + i] = Slot{dev, base};
  return true;
}

void IoSpace::detach(IoDevice* dev) {
  for (auto& slot : handlers_)
    if (slot.dev == dev) slot = Slot{};
}

void IoSpace::charge(unsigned width) {
  counts_[width & 7]++;
  // A 32-bit access costs two cycles: 750 ns at the default 375 ns.
  clock_.advance(width == 4 ? 2 * cycle_ns_ : cycle_ns_);
}

static std::uint32_t all_ones(unsigned width) {
  // Width 1 gives FFh, width 2 gives FFFFh, and width 4 gives FFFFFFFFh.
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

std::uint32_t IoSpace::read(std::uint16_t port, unsigned width) {
  charge(width);
  const Slot& slot = handlers_[port];
  std::uint32_t value;
  if (slot.dev) {
    value = slot.dev->io_read(static_cast<std::uint16_t>(port - slot.base), width) & all_ones(width);
  } else {
    value = all_ones(width);
    unclaimed_.push_back(IoAccess{clock_.now(), false, width, port, value});
  }
  if (observer_) observer_(IoAccess{clock_.now(), false, width, port, value});
  return value;
}

void IoSpace::write(std::uint16_t port, unsigned width, std::uint32_t value) {
  charge(width);
  value &= all_ones(width);
  const Slot& slot = handlers_[port];
  if (slot.dev) {
    slot.dev->io_write(static_cast<std::uint16_t>(port - slot.base), width, value);
  } else {
    unclaimed_.push_back(IoAccess{clock_.now(), true, width, port, value});
  }
  if (observer_) observer_(IoAccess{clock_.now(), true, width, port, value});
}

}  // namespace sim
