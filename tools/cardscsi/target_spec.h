// The --target option: ID[:LUN]=TYPE[,key=value...].
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/target_script.h"

namespace cardscsi {

// A command-line or input error: reported in one line, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class TargetType { kDisk, kCdrom };

struct SyncAnswer {
  enum Kind { kAccept, kAsync, kReject, kFixed } kind = kAccept;
  std::uint8_t period = 0;  // kFixed
  std::uint8_t offset = 0;  // kFixed
};

struct DisconnectPolicy {
  enum Kind { kNever, kSeek, kEvery } kind = kSeek;
  std::uint32_t every = 0;  // kEvery: bytes between disconnects
};

struct FaultSpec {
  std::string name;  // noselect, holdbsy, stuckreq, busfree, longmsg, excessin, overout, badphase, orphanresel, script
  std::string arg;   // busfree: the phase; longmsg, excessin: N as written; script: the file
  std::uint64_t n = 0;  // longmsg, excessin: N
  std::shared_ptr<const sim::TargetScript> script;  // script: read and checked
};

struct TargetSpec {
  int id = 0;
  int lun = 0;
  TargetType type = TargetType::kDisk;
  std::string image;  // empty: an in-memory image
  std::optional<std::uint64_t> size;  // bytes, for a new disk image
  bool read_only = false;
  bool grow = false;  // an existing image smaller than size is extended to it
  SyncAnswer sync;
  DisconnectPolicy disconnect;
  std::string vendor, product, revision;
  std::vector<FaultSpec> faults;
  std::optional<sim::Nanos> latency;  // time before the data phase, disconnected where allowed
};

// The fault names of fault=NAME[ARG], with their argument form and what
// each does; the phase names busfree takes.
struct FaultInfo {
  std::string name, arg, what;
};
const std::vector<FaultInfo>& fault_names();
const std::vector<std::string>& phase_names();

// Parses one --target value. "none" is handled by the caller. Throws
// UsageError naming what is wrong.
TargetSpec parse_target_spec(const std::string& text);

// The largest disk image: 16 TiB, the largest file an ext4 file system holds.
inline constexpr std::uint64_t kMaxImageBytes = 1ull << 44;

}  // namespace cardscsi
