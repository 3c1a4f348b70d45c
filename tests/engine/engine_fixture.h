// A driver on the scripted chip with one unit connected: the shared set-up
// of the connection engine's register-sequence tests. Expected registers and
// values are the contract's numbers (support/chip_contract.h), not the
// driver's constants.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/driver_fixture.h"
#include "engine/connection.h"
#include "support/chip_contract.h"

namespace testing_support {
// Accesses print as "R8[1]=0x1F" in failure messages.
inline void PrintTo(const ChipAccess& a, std::ostream* os) { *os << to_string(a); }
}  // namespace testing_support

namespace engine_test {

using testing_support::ChipAccess;
using testing_support::R;
using testing_support::W;

// Registers and bus status values from the contract, as numbers: never the
// driver's own constants.
using namespace contract;

// A request buffer with guard bytes on both sides, so a test sees any byte
// written outside it.
struct GuardedBuffer {
  static constexpr std::size_t kGuard = 64;
  static constexpr unsigned char kGuardByte = 0xEE;
  std::vector<unsigned char> bytes;
  std::size_t size;
  explicit GuardedBuffer(std::size_t n, unsigned char fill = 0x00) : bytes(n + 2 * kGuard, kGuardByte), size(n) {
    std::fill(bytes.begin() + kGuard, bytes.begin() + kGuard + n, fill);
  }
  unsigned char* data() { return bytes.data() + kGuard; }
  bool guards_intact() const {
    return std::all_of(bytes.begin(), bytes.begin() + kGuard, [](unsigned char b) { return b == kGuardByte; }) &&
           std::all_of(bytes.end() - kGuard, bytes.end(), [](unsigned char b) { return b == kGuardByte; });
  }
};

struct EngineTest : ::testing::Test {
  testing_support::ScriptedDriver d;
  DeviceExtension& ext = d.ext();
  testing_support::ScriptedChip& chip = d.chip;
  UnitExtension unit{};
  SCSI_REQUEST_BLOCK srb{};

  EngineTest() {
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.SrbStatus = SRB_STATUS_PENDING;
    unit.Srb = &srb;
    unit.StatusPointer = &srb.ScsiStatus;
    ext.ActiveUnit = &unit;
    ext.BusFree = 0;
    BeginConnection(&ext);
  }

  // Points the unit's data pair (current and saved) at a buffer.
  void set_data(unsigned char* p, ULONG n) {
    srb.DataBuffer = p;
    srb.DataTransferLength = n;
    unit.DataPointer = unit.SavedDataPointer = p;
    unit.DataRemaining = unit.SavedDataRemaining = n;
  }
  void set_cdb(std::initializer_list<unsigned char> cdb) {
    std::copy(cdb.begin(), cdb.end(), srb.Cdb);
    srb.CdbLength = static_cast<UCHAR>(cdb.size());
    unit.CdbPointer = srb.Cdb;
    unit.CdbRemaining = srb.CdbLength;
  }

  // One event poll (MiniportInterrupt) that reports event bit 0x04 and
  // samples bus status `bus` (which must show BSY, so one read).
  void queue_event(unsigned bus) {
    chip.queue(kCtrl, {0x01});
    chip.queue(kMode, {0x04});
    chip.queue(kBus, {bus});
  }
  static std::vector<ChipAccess> event(unsigned bus) {
    return {R(kCtrl, 0x01), R(kMode, 0x04), R(kBus, bus)};
  }
  // One event poll with nothing pending while a target holds BSY.
  void queue_no_event(unsigned bus) {
    chip.queue(kCtrl, {0x00});
    chip.queue(kBus, {bus});
  }
  static std::vector<ChipAccess> no_event(unsigned bus) { return {R(kCtrl, 0x00), R(kBus, bus)}; }

  // The accesses to one register.
  std::vector<ChipAccess> accesses_to(unsigned reg) const {
    std::vector<ChipAccess> out;
    for (const auto& a : chip.accesses())
      if (a.reg == reg) out.push_back(a);
    return out;
  }
  // Count of accesses of a kind.
  std::size_t count(bool write, unsigned reg, unsigned width = 1) const {
    return static_cast<std::size_t>(std::count_if(chip.accesses().begin(), chip.accesses().end(), [&](const ChipAccess& a) {
      return a.write == write && a.reg == reg && a.width == width;
    }));
  }
  std::string seq() const { return testing_support::to_string(chip.accesses()); }
};

// An access sequence (a function, so that it can stand in a macro argument).
inline std::vector<ChipAccess> Seq(std::initializer_list<ChipAccess> accesses) { return accesses; }

// Concatenates access sequences.
inline std::vector<ChipAccess> operator+(std::vector<ChipAccess> a, const std::vector<ChipAccess>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace engine_test
