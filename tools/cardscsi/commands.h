// The commands of cardscsi. Each fills the JSON report j (printed with
// --json) and writes its human output to out otherwise; it returns the
// exit status or throws UsageError (2) or WorkFailed (1).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session.h"

namespace cardscsi {

struct Context {
  GlobalOptions g;
  std::ostream& out;
  std::ostream& err;
  nlohmann::json& j;
  // Human output (not with --json).
  void say(const std::string& text) const;
};

// sg_dd's skip=, seek= and count=, in the device's blocks: skip on the
// input (the device for dump, the file for load), seek on the output.
struct DdRange {
  std::uint64_t skip = 0, seek = 0;
  std::optional<std::uint64_t> count;  // default: to the end of the input
};

struct ModeSenseRequest {
  std::uint8_t page = 0x3F;  // all pages
  std::uint8_t control = 0;  // 0 current, 1 changeable, 2 default, 3 saved
  bool six = false;          // MODE SENSE(6) instead of (10)
};

// One CDB with data in (receive bytes, to `output` or shown in hex) or out
// (the bytes of send_file), or none.
struct RawRequest {
  std::vector<std::uint8_t> cdb;
  std::optional<std::uint32_t> receive;
  std::string send_file;
  std::string output;
};

int cmd_scan(Context& cx);
int cmd_inquiry(Context& cx, const Address& a, std::optional<std::uint8_t> vpd = std::nullopt);
int cmd_capacity(Context& cx, const Address& a);
int cmd_tur(Context& cx, const Address& a, std::uint64_t number);
int cmd_sense(Context& cx, const Address& a);
int cmd_modesense(Context& cx, const Address& a, const ModeSenseRequest& rq);
int cmd_raw(Context& cx, const Address& a, const RawRequest& rq);
int cmd_read(Context& cx, const Address& a, std::uint64_t lba, std::uint64_t blocks, const std::string& output);
int cmd_write(Context& cx, const Address& a, std::uint64_t lba, const std::string& input);
int cmd_dump(Context& cx, const Address& a, const std::string& output, const DdRange& range = {});
int cmd_load(Context& cx, const Address& a, const std::string& input, const DdRange& range = {});
int cmd_verify(Context& cx, const Address& a, const std::string& input);
int cmd_reset(Context& cx);
int cmd_bench(Context& cx);

// A unit that answered but could not be read: its address, the command
// and its outcome.
struct ScanFailure {
  int target = 0, lun = 0;
  std::string command;
  std::string outcome;
};

// Scans the bus as port drivers do: INQUIRY for every LUN of every target
// but the adapter's, skipping the remaining LUNs of a target that does not
// answer selection (or fails at the bus level); READ CAPACITY for each
// unit found. Commands that failed otherwise than by selection time-out go
// to *failures.
std::vector<ScannedDevice> scan_bus(Session& s, std::vector<ScanFailure>* failures = nullptr);

struct BenchPlan {
  std::vector<unsigned> widths{1, 2, 4};
  std::vector<bool> syncs{false, true};
  std::vector<bool> writes{false, true};
  std::vector<std::uint64_t> sizes{65536, 1u << 20};
};
// Runs the plan: one machine per width and transfer mode, each with a
// scratch in-memory disk at ID 0 that never disconnects.
std::vector<BenchRow> run_bench(const GlobalOptions& g, const BenchPlan& plan, std::ostream& err);

// What the demo moves: an 8 MiB write, read and verify on the first disk
// (at most the disk), the first 64 KiB of the first CD-ROM (the volume
// descriptor is at 32 KiB), and a 64 KiB benchmark of each width and mode.
struct DemoPlan {
  std::uint64_t disk_bytes = 8u << 20;
  std::uint64_t cdrom_bytes = 64u << 10;
  BenchPlan bench{{1, 2, 4}, {false, true}, {false, true}, {65536}};
};
int cmd_demo(Context& cx, const DemoPlan& plan = {});

}  // namespace cardscsi
