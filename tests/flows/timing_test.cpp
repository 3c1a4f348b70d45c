// Timing the default machine never shows, each through the whole driver with
// every byte checked: a target slower than the FIFO fills (DATA OUT
// back-pressure), bytes still arriving when STATUS begins (the residue
// drain), a 32-bit gate that refuses, and every range of synchronous period.
// Each test also checks, through the register accesses, that its path was
// really taken.
#include "flow_fixture.h"

namespace flows {
namespace {

constexpr std::uint16_t kChip = 0x340;

// Classifies the driver's accesses by the bus phase they happen in.
struct PathCounter {
  std::size_t full_fifo_passes = 0;  // DATA OUT count reads of 1024 or more
  std::size_t residue_reads = 0;     // FIFO reads while the bus shows STATUS
  std::size_t refused_gates = 0;     // SCSI_WIDE reads without the grant
  std::size_t granted_gates = 0;

  explicit PathCounter(sim::Machine& m) {
    m.io().set_observer([this, &m](const sim::IoAccess& a) {
      const sim::Phase p = sim::phase_of(m.bus().lines());
      const bool bsy = (m.bus().lines() & sim::kBSY) != 0;
      if (!a.write && a.port == kChip + 14 && bsy && p == sim::Phase::kDataOut && a.value >= 1024 && a.value != 0xFFFF)
        ++full_fifo_passes;
      if (!a.write && a.port == kChip + 12 && bsy && p == sim::Phase::kStatus) ++residue_reads;
      if (!a.write && a.port == kChip + 11) ++((a.value & 0x80) ? granted_gates : refused_gates);
    });
  }
};

host::SimAdapterSettings Machine(sim::Nanos io_cycle = sim::kDefaultIoCycleNs, unsigned refuse_every = 0) {
  host::SimAdapterSettings s;
  s.machine.io_cycle_ns = io_cycle;
  s.machine.wide_refuse_every = refuse_every;
  return s;
}

// Writes `bytes` at LBA 3 and reads them back; every byte checked at the
// image and in the buffer.
// (The size is a constant: GCC 12 at -O1 warns about the buffers otherwise.)
template <std::size_t bytes>
void WriteAndReadBack(Rig& rig, sim::MemoryImage& image, std::uint32_t seed) {
  Guarded out(bytes);
  const auto pattern = Pattern(bytes, seed);
  std::copy(pattern.begin(), pattern.end(), out.data());
  auto w = rig.write(2, 3, out);
  EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(w.bytes, bytes);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), image.bytes().begin() + 3 * kBlock));
  Guarded in(bytes);
  auto r = rig.read(2, 3, in);
  EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_EQ(in.contents(), pattern);
  EXPECT_TRUE(in.guards_intact());
  EXPECT_TRUE(out.guards_intact());
}

// A target that takes a byte every few microseconds: the FIFO fills faster
// than it drains, and the driver's passes find 1024 or more waiting.
TEST(Timing, DataOutBackPressureFromASlowTarget) {
  for (const char* args : {"", "/8bit"}) {
    SCOPED_TRACE(args);
    Rig rig(args);
    PathCounter paths(rig.m);
    sim::TargetSettings ts;
    ts.sdtr = sim::SdtrAnswer::kAsync;
    ts.byte_latency = 2 * sim::kMicrosecond;
    auto& image = rig.disk(2, 64, ts);
    WriteAndReadBack<8192>(rig, image, 7);
    EXPECT_GT(paths.full_fifo_passes, 0u);
    rig.expect_clean();
  }
}

// A 32-bit gate refused once in every n requests: DATA IN passes try again,
// DATA OUT falls back to 16-bit units.
TEST(Timing, RefusedGate) {
  for (unsigned every : {2u, 3u}) {
    SCOPED_TRACE(every);
    Rig rig(Machine(sim::kDefaultIoCycleNs, every));
    PathCounter paths(rig.m);
    auto& image = rig.disk(2, 160);
    WriteAndReadBack<65536>(rig, image, every);
    EXPECT_GT(paths.refused_gates, 0u);
    EXPECT_GT(paths.granted_gates, 0u);
    rig.expect_clean();
  }
}

// Slow port accesses (a socket with more wait states): the last DATA IN
// bytes land after the driver saw the FIFO empty and before it saw STATUS,
// so STATUS drains them first.
TEST(Timing, ResidueDrainedWhenStatusBegins) {
  Rig rig(Machine(1000, 3));
  PathCounter paths(rig.m);
  auto& image = rig.disk(2, 64);
  for (const std::size_t bytes : {512u, 1024u, 1536u, 2048u, 2560u, 3072u, 3584u, 4096u, 4608u, 5120u, 5632u, 6144u}) {
    Guarded in(bytes);
    const auto lba = static_cast<std::uint32_t>(bytes / kBlock);
    auto r = rig.read(2, lba, in);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, bytes);
    const auto from = image.bytes().begin() + static_cast<std::ptrdiff_t>(lba * kBlock);
    EXPECT_TRUE(std::equal(from, from + static_cast<std::ptrdiff_t>(bytes), in.data()));
    EXPECT_TRUE(in.guards_intact());
  }
  EXPECT_GT(paths.residue_reads, 0u);
  rig.expect_clean();
}

struct PeriodRow {
  const char* name;
  std::uint8_t factor, offset;  // the target's limits, which it answers with
  std::uint8_t sync;            // SCSI_SYNC the agreement gives
};

void PrintTo(const PeriodRow& row, std::ostream* os) { *os << row.name; }

class SyncPeriod : public ::testing::TestWithParam<PeriodRow> {};

// Every range of the SCSI_SYNC encoding and offsets from 1 to the proposal:
// the monitor checks the REQ and ACK pulses against the agreed period and
// offset, and the data is checked both ways.
TEST_P(SyncPeriod, TransfersAtTheAgreedPeriod) {
  const PeriodRow& row = GetParam();
  Rig rig;
  sim::TargetSettings ts;
  ts.sdtr_factor = row.factor;
  ts.sdtr_offset = row.offset;
  auto& image = rig.disk(2, 160, ts);
  WriteAndReadBack<65536>(rig, image, row.factor);
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncRegister, 2), row.sync);
  EXPECT_EQ(rig.m.monitor().sync_factor(2), row.factor);
  EXPECT_EQ(rig.m.monitor().sync_offset(2), row.offset);
  rig.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Periods, SyncPeriod,
                         ::testing::Values(PeriodRow{"F26Offset8", 26, 8, 0xC1}, PeriodRow{"F37Offset15", 37, 15, 0xC1},
                                           PeriodRow{"F38Offset1", 38, 1, 0xC2}, PeriodRow{"F50Offset16", 50, 16, 0x80},
                                           PeriodRow{"F51Offset4", 51, 4, 0x81}, PeriodRow{"F63Offset8", 63, 8, 0x82},
                                           PeriodRow{"F87Offset2", 87, 2, 0x83}),
                         [](const ::testing::TestParamInfo<PeriodRow>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace flows
