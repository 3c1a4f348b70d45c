// The phase loop's fallbacks and end of connection, ExecuteCommand before
// and around selection, the outcome rule, and the time-out log entry.
#include "engine_fixture.h"

namespace engine_test {
namespace {

// The accesses that end a loop run on a free bus. The poll reads SCSI_CTRL 0x00, which is no
// event, and then samples the bus twice as free. An empty two-byte FIFO count follows, then one
// bus read with BSY clear, then the four quiesce writes. Tests that reach the end by another path
// append only its last four entries.
const std::vector<ChipAccess> kBusFreeEnd = {
    R(kCtrl, 0x00), R(kBus, 0x00), R(kBus, 0x00),  // poll: no event, bus free
    R(kFifoCount, 0x0000, 2),                              // nothing in the FIFO
    R(kBus, 0x00),                                          // BSY is already clear
    W(kSync, 0x00), W(kIdBus, 0x00), W(kBus, 0x00), W(kCtrl, 0x40)};  // quiesced

using PhaseLoopTest = EngineTest;

// A FIFO count of 1 with no event is enough to enter DATA IN. The byte 0x5C lands in the one-byte
// buffer, and the next poll finds the bus free. MODE is written back to 0x00 and the phase is
// cleared. The poll and the BSY read already sit inside this sequence, so only the quiesce writes
// of kBusFreeEnd follow.
TEST_F(PhaseLoopTest, FifoCountWithoutAnEventRunsDataInAndClearsThePhase) {
  unsigned char byte = 0;
  set_data(&byte, 1);
  queue_no_event(0x01);
  chip.queue(kFifoCount, {0x0001, 0x0001});
  chip.queue(kFifo, {0x5C});

  RunPhaseLoop(&ext);

  EXPECT_EQ(chip.accesses(), no_event(0x01) +
                                 Seq({R(kFifoCount, 1, 2), W(kMode, 0x80),
                                                         W(kCtrl, 0x90), R(kFifoCount, 1, 2),
                                                         R(kFifo, 0x5C, 1), W(kCtrl, 0x90),
                                                         R(kFifoCount, 0, 2), R(kCtrl, 0),
                                                         R(kBus, 0), R(kBus, 0), W(kMode, 0x00),
                                                         W(kSync, 0x00), R(kBus, 0x00)}) +
                                 std::vector<ChipAccess>(kBusFreeEnd.end() - 4, kBusFreeEnd.end()))
      << seq();
  EXPECT_EQ(byte, 0x5C);
  EXPECT_EQ(ext.BusPhase, 0);
  EXPECT_EQ(ext.InPhaseLoop, 0u);
  EXPECT_EQ(ext.BusFree, 1u);
}

TEST_F(PhaseLoopTest, EmptyFifoCountsCallNoDataIn) {
  // Both 0x0000 and 0xFFFF count as an empty FIFO. Clearing the chip and BusFree makes each pass
  // start from the same state.
  for (USHORT empty : {0x0000, 0xFFFF}) {
    chip.clear();
    ext.BusFree = 0;
    queue_no_event(0x01);
    chip.queue(kFifoCount, {empty});
    chip.queue(kBus, {0x01});
    RunPhaseLoop(&ext);
    // The bus sample 0x01 shows no request, so no phase routine runs between the count read and
    // the end of the connection.
    EXPECT_EQ(chip.accesses(), no_event(0x01) +
                                   Seq({R(kFifoCount, empty, 2), R(kBus, 0x01)}) +
                                   kBusFreeEnd)
        << seq();
  }
}

TEST_F(PhaseLoopTest, DataOutRequestWithoutAnEventWritesCtrlThenMode) {
  queue_no_event(0x01);
  chip.queue(kFifoCount, {0x0000});
  chip.queue(kBus, {0x11});
  RunPhaseLoop(&ext);
  // The order matters here: SCSI_CTRL is written before MODE, and the sequence pins it.
  EXPECT_EQ(chip.accesses(), no_event(0x01) +
                                 Seq({R(kFifoCount, 0, 2), R(kBus, 0x11),
                                                         W(kCtrl, 0x90), W(kMode, 0xC8)}) +
                                 kBusFreeEnd)
      << seq();
}

TEST_F(PhaseLoopTest, EventsWithoutAServedPhaseCallNoRoutine) {
  chip.queue(kCtrl, {0x01, 0x01});
  chip.queue(kMode, {0x04, 0x04});
  // Each event reads its phase through event(). Because phases 3 and 7 are served by no routine,
  // nothing follows them but the next poll and finally kBusFreeEnd.
  chip.queue(kBus, {0x03, 0x07});        // reserved phases 3 and 7
  RunPhaseLoop(&ext);
  EXPECT_EQ(chip.accesses(), event(0x03) + event(0x07) + kBusFreeEnd) << seq();
}

TEST_F(PhaseLoopTest, QuiesceComesAfterBsyIsReadClear) {
  // COMMAND COMPLETE, then the target holds BSY for two more reads.
  queue_event(kBusMsgIn | kReq);
  queue_event(kBusMsgIn | kReq);
  chip.queue(kIdBus, {0x00});
  // BSY stays set for two reads after COMMAND COMPLETE. The last seven accesses show that the
  // quiesce writes wait for the third read, the one that finds the bus clear.
  chip.queue(kBus, {0x01, 0x01, 0x00});
  RunPhaseLoop(&ext);
  const auto& a = chip.accesses();
  ASSERT_GE(a.size(), 7u);
  EXPECT_EQ(std::vector<ChipAccess>(a.end() - 7, a.end()),
            (Seq({R(kBus, 0x01), R(kBus, 0x01), R(kBus, 0x00),
                                     W(kSync, 0x00), W(kIdBus, 0x00), W(kBus, 0x00), W(kCtrl, 0x40)})))
      << seq();
  EXPECT_EQ(unit.State, UNIT_COMPLETE);
}

// ---------------------------------------------------------------- ExecuteCommand

struct ExecuteTest : EngineTest {
  // The starting state has no active unit, target 2, LUN 0, one queued message byte and a
  // disconnected unit. Tests check that MessageOutLength stays 1 and that SdtrSent[2][0] stays 0
  // whenever no SDTR goes out.
  ExecuteTest() {
    ext.ActiveUnit = nullptr;
    ext.TargetId = 2;
    ext.Lun = 0;
    ext.MessageOut[0] = 0xC0;
    ext.MessageOutLength = 1;
    unit.State = UNIT_DISCONNECTED;
  }
};

// A skipped target fails before any chip access. The unit is still made active and the pending
// reset delay is left as it was.
TEST_F(ExecuteTest, SkippedTargetTimesOutWithoutTouchingTheChip) {
  ext.SkipTarget[2] = 1;
  ext.ResetDelayPending = 1;
  ext.ResetDelayRemaining = 50;
  ExecuteCommand(&ext, &unit, &srb);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
  EXPECT_TRUE(chip.accesses().empty());
  EXPECT_EQ(ext.ActiveUnit, &unit);
  EXPECT_EQ(ext.ResetDelayPending, 1);
}

TEST_F(ExecuteTest, BusyBusFailsWithoutArbitration) {
  // The bus reads free first and then 0x20, which is busy. The command fails as busy with no write
  // at all, and the unit stays disconnected.
  chip.queue(kBus, {0x00, 0x20});
  ExecuteCommand(&ext, &unit, &srb);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_BUSY);
  EXPECT_EQ(chip.writes().size(), 0u) << seq();
  EXPECT_EQ(unit.State, UNIT_DISCONNECTED);
  EXPECT_EQ(ext.SdtrSent[2][0], 0);
  EXPECT_EQ(ext.MessageOutLength, 1u);
}

TEST_F(ExecuteTest, FailedSelectionQuiescesAndOffersNoSynchronousTransfer) {
  unit.DataOverrun = 1;  // left from the unit's last request
  // The stale overrun flag is cleared and the unit made active before selection is tried. The
  // failure then ends in the four quiesce writes.
  ExecuteCommand(&ext, &unit, &srb);
  EXPECT_EQ(unit.DataOverrun, 0);  // the scripted chip never lets arbitration be won
  const auto w = chip.writes();
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(std::vector<ChipAccess>(w.end() - 4, w.end()),
            (Seq({W(kSync, 0x00), W(kIdBus, 0x00), W(kBus, 0x00), W(kCtrl, 0x40)})));
  EXPECT_EQ(unit.State, UNIT_ACTIVE);
  EXPECT_EQ(ext.SdtrSent[2][0], 0);
  EXPECT_EQ(ext.MessageOutLength, 1u);
}

// ---------------------------------------------------------------- outcome rule

struct OutcomeRow {
  // Each row gives the request length, the bytes left unmoved, the unit's completion status and
  // overrun flag, and the length and status ApplyOutcome must leave.
  ULONG length, remaining;
  UCHAR completion;
  UCHAR overrun;
  ULONG want_length;
  UCHAR want_status;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeRow> {};

TEST_P(OutcomeTest, Rule) {
  const OutcomeRow row = GetParam();
  UnitExtension unit{};
  SCSI_REQUEST_BLOCK srb{};
  srb.DataTransferLength = row.length;
  unit.DataRemaining = row.remaining;
  unit.CompletionStatus = row.completion;
  unit.DataOverrun = row.overrun;
  ApplyOutcome(&unit, &srb);
  EXPECT_EQ(srb.DataTransferLength, row.want_length);
  EXPECT_EQ(srb.SrbStatus, row.want_status);
}

// For example, 512 requested with 312 remaining gives 200 moved. With SUCCESS that becomes
// DATA_OVERRUN, while an error status is kept as it is. When 600 remain, the moved length is held
// at 0 rather than wrapping. PENDING means no STATUS phase was seen: it turns into
// PHASE_SEQUENCE_FAILURE and the length is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutcomeTest,
    ::testing::Values(
        OutcomeRow{512, 0, SRB_STATUS_SUCCESS, 0, 512, SRB_STATUS_SUCCESS},          // all moved
        OutcomeRow{512, 312, SRB_STATUS_SUCCESS, 0, 200, SRB_STATUS_DATA_OVERRUN},   // short, good status
        OutcomeRow{512, 128, SRB_STATUS_ERROR, 0, 384, SRB_STATUS_ERROR},            // short, not success
        OutcomeRow{512, 312, SRB_STATUS_ERROR, 0, 200, SRB_STATUS_ERROR},
        OutcomeRow{512, 512, SRB_STATUS_SUCCESS, 0, 0, SRB_STATUS_DATA_OVERRUN},     // nothing moved: short
        OutcomeRow{512, 512, SRB_STATUS_ERROR, 0, 512, SRB_STATUS_ERROR},            // nothing moved, failed
        OutcomeRow{0, 0, SRB_STATUS_SUCCESS, 0, 0, SRB_STATUS_SUCCESS},              // no data
        OutcomeRow{512, 0, SRB_STATUS_PENDING, 0, 512, SRB_STATUS_PHASE_SEQUENCE_FAILURE},  // no STATUS phase
        OutcomeRow{512, 512, SRB_STATUS_PENDING, 0, 512, SRB_STATUS_PHASE_SEQUENCE_FAILURE},
        OutcomeRow{512, 0, SRB_STATUS_SUCCESS, 1, 512, SRB_STATUS_DATA_OVERRUN},     // surplus thrown away
        OutcomeRow{512, 0, SRB_STATUS_ERROR, 1, 512, SRB_STATUS_ERROR},              // a failure says more
        OutcomeRow{512, 100, SRB_STATUS_BUSY, 0, 412, SRB_STATUS_BUSY},
        OutcomeRow{512, 600, SRB_STATUS_SUCCESS, 0, 0, SRB_STATUS_DATA_OVERRUN}));   // never below zero

// ---------------------------------------------------------------- time-out log

TEST_F(EngineTest, ReselectionTimeoutIsLoggedForTheActiveRequest) {
  // The entry names the active request, takes target and LUN from it, and uses the extension's own
  // address, cut to a ULONG, as the unique id.
  srb.PathId = 0;
  srb.TargetId = 4;
  srb.Lun = 2;
  LogReselectionTimeout(&ext);
  ASSERT_EQ(d.port.error_log().size(), 1u);
  const auto& e = d.port.error_log()[0];
  EXPECT_EQ(e.srb, &srb);
  EXPECT_EQ(e.target, 4);
  EXPECT_EQ(e.lun, 2);
  EXPECT_EQ(e.error_code, static_cast<ULONG>(SP_REQUEST_TIMEOUT));
  EXPECT_EQ(e.unique_id, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(&ext)));
}

