/*
 * Plays a chip whose register reads are scripted: each read takes the next value queued for that
 * offset, else a default for it, else 0. Every read and write is logged in order so tests can
 * compare sequences, and writes change nothing that later reads see. The text forms render that
 * log compactly for failure messages.
 */
#include "scripted_chip.h"

#include <cstdio>

namespace testing_support {

std::string to_string(const ChipAccess& a) {
  char buf[64];
  // Width is in bytes, shown as bits: a one-byte write of 0x5A to register 7 reads "W8[7]=0x5A".
  std::snprintf(buf, sizeof buf, "%s%u[%u]=0x%02X", a.write ? "W" : "R", a.width * 8, a.reg, a.value);
  return buf;
}

std::string to_string(const std::vector<ChipAccess>& seq) {
  std::string out;
  for (const auto& a : seq) out += (out.empty() ? "" : " ") + to_string(a);
  return out;
}

void ScriptedChip::queue(unsigned reg, std::vector<std::uint32_t> values) {
  for (auto v : values) queues_[reg].push_back(v);
}

void ScriptedChip::queue_repeat(unsigned reg, std::uint32_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) queues_[reg].push_back(value);
}

std::size_t ScriptedChip::queued(unsigned reg) const {
  auto it = queues_.find(reg);
  return it == queues_.end() ? 0 : it->second.size();
}

std::vector<ChipAccess> ScriptedChip::writes() const {
  std::vector<ChipAccess> out;
  for (const auto& a : accesses_)
    if (a.write) out.push_back(a);
  return out;
}

std::uint32_t ScriptedChip::io_read(std::uint16_t offset, unsigned width) {
  std::uint32_t value;
  // operator[] creates an empty queue for an offset never queued, so the fallback below still
  // applies.
  auto& q = queues_[offset];
  if (!q.empty()) {
    value = q.front();
    q.pop_front();
  } else {
    auto it = defaults_.find(offset);
    value = it == defaults_.end() ? 0 : it->second;
  }
  accesses_.push_back({false, width, offset, value});
  return value;
}

void ScriptedChip::io_write(std::uint16_t offset, unsigned width, std::uint32_t value) {
  accesses_.push_back({true, width, offset, value});
}

}  // namespace testing_support
