// The machine's physical address map: ranges of physical memory addresses
// backed by host memory. The host's stand-in for the mapping service maps
// through it; an address that nothing decodes cannot be mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class PhysMap {
 public:
  // Backs [base, base + length) with the host bytes at mem. Returns false
  // when the range overlaps one already mapped or is empty.
  bool add(std::uint64_t base, std::size_t length, std::uint8_t* mem, std::string name = {});
  // Removes the ranges backed by mem.
  void remove(const std::uint8_t* mem);

  // A host pointer for [phys, phys + length) when one range holds all of
  // it; nullptr otherwise (nothing decodes it, or it crosses a range's end).
  void* map(std::uint64_t phys, std::uint64_t length) const;

  struct Range {
    std::uint64_t base;
    std::size_t length;
    std::uint8_t* mem;
    std::string name;
  };
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
};

}  // namespace sim
