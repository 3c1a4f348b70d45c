// Reads a fuzz input as a stream of small values. Once the bytes run out,
// every read gives 0, so any input decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Little-endian; each read is its own statement, so the order is fixed.
  std::uint16_t u16() {
    std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | byte() << 8);
  }
  std::uint32_t u32() {
    std::uint32_t lo = u16();
    return lo | static_cast<std::uint32_t>(u16()) << 16;
  }
  // A value in [0, n).
  unsigned below(unsigned n) { return n ? byte() % n : 0; }
  bool flag() { return byte() & 1; }
  // Up to max bytes, the count first.
  std::string bytes(std::size_t max) {
    std::size_t n = byte() % (max + 1);
    std::string s;
    while (n-- && pos_ < size_) s.push_back(static_cast<char>(data_[pos_++]));
    return s;
  }
  std::size_t left() const { return size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A broken invariant: says which and aborts, which libFuzzer and the
// corpus replay both report as a failure with the input that caused it.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace fuzzing