// Without a request (no unit identified yet, or its request completed) the
// entry is written for the adapter's own address, naming no request.
TEST_F(EngineTest, ReselectionTimeoutWithoutARequestIsLoggedForTheAdapter) {
  ext.PathId = 0;
  // Both cases must give the same entry: no active unit at all, and an active unit whose request
  // is gone. That entry names no request, uses InitiatorId as target and LUN 0.
  for (bool unit_without_request : {false, true}) {
    d.port.clear_records();
    unit.Srb = nullptr;
    ext.ActiveUnit = unit_without_request ? &unit : nullptr;
    LogReselectionTimeout(&ext);
    ASSERT_EQ(d.port.error_log().size(), 1u);
    const auto& e = d.port.error_log()[0];
    EXPECT_EQ(e.srb, nullptr);
    EXPECT_EQ(e.target, ext.InitiatorId);
    EXPECT_EQ(e.lun, 0);
    EXPECT_EQ(e.error_code, static_cast<ULONG>(SP_REQUEST_TIMEOUT));
  }
  EXPECT_TRUE(d.port.breaches().empty());
}

// A second target reselects in the middle of the loop and never releases
// SEL: the loop ends, and the time-out is logged once, for the request on
// the bus.
TEST_F(PhaseLoopTest, ReselectionTimeoutInsideTheLoopEndsItAndIsLoggedOnce) {
  srb.TargetId = 1;
  chip.queue(kCtrl, {0x01});
  // Event 0x08 with BSY released and I/O set is taken as a reselection. The ID bus carries our ID
  // bit and target 2, and the default bus value keeps SEL asserted, so the wait for its release
  // times out.
  chip.queue(kMode, {0x08});
  chip.queue(kBus, {0x20 | 0x04});   // BSY released, I/O: a reselection
  chip.queue(kIdBus, {0x80 | 0x04});        // our ID and target 2
  chip.set_default(kBus, 0x20);         // SEL is never released
  RunPhaseLoop(&ext);
  ASSERT_EQ(d.port.error_log().size(), 1u);
  // The single entry belongs to target 1's request, which was on the bus, not to the reselecting
  // target 2. The loop then clears its state and quiesces the chip.
  EXPECT_EQ(d.port.error_log()[0].srb, &srb);
  EXPECT_EQ(d.port.error_log()[0].target, 1);
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(ext.BusPhase, 0);
  EXPECT_EQ(ext.InPhaseLoop, 0u);
  const auto w = chip.writes();
  EXPECT_EQ(std::vector<ChipAccess>(w.end() - 4, w.end()),
            (Seq({W(kSync, 0x00), W(kIdBus, 0x00), W(kBus, 0x00), W(kCtrl, 0x40)})));
}

// A run whose poll simply finds the bus free sets no reselection marker, so nothing is logged.
TEST_F(PhaseLoopTest, NoLogEntryWithoutTheMarker) {
  RunPhaseLoop(&ext);
  EXPECT_TRUE(d.port.error_log().empty());
}

}  // namespace
}  // namespace engine_test
