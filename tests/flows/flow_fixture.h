// The driver on the simulated machine, loaded, discovered and initialized
// through the port-driver stand-in, with disks on the bus: the shared set-up
// of the flow tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "adapter/sim_adapter.h"
#include "support/driver_under_test.h"

namespace flows {

inline constexpr std::uint32_t kBlock = 512;

// A request buffer with guard bytes on both sides.
struct Guarded {
  static constexpr std::size_t kGuard = 256;
  static constexpr std::uint8_t kGuardByte = 0xEE;
  std::vector<std::uint8_t> bytes;
  std::size_t size;
  explicit Guarded(std::size_t n, std::uint8_t fill = 0) : bytes(n + 2 * kGuard, kGuardByte), size(n) {
    std::fill(data(), data() + n, fill);
  }
  std::uint8_t* data() { return bytes.data() + kGuard; }
  std::vector<std::uint8_t> contents() const {
    return {bytes.begin() + kGuard, bytes.begin() + static_cast<std::ptrdiff_t>(kGuard + size)};
  }
  bool guards_intact() const {
    auto ok = [](std::uint8_t b) { return b == kGuardByte; };
    return std::all_of(bytes.begin(), bytes.begin() + kGuard, ok) && std::all_of(bytes.end() - kGuard, bytes.end(), ok);
  }
};

inline std::vector<std::uint8_t> Rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba), 0,
          std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}
inline std::vector<std::uint8_t> Read10(std::uint32_t lba, std::uint16_t blocks) { return Rw10(0x28, lba, blocks); }
inline std::vector<std::uint8_t> Write10(std::uint32_t lba, std::uint16_t blocks) { return Rw10(0x2A, lba, blocks); }

// A byte pattern that differs from block to block and from run to run.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// The driver behind the stand-in on a simulated machine, started.
struct Rig {
  host::SimAdapter adapter;
  sim::Machine& m;
  host::PortDriver& port;

  static host::SimAdapterSettings Settings(const std::string& args) {
    host::SimAdapterSettings s;
    s.driver_args = args;
    s.driver_image = support::driver_image_under_test();
    return s;
  }
  explicit Rig(const std::string& args = "")
      : adapter(Settings(args)), m(adapter.machine()), port(adapter.port()) {
    EXPECT_TRUE(adapter.start());
  }

  DeviceExtension& ext() { return adapter.ext(); }
  // A byte of a per-unit table of the driver's device extension.
  std::uint8_t unit_byte(host::Miniport::ExtField table, int target, int lun = 0) {
    return support::unit_table_byte(port, table, target, lun);
  }

  // A disk of `blocks` blocks as LUN 0 of target id, its image filled with
  // a pattern.
  sim::MemoryImage& disk(int id, std::size_t blocks, sim::TargetSettings s = {}) {
    auto& image = m.memory_image(blocks * kBlock);
    image.bytes() = Pattern(blocks * kBlock, static_cast<std::uint32_t>(id) + 100);
    m.add_disk(id, 0, image, s);
    return image;
  }

  host::CommandResult read(int id, std::uint32_t lba, Guarded& buf, ULONG timeout_s = 10) {
    return port.execute(static_cast<UCHAR>(id), 0, Read10(lba, static_cast<std::uint16_t>(buf.size / kBlock)),
                        buf.data(), static_cast<ULONG>(buf.size), host::Direction::kIn, timeout_s);
  }
  host::CommandResult write(int id, std::uint32_t lba, Guarded& buf, ULONG timeout_s = 10) {
    return port.execute(static_cast<UCHAR>(id), 0, Write10(lba, static_cast<std::uint16_t>(buf.size / kBlock)),
                        buf.data(), static_cast<ULONG>(buf.size), host::Direction::kOut, timeout_s);
  }

  // The chip model, the bus monitor and the port driver saw nothing wrong.
  void expect_clean() {
    const auto breaches = adapter.breaches();
    EXPECT_TRUE(breaches.empty()) << breaches.front();
  }
};

}  // namespace flows
