/*
 * Keeps non-overlapping ranges of host-backed physical addresses; map returns a pointer only into
 * a single range that holds the whole request.
 */
#include "phys_map.h"

#include <algorithm>

namespace sim {

bool PhysMap::add(std::uint64_t base, std::size_t length, std::uint8_t* mem, std::string name) {
  if (length == 0 || mem == nullptr) return false;
  for (const Range& r : ranges_)
    if (base < r.base + r.length && r.base < base + length) return false;
  ranges_.push_back(Range{base, length, mem, std::move(name)});
  return true;
}

void PhysMap::remove(const std::uint8_t* mem) {
  std::erase_if(ranges_, [mem](const Range& r) { return r.mem == mem; });
}

void* PhysMap::map(std::uint64_t phys, std::uint64_t length) const {
  if (length == 0) return nullptr;
  // Comparing offsets avoids computing phys + length. With base 0x1000 and length 0x100, phys
  // 0x10F0 maps for length 0x10 but fails for 0x11.
  for (const Range& r : ranges_)
    if (phys >= r.base && phys - r.base <= r.length && length <= r.length - (phys - r.base))
      return r.mem + (phys - r.base);
  return nullptr;
}

}  // namespace sim
