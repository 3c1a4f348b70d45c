// COMMAND, MESSAGE OUT and STATUS: the bytes through SCSI_DATA and the
// order of ATN against them.
#include "engine_fixture.h"

namespace engine_test {
namespace {

using CommandPhaseTest = EngineTest;

// The expected trace runs: mode 0x08, one entry sample showing REQ, then for each of the six CDB
// bytes an event poll followed by one write to the data register, then bus samples until the phase
// leaves COMMAND, and finally mode 0x80.
TEST_F(CommandPhaseTest, SendsEachCdbByteAfterAnEventThenWaitsForThePhaseToChange) {
  set_cdb({0x28, 0x00, 0x00, 0x00, 0x10, 0x00});
  chip.queue(kBus, {kBusCommand | kReq});  // entry sample
  for (int i = 0; i < 6; ++i) queue_event(kBusCommand | kReq);
  // The first sample still shows COMMAND without REQ, so the wait goes on; the second shows DATA
  // IN and ends it.
  chip.queue(kBus, {kBusCommand, kBusDataIn});  // phase-change samples

  CommandPhase(&ext);

  std::vector<ChipAccess> want = {W(kMode, 0x08), R(kBus, kBusCommand | kReq)};
  for (unsigned char b : {0x28, 0x00, 0x00, 0x00, 0x10, 0x00})
    want = want + event(kBusCommand | kReq) + Seq({W(kData, b)});
  want = want + Seq({R(kBus, kBusCommand), R(kBus, kBusDataIn), W(kMode, 0x80)});
  EXPECT_EQ(chip.accesses(), want) << seq();
  EXPECT_EQ(unit.CdbRemaining, 0u);
}

// When the entry sample lacks REQ, the only accesses are the mode write and that one read: no byte
// goes out, no closing 0x80 is written, and all six bytes stay counted.
TEST_F(CommandPhaseTest, WithoutReqOnEntrySendsNothingAndLeavesModeAt08) {
  set_cdb({0x00, 0, 0, 0, 0, 0});
  chip.queue(kBus, {kBusCommand});
  CommandPhase(&ext);
  EXPECT_EQ(chip.accesses(), (Seq({W(kMode, 0x08), R(kBus, kBusCommand)}))) << seq();
  EXPECT_EQ(unit.CdbRemaining, 6u);
}

TEST_F(CommandPhaseTest, TargetLeavingEarlyKeepsTheRestCountedAndDelayPrecedesEveryPoll) {
  // The same scaling gives 0x10 units as 160 µs, stalled through the port before each poll.
  ext.CommandByteDelay = 0x10;  // 160 us
  set_cdb({0x28, 1, 2, 3, 4, 5});
  chip.queue(kBus, {kBusCommand | kReq});
  queue_event(kBusCommand | kReq);
  // A poll that reports no event still costs a full delay, so three polls (event, no event, STATUS
  // event) make 480 µs while only one byte has gone out.
  queue_no_event(kBusCommand);
  queue_event(kBusStatus | kReq);
  chip.queue(kBus, {kBusStatus | kReq});
  const auto stalled = d.port.stalled_us();

  CommandPhase(&ext);

  EXPECT_EQ(unit.CdbRemaining, 5u);
  EXPECT_EQ(unit.CdbPointer, srb.Cdb + 1);
  EXPECT_EQ(d.port.stalled_us() - stalled, 3u * 160u);  // three polls, three stalls
  EXPECT_EQ(chip.accesses().back(), W(kMode, 0x80));
}

using MessageOutPhaseTest = EngineTest;

// The six bytes are 0xC0 plus the five that AppendSdtrMessage adds. ATN is released by writing
// 0x80 to the bus register just before the sixth byte and again after the loop, before the closing
// bus sample.
TEST_F(MessageOutPhaseTest, ReleasesAtnImmediatelyBeforeTheLastByteAndOnceMoreAfter) {
  ext.MessageOut[0] = 0xC0;
  ext.MessageOutLength = 1;
  AppendSdtrMessage(&ext);  // 6 bytes queued
  for (int i = 0; i < 6; ++i) queue_event(kBusMsgOut | kReq);
  chip.queue(kBus, {kBusMsgIn | kReq});

  MessageOutPhase(&ext);

  std::vector<ChipAccess> want = {W(kMode, 0x08)};
  const unsigned char bytes[] = {0xC0, 0x01, 0x03, 0x01, 25, 16};
  for (int i = 0; i < 6; ++i) {
    want = want + event(kBusMsgOut | kReq);
    if (i == 5) want.push_back(W(kBus, 0x80));
    want.push_back(W(kData, bytes[i]));
  }
  want = want + Seq({W(kBus, 0x80), R(kBus, kBusMsgIn | kReq)});
  EXPECT_EQ(chip.accesses(), want) << seq();
  EXPECT_EQ(ext.MessageOutLength, 0u);
}

// Two of six bytes go out before the target switches to MESSAGE IN, leaving 4. The second call
// then sends MessageOut[0..3] again rather than continuing from the third byte.
TEST_F(MessageOutPhaseTest, EndedEarlyLeavesTheUnsentCountAndResendsFromTheFirstByte) {
  ext.MessageOut[0] = 0xC0;
  ext.MessageOutLength = 1;
  AppendSdtrMessage(&ext);
  queue_event(kBusMsgOut | kReq);
  queue_event(kBusMsgOut | kReq);
  queue_event(kBusMsgIn | kReq);
  chip.queue(kBus, {kBusMsgIn | kReq});
  MessageOutPhase(&ext);
  EXPECT_EQ(ext.MessageOutLength, 4u);

  chip.clear();
  for (int i = 0; i < 4; ++i) queue_event(kBusMsgOut | kReq);
  chip.queue(kBus, {kBusCommand | kReq});
  MessageOutPhase(&ext);
  std::vector<ChipAccess> data;
  for (const auto& a : chip.writes())
    if (a.reg == kData) data.push_back(a);
  EXPECT_EQ(data, (Seq({W(kData, 0xC0), W(kData, 0x01), W(kData, 0x03),
                                           W(kData, 0x01)})));
}

// Regression: with nothing queued the phase used to wait for as long as
// the target kept asking. SCSI-2 has the initiator send NO OPERATION.
TEST_F(MessageOutPhaseTest, NothingQueuedSendsNoOperationWithAtnReleased) {
  // With a zero length, the single REQ is answered with one byte, 0x08, framed by two ATN
  // releases, and the length stays 0.
  ext.MessageOutLength = 0;
  queue_event(kBusMsgOut | kReq);
  chip.queue(kBus, {kBusCommand | kReq});

  MessageOutPhase(&ext);

  EXPECT_EQ(chip.accesses(), (Seq({W(kMode, 0x08)}) + event(kBusMsgOut | kReq) +
                              Seq({W(kBus, 0x80), W(kData, 0x08), W(kBus, 0x80),
                                                      R(kBus, kBusCommand | kReq)})))
      << seq();
  EXPECT_EQ(ext.MessageOutLength, 0u);
}

TEST_F(MessageOutPhaseTest, BusGoingFreeInTheMiddleEndsTheLoop) {
  ext.MessageOut[0] = 0xC0;
  ext.MessageOutLength = 1;
  AppendSdtrMessage(&ext);
  queue_event(kBusMsgOut | kReq);
  // Bus free after one byte sets BusFree, leaves 5 of 6 unsent, and is not a lost connection.
  queue_no_event(0x00);  // SampleBusStatus: two reads without BSY
  chip.queue(kBus, {0x00});
  MessageOutPhase(&ext);
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(ext.MessageOutLength, 5u);
  EXPECT_EQ(ext.ConnectionLost, 0u);
}

// One status byte, the completion status it must map to, and whether it clears the
// sync-negotiation flag of the current unit.
struct StatusRow {
  unsigned char status;
  UCHAR srb_status;
  bool clears_sdtr;
};

class StatusMappingTest : public ::testing::WithParamInterface<StatusRow>, public EngineTest {};

// The phase reads the FIFO count at 16 bits, writes mode 0x00, samples the bus, reads the status
// byte while REQ is up, and writes 0x00 to the bus register. The raw byte goes to ScsiStatus
// unchanged.
TEST_P(StatusMappingTest, MapsTheWholeByte) {
  const StatusRow row = GetParam();
  ext.TargetId = 3;
  ext.Lun = 0;
  // Only [TargetId][Lun], here [3][0], may be cleared; [3][1] is a neighbour that must keep its
  // flag.
  ext.SdtrSent[3][0] = 1;
  ext.SdtrSent[3][1] = 1;
  chip.queue(kFifoCount, {0x0000});
  chip.queue(kBus, {kBusStatus | kReq});
  chip.queue(kData, {row.status});

  StatusPhase(&ext);

  EXPECT_EQ(chip.accesses(), (Seq({R(kFifoCount, 0, 2), W(kMode, 0x00),
                                                      R(kBus, kBusStatus | kReq), R(kData, row.status),
                                                      W(kBus, 0x00)})))
      << seq();
  EXPECT_EQ(srb.ScsiStatus, row.status);
  EXPECT_EQ(unit.CompletionStatus, row.srb_status);
  EXPECT_EQ(ext.SdtrSent[3][0], row.clears_sdtr ? 0 : 1);
  EXPECT_EQ(ext.SdtrSent[3][1], 1);  // only the current unit
}

// Rows 0x01 and 0x03 show the byte is compared whole: 0x03 does not map like CHECK CONDITION even
// though it shares its bit 1.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusMappingTest,
                         ::testing::Values(StatusRow{0x00, SRB_STATUS_SUCCESS, false},   // GOOD
                                           StatusRow{0x04, SRB_STATUS_SUCCESS, false},   // CONDITION MET
                                           StatusRow{0x10, SRB_STATUS_SUCCESS, false},   // INTERMEDIATE
                                           StatusRow{0x14, SRB_STATUS_SUCCESS, false},   // INTERMEDIATE-COND. MET
                                           StatusRow{0x02, SRB_STATUS_ERROR, true},      // CHECK CONDITION
                                           StatusRow{0x22, SRB_STATUS_ERROR, true},      // COMMAND TERMINATED
                                           StatusRow{0x08, SRB_STATUS_BUSY, false},      // BUSY
                                           StatusRow{0x18, SRB_STATUS_BUSY, false},      // RESERVATION CONFLICT
                                           StatusRow{0x28, SRB_STATUS_BUSY, false},      // QUEUE FULL
                                           StatusRow{0x01, SRB_STATUS_BUSY, false},      // reserved bit only
                                           StatusRow{0x03, SRB_STATUS_BUSY, false}));    // no masking of bit 0

// An all-ones FIFO count still leads to the mode write. Without REQ no status byte is read, and
// CompletionStatus keeps its zero.
TEST_F(EngineTest, StatusPhaseWithoutReqDrainsAndWritesModeButReadsNoByte) {
  chip.queue(kFifoCount, {0xFFFF});
  chip.queue(kBus, {kBusStatus});
  StatusPhase(&ext);
  EXPECT_EQ(chip.accesses(), (Seq({R(kFifoCount, 0xFFFF, 2), W(kMode, 0x00),
                                                      R(kBus, kBusStatus)})))
      << seq();
  EXPECT_EQ(unit.CompletionStatus, 0);
}

}  // namespace
}  // namespace engine_test
