// MESSAGE IN: the order of byte reads, acknowledges and ATN for each kind
// of message, the reconnection by IDENTIFY, and hostile messages.
#include "engine_fixture.h"

namespace engine_test {
namespace {

constexpr unsigned kMsgInReq = kBusMsgIn | kReq;

struct MessageInTest : EngineTest {
  // Queues one event and the byte on the data lines for each byte.
  void queue_message(const std::vector<unsigned>& bytes) {
    for (unsigned b : bytes) {
      queue_event(kMsgInReq);
      chip.queue(kIdBus, {b});
    }
  }
  // The accesses of a message whose bytes but the last are acknowledged at
  // once: W MODE 0x00, then per byte: event, read of the data lines, and
  // (but for the last) the acknowledging read.
  static std::vector<ChipAccess> collect(const std::vector<unsigned>& bytes) {
    std::vector<ChipAccess> out{W(kMode, 0x00)};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      out = out + event(kMsgInReq);
      out.push_back(R(kIdBus, bytes[i]));
      if (i + 1 < bytes.size()) out.push_back(R(kData, 0));
    }
    return out;
  }
};

TEST_F(MessageInTest, CommandCompleteAcknowledgesReleasesAndAcknowledgesAgainWithoutAtn) {
  queue_message({0x00});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(),
            collect({0x00}) + Seq({R(kData, 0), W(kBus, 0x00), R(kData, 0)}))
      << seq();
  EXPECT_EQ(unit.State, UNIT_COMPLETE);
  EXPECT_EQ(ext.BusFree, 1u);
}

TEST_F(MessageInTest, DisconnectLeavesTheUnitDisconnected) {
  queue_message({0x04});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(),
            collect({0x04}) + Seq({R(kData, 0), W(kBus, 0x00), R(kData, 0)}))
      << seq();
  EXPECT_EQ(unit.State, UNIT_DISCONNECTED);
  EXPECT_EQ(ext.BusFree, 1u);
}

TEST_F(MessageInTest, TwoByteMessageIsRejectedWithAtnBeforeTheSecondAcknowledge) {
  queue_message({0x23, 0x01});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect({0x23, 0x01}) + Seq({W(kBus, 0x88), R(kData, 0)}))
      << seq();
  EXPECT_EQ(ext.MessageOut[0], 0x07);
  EXPECT_EQ(ext.MessageOutLength, 1u);
}

TEST_F(MessageInTest, ExtendedMessageOtherThanSdtrIsRejected) {
  const std::vector<unsigned> wdtr = {0x01, 0x02, 0x03, 0x01};
  queue_message(wdtr);
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect(wdtr) + Seq({W(kBus, 0x88), R(kData, 0)})) << seq();
  EXPECT_EQ(ext.MessageOut[0], 0x07);
  EXPECT_EQ(ext.MessageOutLength, 1u);
}

TEST_F(MessageInTest, UnlistedOneByteMessageReplacesTheQueueWithReject) {
  ext.MessageOut[0] = 0xC0;
  ext.MessageOutLength = 6;
  queue_message({0x08});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect({0x08}) + Seq({W(kBus, 0x88), R(kData, 0)})) << seq();
  EXPECT_EQ(ext.MessageOut[0], 0x07);
  EXPECT_EQ(ext.MessageOutLength, 1u);
}

TEST_F(MessageInTest, MessageRejectFromTheTargetReleasesAtn) {
  queue_message({0x07});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect({0x07}) + Seq({W(kBus, 0x80), R(kData, 0)})) << seq();
}

TEST_F(MessageInTest, SaveThenRestorePointersReturnsDataAndCommandToTheSavedPlace) {
  GuardedBuffer buf(512);
  set_data(buf.data(), 512);
  set_cdb({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0});
  unit.DataPointer += 100;
  unit.DataRemaining -= 100;
  queue_message({0x02});
  MessageInPhase(&ext);
  unit.DataPointer += 200;
  unit.DataRemaining -= 200;
  unit.CdbPointer += 10;
  unit.CdbRemaining = 0;
  queue_message({0x03});
  MessageInPhase(&ext);
  EXPECT_EQ(unit.DataPointer, buf.data() + 100);
  EXPECT_EQ(unit.DataRemaining, 412u);
  EXPECT_EQ(unit.CdbPointer, srb.Cdb);
  EXPECT_EQ(unit.CdbRemaining, 10u);
  EXPECT_EQ(unit.StatusPointer, &srb.ScsiStatus);
  EXPECT_EQ(count(true, kBus), 0u);  // no reply to either
}

