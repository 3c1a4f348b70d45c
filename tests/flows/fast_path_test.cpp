// The fast data path against the signal-level path. Every workload runs on
// two machines that differ only in that switch, and everything the driver
// and the models can tell apart must be the same: the simulated time, every
// port access with its time and value, the requests' outcomes, the data,
// the bytes on the bus with their times, and every breach with its time.
#include <functional>
#include <sstream>
#include <tuple>

#include "flow_fixture.h"

namespace flows {
namespace {

struct Access {
  sim::Nanos time;
  bool write;
  unsigned width;
  std::uint16_t port;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << a.time << " ns " << (a.write ? "W" : "R") << a.width * 8 << " 0x" << std::hex << a.port << " = 0x"
            << a.value << std::dec;
}

struct Op {
  int id;
  bool write;
  std::uint32_t lba;
  std::uint16_t blocks;
  ULONG timeout_s = 10;
};

struct Outcome {
  sim::Nanos end = 0;
  std::vector<Access> accesses;
  std::vector<std::tuple<UCHAR, ULONG>> results;
  std::vector<std::uint8_t> data;  // what every read gave, then every image
  std::vector<std::tuple<sim::Nanos, sim::Phase, std::uint8_t>> bus_bytes;
  std::vector<std::string> breaches;
  std::uint64_t reselections = 0;
  std::uint64_t bursts = 0;
};

struct Workload {
  const char* name;
  std::string args;
  std::function<void(sim::MachineSettings&)> machine;
  std::function<void(sim::TargetSettings&)> target;
  std::vector<Op> ops;
  // Called before each operation with its index (a card pull, a fault).
  std::function<void(host::SimAdapter&, std::size_t)> before_op;
  bool bursts;  // whether the fast path takes part at all
};

void PrintTo(const Workload& w, std::ostream* os) { *os << w.name; }

constexpr int kIds[] = {0, 3};
constexpr std::size_t kBlocks = 160;

Outcome RunWorkload(const Workload& w, bool fast) {
  host::SimAdapterSettings s;
  s.driver_args = "/RESET=00 " + w.args;
  s.machine.record_bus_changes = false;
  s.machine.fast_data_path = fast;
  if (w.machine) w.machine(s.machine);
  host::SimAdapter a{s};
  sim::Machine& m = a.machine();
  std::vector<sim::MemoryImage*> images;
  for (int id : kIds) {
    sim::TargetSettings ts;
    if (w.target) w.target(ts);
    auto& image = m.memory_image(kBlocks * kBlock);
    image.bytes() = Pattern(kBlocks * kBlock, static_cast<std::uint32_t>(id) + 40);
    m.add_disk(id, 0, image, ts);
    images.push_back(&image);
  }
  Outcome out;
  m.io().set_observer([&out](const sim::IoAccess& x) {
    out.accesses.push_back(Access{x.time, x.write, x.width, x.port, x.value});
  });
  EXPECT_TRUE(a.start());
  for (int id : kIds)
    a.port().execute(static_cast<UCHAR>(id), 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  for (std::size_t i = 0; i < w.ops.size(); ++i) {
    const Op& op = w.ops[i];
    if (w.before_op) w.before_op(a, i);
    Guarded buf(std::size_t{op.blocks} * kBlock);
    const auto pattern = Pattern(buf.size, static_cast<std::uint32_t>(i) + 7);
    if (op.write) std::copy(pattern.begin(), pattern.end(), buf.data());
    const auto cdb = op.write ? Write10(op.lba, op.blocks) : Read10(op.lba, op.blocks);
    const auto r = a.port().execute(static_cast<UCHAR>(op.id), 0, cdb, buf.data(), static_cast<ULONG>(buf.size),
                                    op.write ? host::Direction::kOut : host::Direction::kIn, op.timeout_s);
    out.results.emplace_back(r.srb_status, r.bytes);
    EXPECT_TRUE(buf.guards_intact());
    if (!op.write) out.data.insert(out.data.end(), buf.data(), buf.data() + buf.size);
  }
  out.end = m.clock().now();
  for (auto* image : images) out.data.insert(out.data.end(), image->bytes().begin(), image->bytes().end());
  for (const auto& b : m.monitor().bytes()) out.bus_bytes.emplace_back(b.time, b.phase, b.value);
  for (const auto& b : m.monitor().breaches()) out.breaches.push_back(std::to_string(b.time) + " bus: " + b.text);
  for (const auto& b : m.chip().breaches()) out.breaches.push_back(std::to_string(b.time) + " chip: " + b.text);
  for (const auto& b : a.port().breaches()) out.breaches.push_back("port driver: " + b);
  for (int id : kIds) out.reselections += m.target(id).reselections();
  out.bursts = m.chip().bursts();
  m.io().set_observer(nullptr);
  return out;
}

class FastPathTest : public ::testing::TestWithParam<Workload> {};

TEST_P(FastPathTest, GivesWhatTheSignalLevelGives) {
  const Workload& w = GetParam();
  const Outcome ref = RunWorkload(w, false);
  const Outcome fast = RunWorkload(w, true);

  EXPECT_EQ(ref.bursts, 0u);
  if (w.bursts) EXPECT_GT(fast.bursts, 0u);
  else EXPECT_EQ(fast.bursts, 0u);

  EXPECT_EQ(fast.end, ref.end);
  EXPECT_EQ(fast.results, ref.results);
  EXPECT_EQ(fast.breaches, ref.breaches);
  EXPECT_EQ(fast.reselections, ref.reselections);
  EXPECT_TRUE(fast.data == ref.data) << "the data differ";
  EXPECT_TRUE(fast.bus_bytes == ref.bus_bytes) << "the bytes on the bus differ";
  ASSERT_EQ(fast.accesses.size(), ref.accesses.size());
  const auto diff = std::mismatch(ref.accesses.begin(), ref.accesses.end(), fast.accesses.begin());
  if (diff.first != ref.accesses.end())
    ADD_FAILURE() << "port access " << diff.first - ref.accesses.begin() << ": signal level " << *diff.first
                  << ", fast path " << *diff.second;
}

std::string RowName(const ::testing::TestParamInfo<Workload>& info) { return info.param.name; }

using sim::DisconnectPolicy;
using MS = sim::MachineSettings;
using TS = sim::TargetSettings;

// Target 0 follows this script from the first operation on (after the
// unit attention, which its own flow answers).
std::function<void(host::SimAdapter&, std::size_t)> Script(const char* text) {
  auto script = std::make_shared<const sim::TargetScript>(sim::parse_target_script(text));
  return [script](host::SimAdapter& a, std::size_t i) {
    if (i == 0) a.machine().target(0).settings().faults.script = script;
  };
}

// A write and a read back, on each of the two disks.
std::vector<Op> WriteRead(std::uint16_t blocks) {
  return {{0, true, 8, blocks}, {0, false, 8, blocks}, {3, true, 2, blocks}, {3, false, 2, blocks}};
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, FastPathTest,
    ::testing::Values(
        Workload{"Sync32", "", nullptr, nullptr, WriteRead(128), nullptr, true},
        Workload{"Sync16", "/16bit", nullptr, nullptr, WriteRead(24), nullptr, true},
        Workload{"Sync8", "/8bit", nullptr, nullptr, WriteRead(9), nullptr, true},
        Workload{"TargetAnswersAsync", "", nullptr, [](TS& ts) { ts.sdtr = sim::SdtrAnswer::kAsync; }, WriteRead(33),
                 nullptr, true},
        Workload{"AsyncOption8", "/8bit /AS", nullptr, nullptr, WriteRead(9), nullptr, true},
        Workload{"SlowSyncSmallOffset", "", nullptr,
                 [](TS& ts) {
                   ts.sdtr_factor = 50;
                   ts.sdtr_offset = 3;
                 },
                 WriteRead(17), nullptr, true},
        Workload{"OffsetOne", "/16bit", nullptr, [](TS& ts) { ts.sdtr_offset = 1; }, WriteRead(9), nullptr, true},
        Workload{"DisconnectBeforeData", "", nullptr, [](TS& ts) { ts.disconnect = DisconnectPolicy::kBeforeData; },
                 WriteRead(32), nullptr, true},
        Workload{"DisconnectEvery3000", "", nullptr,
                 [](TS& ts) {
                   ts.disconnect = DisconnectPolicy::kEveryN;
                   ts.disconnect_every = 3000;
                   ts.restore_pointers_on_reselect = true;
                 },
                 WriteRead(32), nullptr, true},
        // RESTORE POINTERS in the middle: the second DATA phase runs with
        // SCSI_SYNC 0 against a synchronous target.
        Workload{"RestorePointers", "", nullptr, [](TS& ts) { ts.restore_after_bytes = 1000; }, WriteRead(8), nullptr,
                 true},
        // The bus outruns the driver here, where elsewhere the driver's
        // port accesses set the pace.
        Workload{"FastPortCycle", "", [](MS& ms) { ms.io_cycle_ns = 60; }, nullptr, WriteRead(32), nullptr, true},
        Workload{"SlowTarget", "", nullptr,
                 [](TS& ts) {
                   ts.sdtr = sim::SdtrAnswer::kAsync;
                   ts.byte_latency = 700;
                 },
                 WriteRead(8), nullptr, true},
        Workload{"InstantTarget", "/16bit", nullptr,
                 [](TS& ts) {
                   ts.sdtr = sim::SdtrAnswer::kAsync;
                   ts.byte_latency = 0;
                 },
                 WriteRead(8), nullptr, true},
        Workload{"WideRefusedAtTimes", "", [](MS& ms) { ms.wide_refuse_every = 3; }, nullptr, WriteRead(16), nullptr,
                 true},
        // A gate never granted: writes go 16 bits wide, a read ends by its
        // bound, its time-out; a short one keeps the polling short.
        Workload{"WideRefused", "", [](MS& ms) { ms.grant_wide = false; }, nullptr,
                 {{0, true, 8, 3, 1}, {0, false, 8, 3, 1}}, nullptr, true},
        Workload{"SurplusDataIn", "", nullptr, [](TS& ts) { ts.faults.extra_data_in = 300; },
                 {{0, false, 0, 4}, {3, false, 0, 1}}, nullptr, true},
        // The target asks for more than the request holds: the driver gives
        // up in the middle of the burst, the port driver's time-out resets
        // the bus.
        Workload{"TargetAsksForMore", "", nullptr, [](TS& ts) { ts.faults.extra_data_out = 100; },
                 {{0, true, 0, 4, 1}, {3, false, 0, 4}}, nullptr, true},
        // A pull due keeps the fast path off; the first read runs before it.
        Workload{"CardPulledDuringARead", "", nullptr, nullptr, {{0, false, 0, 16}, {3, false, 0, 64, 1}},
                 [](host::SimAdapter& a, std::size_t i) {
                   if (i == 1) a.machine().remove_card_at(a.machine().clock().now() + 3 * sim::kMillisecond);
                 },
                 true},
        Workload{"StuckReqInDataIn", "", nullptr, nullptr, {{0, false, 0, 4}, {3, false, 0, 4, 1}},
                 [](host::SimAdapter& a, std::size_t i) {
                   if (i == 1) a.machine().target(3).settings().faults.stuck_req = sim::Phase::kDataIn;
                 },
                 true},
        // A scripted target: each datain or dataout step is a transfer of
        // its own, so bursts begin and end at the steps' bounds; between
        // them, the pointer messages send the driver back.
        Workload{"ScriptedDataInPieces", "", nullptr, nullptr, {{0, false, 8, 8}, {0, false, 16, 8}},
                 Script("datain 1024\nmsgin 02\ndatain 1000\nmsgin 03\ndatain 3072\n"
                        "msgin 02 04\ndisconnect\nwait 50us\nreselect\nstatus 00\nmsgin 00\n"),
                 true},
        Workload{"ScriptedDataOutPieces", "", nullptr, nullptr, {{0, true, 8, 8}},
                 Script("dataout 1500\nmsgin 02\ndataout 700\nmsgin 03\ndataout 2596\nstatus 00\nmsgin 00\n"),
                 true},
        // Edges needed from the start: the VCD's change list.
        Workload{"ChangesRecorded", "", [](MS& ms) { ms.record_bus_changes = true; }, nullptr, WriteRead(4), nullptr,
                 false}),
    RowName);

}  // namespace
}  // namespace flows
