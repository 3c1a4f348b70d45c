// Big-endian fields of CDBs and parameter data, for the command sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Each byte is widened to 32 bits before shifting, so p[0] << 24 cannot overflow int; bytes 00 00
// 08 00 give 2048.
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// The first four bytes form the high word.
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Writes the most significant byte first into d[at..at+3], with no bounds check, so at + 4 must
// not exceed d.size().
inline void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<std::uint8_t>(v >> 24);
  d[at + 1] = static_cast<std::uint8_t>(v >> 16);
  d[at + 2] = static_cast<std::uint8_t>(v >> 8);
  d[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace sim
