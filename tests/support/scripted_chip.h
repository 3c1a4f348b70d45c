// The scripted chip: a device for the chip's 16 ports whose reads return
// values the test queues per register, and which records every access in
// order, so a test can assert an exact register sequence where order
// matters.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/io_space.h"

namespace testing_support {

struct ChipAccess {
  bool write;
  unsigned width;
  unsigned reg;  // offset from the chip's base
  std::uint32_t value;
  bool operator==(const ChipAccess&) const = default;
};

// Shorthands for expected sequences.
inline ChipAccess W(unsigned reg, std::uint32_t value, unsigned width = 1) { return {true, width, reg, value}; }
inline ChipAccess R(unsigned reg, std::uint32_t value, unsigned width = 1) { return {false, width, reg, value}; }

std::string to_string(const ChipAccess& a);
std::string to_string(const std::vector<ChipAccess>& seq);

class ScriptedChip : public sim::IoDevice {
 public:
  // Queues values that successive reads of reg return, in order.
  void queue(unsigned reg, std::vector<std::uint32_t> values);
  void queue_repeat(unsigned reg, std::uint32_t value, std::size_t count);
  // What a read of reg returns once its queue is empty (default 0x00).
  void set_default(unsigned reg, std::uint32_t value) { defaults_[reg] = value; }

  const std::vector<ChipAccess>& accesses() const { return accesses_; }
  std::vector<ChipAccess> writes() const;
  void clear() { accesses_.clear(); }
  std::size_t queued(unsigned reg) const;

  std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
  void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;

 private:
  std::map<unsigned, std::deque<std::uint32_t>> queues_;
  std::map<unsigned, std::uint32_t> defaults_;
  std::vector<ChipAccess> accesses_;
};

}  // namespace testing_support
