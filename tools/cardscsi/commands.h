// The commands of cardscsi. Each fills the JSON report j (printed with
// --json) and writes its human output to out otherwise; it returns the
// exit status or throws UsageError (2) or WorkFailed (1).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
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

int cmd_scan(Context& cx);
int cmd_inquiry(Context& cx, const Address& a);
int cmd_capacity(Context& cx, const Address& a);
int cmd_read(Context& cx, const Address& a, std::uint64_t lba, std::uint64_t blocks, const std::string& output);
int cmd_write(Context& cx, const Address& a, std::uint64_t lba, const std::string& input);
int cmd_dump(Context& cx, const Address& a, const std::string& output);
int cmd_load(Context& cx, const Address& a, const std::string& input);
int cmd_verify(Context& cx, const Address& a, const std::string& input);
int cmd_reset(Context& cx);
int cmd_bench(Context& cx);

// Scans the bus as port drivers do: INQUIRY for every LUN of every target
// but the adapter's, skipping the remaining LUNs of a target that does not
// answer selection; READ CAPACITY for each unit found.
std::vector<ScannedDevice> scan_bus(Session& s);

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