TEST_F(MessageInTest, PhaseChangeDropsTheMessageWithoutReply) {
  queue_message({0x01});
  queue_event(kBusStatus | kReq);
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), (Seq({W(kMode, 0x00)}) + event(kMsgInReq) +
                              Seq({R(kIdBus, 0x01), R(kData, 0)}) +
                              event(kBusStatus | kReq)))
      << seq();
  EXPECT_EQ(ext.MessageOutLength, 0u);
}

// The SDTR handler belongs to negotiation; these tests hold the message-in
// side of it: five bytes collected, the first four acknowledged as read,
// the fifth after the handler, ATN only for a counter-proposal. They run
// once the handler is there (the stand-in answers every SDTR with no reply).
bool SdtrHandlerAnswersCounterProposals() {
  testing_support::ScriptedDriver probe;
  const UCHAR message[16] = {0x01, 0x03, 0x01, 12, 8};
  return HandleSdtrMessage(&probe.ext(), message) == REPLY_SDTR;
}

TEST_F(MessageInTest, AcceptedSdtrAnswerIsAcknowledgedWithoutAtn) {
  const std::vector<unsigned> sdtr = {0x01, 0x03, 0x01, 25, 8};
  queue_message(sdtr);
  MessageInPhase(&ext);
  const auto& a = chip.accesses();
  const auto prefix = collect(sdtr);
  ASSERT_GE(a.size(), prefix.size() + 1) << seq();
  EXPECT_EQ(std::vector<ChipAccess>(a.begin(), a.begin() + prefix.size()), prefix) << seq();
  EXPECT_EQ(a.back(), R(kData, 0));
  EXPECT_EQ(count(true, kBus), 0u) << seq();  // no ATN
  EXPECT_EQ(count(false, kData), 5u);
}

TEST_F(MessageInTest, SdtrOffsetWithBitSevenIsStillAnSdtr) {
  const std::vector<unsigned> sdtr = {0x01, 0x03, 0x01, 25, 0x88};
  queue_message(sdtr);
  MessageInPhase(&ext);
  EXPECT_EQ(count(false, kIdBus), 5u);
  EXPECT_EQ(count(false, kData), 5u);
  EXPECT_EQ(ext.ActiveUnit, &unit);  // not taken for IDENTIFY
}

TEST_F(MessageInTest, SdtrCounterProposalRaisesAtnBeforeTheLastAcknowledge) {
  if (!SdtrHandlerAnswersCounterProposals()) GTEST_SKIP() << "the SDTR handler has not landed";
  ext.TargetId = 2;
  ext.MessageOut[0] = 0xC0;
  ext.MessageOutLength = 6;
  const std::vector<unsigned> sdtr = {0x01, 0x03, 0x01, 12, 8};
  queue_message(sdtr);
  MessageInPhase(&ext);
  const auto& a = chip.accesses();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], W(kBus, 0x88)) << seq();
  EXPECT_EQ(a.back(), R(kData, 0));
  EXPECT_EQ(ext.MessageOutLength, 5u);
  EXPECT_EQ(std::vector<unsigned char>(ext.MessageOut, ext.MessageOut + 5),
            (std::vector<unsigned char>{0x01, 0x03, 0x01, 25, 16}));
}

// ---------------------------------------------------------------- long messages

class LongMessageTest : public ::testing::WithParamInterface<unsigned>, public MessageInTest {};

// Regression: bytes of an extended message beyond MessageIn's 16 used to
// be stored past its end.
TEST_P(LongMessageTest, BytesBeyondTheBufferAreAcknowledgedNotStoredAndTheMessageRejected) {
  const unsigned length = GetParam();  // the length byte; 0 stands for 256
  std::vector<unsigned> bytes = {0x01, length, 0x01};  // claims to be an SDTR
  const unsigned body = length == 0 ? 256 : length;
  for (unsigned i = 1; i < body; ++i) bytes.push_back(0x40 + (i & 0x3F));
  queue_message(bytes);

  MessageInPhase(&ext);

  EXPECT_EQ(chip.accesses(), collect(bytes) + Seq({W(kBus, 0x88), R(kData, 0)})) << seq();
  EXPECT_EQ(ext.MessageOut[0], 0x07);
  EXPECT_EQ(ext.MessageOutLength, 1u);
  EXPECT_EQ(count(true, kSync), 0u);  // the handler was not called
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongMessageTest, ::testing::Values(15u, 20u, 255u, 0u));

// ---------------------------------------------------------------- reconnection

struct ReconnectTest : MessageInTest {
  UnitExtension* reselected = nullptr;
  SCSI_REQUEST_BLOCK resel_srb{};
  GuardedBuffer buf{1024};

