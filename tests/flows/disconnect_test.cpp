// Disconnection and reselection: the request goes pending in the start
// call, and the interrupt completes it once the target reselects.
#include "flow_fixture.h"

namespace flows {
namespace {

// One row of the disconnect table: the target's disconnect settings, the direction of the transfer
// and its length in bytes; the name is also the test's name suffix.
struct DisconnectRow {
  const char* name;
  sim::DisconnectPolicy policy;
  std::size_t every;
  bool restore_on_reselect;
  std::size_t restore_after;
  bool write;
  std::size_t bytes;
};

// Parameterized tests print the row by its name.
void PrintTo(const DisconnectRow& row, std::ostream* os) { *os << row.name; }

class DisconnectTest : public ::testing::TestWithParam<DisconnectRow> {};

TEST_P(DisconnectTest, ReselectionCompletesTheRequestThroughTheInterrupt) {
  const DisconnectRow& row = GetParam();
  Rig rig;
  sim::TargetSettings ts;
  ts.disconnect = row.policy;
  ts.disconnect_every = row.every;
  ts.restore_pointers_on_reselect = row.restore_on_reselect;
  ts.restore_after_bytes = row.restore_after;
  // The disk gets four blocks beyond the transfer, which starts at block 1, so the last block
  // transferred is still inside the image.
  sim::MemoryImage& image = rig.disk(3, row.bytes / kBlock + 4, ts);
  // Run before the baseline is taken, so its interrupts are not counted as those of the transfer.
  rig.port.execute(3, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);  // unit attention
  // Baseline for the check that the transfer itself raised interrupts.
  const int interrupts = rig.port.interrupt_calls();

  Guarded buf(row.bytes);
  const auto pattern = Pattern(row.bytes, 7);
  host::CommandResult result;
  // A write is checked against the image at block 1 (offset kBlock); a read fills that block range
  // first and checks the buffer.
  if (row.write) {
    std::copy(pattern.begin(), pattern.end(), buf.data());
    result = rig.write(3, 1, buf);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), image.bytes().begin() + kBlock));
  } else {
    std::copy(pattern.begin(), pattern.end(), image.bytes().begin() + kBlock);
    result = rig.read(3, 1, buf);
    EXPECT_EQ(buf.contents(), pattern);
  }
  EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(result.bytes, row.bytes);
  // Guarded puts guard bytes around the buffer, so a transfer past either end shows here.
  EXPECT_TRUE(buf.guards_intact());
  // At least one reselection proves the target really disconnected under this row's policy.
  EXPECT_GT(rig.m.target(3).reselections(), 0u);
  EXPECT_GT(rig.port.interrupt_calls(), interrupts);
  // The completion came from the interrupt: the start call left it pending.
  EXPECT_EQ(support::ext_value(rig.port, host::Miniport::ExtField::kActiveUnit, 0), 0u);
  rig.expect_clean();
}

// Used as the suffix of each instantiated test, so a failing row is reported by its name.
std::string RowName(const ::testing::TestParamInfo<DisconnectRow>& info) { return info.param.name; }

// The rows with restore_after 1000 are the ReadRetried and WriteRetried cases; ReadOddChunks
// disconnects every 1000 bytes, a chunk that does not divide the 8192-byte transfer.
INSTANTIATE_TEST_SUITE_P(
    Policies, DisconnectTest,
    ::testing::Values(
        DisconnectRow{"ReadDisconnectsBeforeData", sim::DisconnectPolicy::kBeforeData, 0, false, 0, false, 8192},
        DisconnectRow{"WriteDisconnectsBeforeData", sim::DisconnectPolicy::kBeforeData, 0, false, 0, true, 8192},
        DisconnectRow{"ReadSavesAndDisconnectsEvery4K", sim::DisconnectPolicy::kEveryN, 4096, false, 0, false, 32768},
        DisconnectRow{"WriteSavesAndDisconnectsEvery4K", sim::DisconnectPolicy::kEveryN, 4096, false, 0, true, 32768},
        DisconnectRow{"ReadRestoresPointersOnReselection", sim::DisconnectPolicy::kEveryN, 2048, true, 0, false, 16384},
        DisconnectRow{"WriteRestoresPointersOnReselection", sim::DisconnectPolicy::kEveryN, 2048, true, 0, true, 16384},
        DisconnectRow{"ReadRetriedWithRestorePointers", sim::DisconnectPolicy::kEveryN, 4096, false, 1000, false, 16384},
        DisconnectRow{"WriteRetriedWithRestorePointers", sim::DisconnectPolicy::kEveryN, 4096, false, 1000, true, 16384},
        DisconnectRow{"ReadOddChunks", sim::DisconnectPolicy::kEveryN, 1000, false, 0, false, 8192}),
    RowName);

// Two targets disconnect in turn; each reselection names its own unit.
TEST(DisconnectFlow, TwoTargetsInterleave) {
  Rig rig;
  sim::TargetSettings ts;
  ts.disconnect = sim::DisconnectPolicy::kEveryN;
  ts.disconnect_every = 1024;
  sim::MemoryImage& a = rig.disk(1, 64, ts);
  sim::MemoryImage& b = rig.disk(5, 64, ts);
  Guarded ba(8192), bb(8192);
  SCSI_REQUEST_BLOCK ra{}, rb{};
  // Both requests read 16 blocks from block 2 into their own 8192-byte buffer; only the SRB,
  // target ID and buffer differ between the two.
  for (auto [srb, id, buf] : {std::tuple{&ra, 1, &ba}, std::tuple{&rb, 5, &bb}}) {
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->TargetId = static_cast<UCHAR>(id);
    const auto cdb = Read10(2, 16);
    std::copy(cdb.begin(), cdb.end(), srb->Cdb);
    srb->CdbLength = 10;
    srb->SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_AUTOSENSE;
    srb->DataBuffer = buf->data();
    srb->DataTransferLength = 8192;
    srb->TimeOutValue = 10;
  }
  // Clear the power-on unit attention of both first.
  rig.port.execute(1, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  rig.port.execute(5, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  // Both are submitted before the port runs, so while one target is disconnected the other can be
  // selected and the two transfers interleave.
  rig.port.submit(&ra);
  rig.port.submit(&rb);
  ASSERT_TRUE(rig.port.run_until_idle());
  EXPECT_EQ(ra.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(rb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(a.bytes().begin() + 2 * kBlock, a.bytes().begin() + 18 * kBlock, ba.data()));
  EXPECT_TRUE(std::equal(b.bytes().begin() + 2 * kBlock, b.bytes().begin() + 18 * kBlock, bb.data()));
  // With a disconnect every 1024 bytes, 8192 bytes come in 8 chunks; each chunk after the first
  // needs a reselection, so at least 7.
  EXPECT_GE(rig.m.target(1).reselections(), 7u);  // every chunk but the first
  EXPECT_GE(rig.m.target(5).reselections(), 7u);  // every chunk but the first
  EXPECT_TRUE(ba.guards_intact() && bb.guards_intact());
  rig.expect_clean();
}

}  // namespace
}  // namespace flows