  ReconnectTest() {
    ext.ActiveUnit = nullptr;  // no unit until IDENTIFY names one
    ext.ReselectTarget = 3;
    ext.PathId = 0;
    reselected = static_cast<UnitExtension*>(d.port.unit_extension(0, 3, 1));
    resel_srb.CdbLength = 10;
    reselected->SavedDataPointer = buf.data() + 512;
    reselected->SavedDataRemaining = 512;
    reselected->DataPointer = buf.data() + 700;
    reselected->DataRemaining = 324;
    reselected->State = UNIT_DISCONNECTED;
    ext.SyncRegister[3][1] = 0xC2;
  }
};

TEST_F(ReconnectTest, IdentifyMakesTheUnitActiveRestoresItsPointersAndLoadsItsSyncSetting) {
  reselected->Srb = &resel_srb;
  queue_message({0x81});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect({0x81}) + Seq({W(kMode, 0x00), W(kSync, 0xC2),
                                                                         W(kMode, 0x80), R(kData, 0)}))
      << seq();
  EXPECT_EQ(ext.ActiveUnit, reselected);
  EXPECT_EQ(ext.TargetId, 3);
  EXPECT_EQ(ext.Lun, 1);
  EXPECT_EQ(reselected->State, UNIT_ACTIVE);
  EXPECT_EQ(reselected->DataPointer, buf.data() + 512);
  EXPECT_EQ(reselected->DataRemaining, 512u);
  EXPECT_EQ(reselected->CdbPointer, resel_srb.Cdb);
  EXPECT_EQ(reselected->CdbRemaining, 10u);
  EXPECT_EQ(reselected->StatusPointer, &resel_srb.ScsiStatus);
}

// Regression: a reselection by a unit with no outstanding request used the
// unit's empty request. The driver now asks the target to abort: ATN
// before the IDENTIFY is acknowledged, ABORT as the only byte queued.
TEST_F(ReconnectTest, IdentifyOfAUnitWithoutARequestRaisesAtnAndQueuesAbort) {
  reselected->Srb = nullptr;
  ext.MessageOutLength = 3;
  queue_message({0x81});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect({0x81}) + Seq({W(kBus, 0x88), R(kData, 0)})) << seq();
  EXPECT_EQ(ext.ActiveUnit, nullptr);
  EXPECT_EQ(ext.MessageOut[0], 0x06);
  EXPECT_EQ(ext.MessageOutLength, 1u);
  EXPECT_EQ(reselected->State, UNIT_DISCONNECTED);
  EXPECT_EQ(reselected->DataPointer, buf.data() + 700);
}

TEST_F(ReconnectTest, IdentifyOnAPathThePortDriverHasNoUnitForIsAborted) {
  ext.PathId = 5;  // the port driver returns no unit
  queue_message({0x80});
  MessageInPhase(&ext);
  EXPECT_EQ(chip.accesses(), collect({0x80}) + Seq({W(kBus, 0x88), R(kData, 0)})) << seq();
  EXPECT_EQ(ext.ActiveUnit, nullptr);
  EXPECT_EQ(ext.MessageOut[0], 0x06);
}

// After an unmatched IDENTIFY nothing of any unit is touched by the phases
// that follow: the target is sent ABORT and goes free.
TEST_F(ReconnectTest, UnmatchedReselectionSendsAbortAndEndsTheConnection) {
  reselected->Srb = nullptr;
  queue_event(kMsgInReq);          // the loop's poll
  queue_message({0x81});
  queue_event(kBusMsgOut | kReq);  // the loop's poll
  queue_event(kBusMsgOut | kReq);  // the phase's poll for the byte
  // After ABORT the target releases the bus: samples without BSY.
  RunPhaseLoop(&ext);
  std::vector<ChipAccess> data_writes;
  for (const auto& a : chip.writes())
    if (a.reg == kData) data_writes.push_back(a);
  EXPECT_EQ(data_writes, (Seq({W(kData, 0x06)}))) << seq();
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(ext.ConnectionLost, 0u);
  EXPECT_EQ(ext.ActiveUnit, nullptr);
  EXPECT_EQ(reselected->State, UNIT_DISCONNECTED);
  EXPECT_TRUE(buf.guards_intact());
}

// A target that goes to DATA IN or STATUS without having identified itself
// finds no buffer to write into: what it sends is read and dropped.
TEST_F(ReconnectTest, DataAndStatusWithoutAnIdentifiedUnitTouchNoUnit) {
  queue_event(kBusDataIn | kReq);
  chip.queue(kFifoCount, {16, 0x0000});
  queue_event(kBusStatus | kReq);
  queue_event(kBusStatus | kReq);
  chip.queue(kFifoCount, {0x0000});
  chip.queue(kBus, {kBusStatus | kReq});
  chip.queue(kData, {0x00});
  RunPhaseLoop(&ext);
  EXPECT_EQ(count(false, kFifo, 2), 8u) << seq();
  EXPECT_EQ(count(false, kData), 1u);
  EXPECT_EQ(ext.BusFree, 1u);
}

}  // namespace
}  // namespace engine_test
