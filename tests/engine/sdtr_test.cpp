// Synchronous negotiation: judging the target's SDTR, the SCSI_SYNC
// encoding, the SDTR message we send, and the register load.
#include <gtest/gtest.h>

#include <memory>

#include "support/driver_fixture.h"
#include "support/chip_contract.h"

namespace {
using namespace contract;

using testing_support::ChipAccess;
using testing_support::ScriptedDriver;
using testing_support::W;
using Seq = std::vector<ChipAccess>;

constexpr UCHAR kMarker = 0x77;  // agreed values before the message, to see "unchanged"

struct SdtrCase {
  UCHAR period, offset;
  UCHAR agreed_period, agreed_offset;
  UCHAR sync;       // SyncRegister afterwards
  bool loaded;      // SCSI_MODE 0x00, SCSI_SYNC sync written
  UCHAR reply;
};

struct Sdtr : ::testing::Test {
  ScriptedDriver drv;
  Sdtr() {
    drv.ext().TargetId = 2;
    drv.ext().Lun = 5;
    drv.ext().SyncPeriodAgreed[2][5] = kMarker;
    drv.ext().SyncOffsetAgreed[2][5] = kMarker;
    drv.ext().SyncRegister[2][5] = 0x5C;
  }
  DeviceExtension& ext() { return drv.ext(); }

  void check(const SdtrCase& c) {
    drv.chip.clear();
    const UCHAR msg[5] = {0x01, 0x03, 0x01, c.period, c.offset};
    EXPECT_EQ(HandleSdtrMessage(&ext(), msg), c.reply);
    EXPECT_EQ(ext().SyncPeriodAgreed[2][5], c.agreed_period);
    EXPECT_EQ(ext().SyncOffsetAgreed[2][5], c.agreed_offset);
    EXPECT_EQ(ext().SyncRegister[2][5], c.sync);
    const Seq load = {W(kMode, 0x00), W(kSync, c.sync)};
    EXPECT_EQ(drv.chip.accesses(), c.loaded ? load : Seq{});
    // Only the current unit's entries change.
    EXPECT_EQ(ext().SyncPeriodAgreed[5][2], 0);
    EXPECT_EQ(ext().SyncRegister[2][4], 0);
  }
};

// Outside the scan, proposal 25 (100 ns) and offset 16.
TEST_F(Sdtr, AnswersOutsideTheScan) {
  const SdtrCase cases[] = {
      {25, 8, 25, 8, 0xC0, true, REPLY_NONE},      // acceptable
      {25, 16, 25, 16, 0xC0, true, REPLY_NONE},    // equal on both
      {26, 16, 26, 16, 0xC1, true, REPLY_NONE},
      {50, 16, 50, 16, 0x80, true, REPLY_NONE},
      {255, 1, 255, 1, 0x91, true, REPLY_NONE},    // slowest period
      {25, 0, 0, 0, 0x00, true, REPLY_NONE},       // asynchronous
      {0, 8, 0, 0, 0x00, true, REPLY_NONE},
      {12, 8, 25, 16, 0xC0, true, REPLY_SDTR},     // too fast: countered
      {24, 16, 25, 16, 0xC0, true, REPLY_SDTR},
      {25, 0x20, 25, 16, 0xC0, true, REPLY_SDTR},  // offset too large
      {25, 17, 25, 16, 0xC0, true, REPLY_SDTR},
      {50, 0x88, 25, 16, 0xC0, true, REPLY_SDTR},  // bit 7 set: judged like any offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "P=" << int(c.period) << " O=" << int(c.offset));
    ext().SyncPeriodAgreed[2][5] = ext().SyncOffsetAgreed[2][5] = kMarker;
    ext().SdtrCountered = 0;  // each row is an exchange of its own
    check(c);
  }
}

// The counter-proposal is our own SDTR, built from the proposal.
TEST_F(Sdtr, CounterProposalMessage) {
  const UCHAR msg[5] = {0x01, 0x03, 0x01, 12, 8};
  ASSERT_EQ(HandleSdtrMessage(&ext(), msg), REPLY_SDTR);
  ext().MessageOutLength = 0;
  AppendSdtrMessage(&ext());
  ASSERT_EQ(ext().MessageOutLength, 5u);
  EXPECT_EQ(std::vector<UCHAR>(ext().MessageOut, ext().MessageOut + 5),
            (std::vector<UCHAR>{0x01, 0x03, 0x01, 0x19, 0x10}));
}

// One counter-proposal per exchange. After it, an answer still outside the
// limits is rejected and the unit runs asynchronously, as does a target
// that rejects the counter-proposal; an acceptable answer ends the exchange,
// so a later one may be countered again.
TEST_F(Sdtr, AfterOurCounterProposal) {
  const UCHAR outside[5] = {0x01, 0x03, 0x01, 0xFF, 0xFF};
  ASSERT_EQ(HandleSdtrMessage(&ext(), outside), REPLY_SDTR);
  EXPECT_EQ(ext().SyncRegister[2][5], 0xC0);
  check({1, 8, 0, 0, 0x00, true, REPLY_REJECT});     // too fast, again
  EXPECT_EQ(ext().SdtrCountered, 0);

  ASSERT_EQ(HandleSdtrMessage(&ext(), outside), REPLY_SDTR);
  drv.chip.clear();
  EXPECT_EQ(MsgMessageReject(&ext(), nullptr), REPLY_NONE);  // the target rejects it
  EXPECT_EQ(drv.chip.accesses(), (Seq{W(SCSI_BUS, 0x80), W(SCSI_MODE, 0x00), W(SCSI_SYNC, 0x00)}));
  EXPECT_EQ(ext().SyncPeriodAgreed[2][5], 0);
  EXPECT_EQ(ext().SyncRegister[2][5], 0);

  ASSERT_EQ(HandleSdtrMessage(&ext(), outside), REPLY_SDTR);
  check({25, 8, 25, 8, 0xC0, true, REPLY_NONE});     // accepted: the exchange is over
  check({12, 8, 25, 16, 0xC0, true, REPLY_SDTR});    // a new one
  // Without a counter-proposal outstanding a MESSAGE REJECT changes nothing.
  ext().SdtrCountered = 0;
  drv.chip.clear();
  MsgMessageReject(&ext(), nullptr);
  EXPECT_EQ(drv.chip.accesses(), Seq{W(SCSI_BUS, 0x80)});
  EXPECT_EQ(ext().SyncRegister[2][5], 0xC0);
}

// During the scan (proposal 1 and 0xFE): answers are only recorded; the chip
// is not written and there is never a reply.
TEST_F(Sdtr, AnswersDuringTheScan) {
  ext().ScanMode = 1;
  ext().SyncPeriodRequest[2][5] = 1;
  ext().SyncOffsetRequest[2][5] = 0xFE;
  const SdtrCase cases[] = {
      {12, 15, 12, 15, 0x5C, false, REPLY_NONE},
      {1, 0xFE, 1, 0xFE, 0x5C, false, REPLY_NONE},
      {25, 0, 0, 0, 0x5C, false, REPLY_NONE},
      {1, 0xFF, kMarker, kMarker, 0x5C, false, REPLY_NONE},  // beyond: nothing changes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "P=" << int(c.period) << " O=" << int(c.offset));
    ext().SyncPeriodAgreed[2][5] = ext().SyncOffsetAgreed[2][5] = kMarker;
    check(c);
  }
  // With the normal proposal, a faster answer during the scan is not countered.
  ext().SyncPeriodRequest[2][5] = 25;
  ext().SyncOffsetRequest[2][5] = 16;
  check({12, 8, kMarker, kMarker, 0x5C, false, REPLY_NONE});
}

// A short SDTR: what its length byte does not cover is taken as 0, so the
// answer is asynchronous. The message sits at the end of its buffer, so a
// read of a byte that was not received is caught by the address sanitizer.
TEST_F(Sdtr, ShortMessageNeverReadsBeyondItsLength) {
  for (UCHAR length : {0, 1, 2}) {
    SCOPED_TRACE(int(length));
    // Extended message byte, length byte, then the bytes the length covers.
    const std::size_t received = 2 + length;
    auto buffer = std::make_unique<UCHAR[]>(received);
    const UCHAR full[5] = {0x01, length, 0x01, 50, 16};
    std::copy(full, full + received, buffer.get());
    ext().SyncRegister[2][5] = 0x5C;
    ext().SyncPeriodAgreed[2][5] = ext().SyncOffsetAgreed[2][5] = kMarker;
    drv.chip.clear();

    EXPECT_EQ(HandleSdtrMessage(&ext(), buffer.get()), REPLY_NONE);
    EXPECT_EQ(ext().SyncPeriodAgreed[2][5], 0);
    EXPECT_EQ(ext().SyncOffsetAgreed[2][5], 0);
    EXPECT_EQ(ext().SyncRegister[2][5], 0);
    EXPECT_EQ(drv.chip.accesses(), (Seq{W(kMode, 0x00), W(kSync, 0x00)}));
  }
}

// The encoding rows: 50 ns steps above 100 ns (0xC0) and 200 ns (0x80).
TEST(SyncRegisterValue, EncodingRows) {
  struct Row {
    UCHAR first, last, value;
  };
  for (Row r : {Row{25, 25, 0xC0}, Row{26, 37, 0xC1}, Row{38, 49, 0xC2}, Row{50, 50, 0x80},
                Row{51, 62, 0x81}, Row{63, 75, 0x82}, Row{76, 87, 0x83}}) {
    for (unsigned p = r.first; p <= r.last; ++p)
      EXPECT_EQ(SyncRegisterValue(static_cast<UCHAR>(p), 16), r.value) << p;
  }
  EXPECT_EQ(SyncRegisterValue(0, 16), 0);
  EXPECT_EQ(SyncRegisterValue(50, 0), 0);
  EXPECT_EQ(SyncRegisterValue(88, 1), 0x84);  // the offset's value does not enter
  EXPECT_EQ(SyncRegisterValue(12, 8), 0xC0);  // below 100 ns: the fastest code, not a wrapped one
}

// Behind one queued IDENTIFY byte the proposal of the current unit fills
// bytes 1 to 5.
TEST(AppendSdtr, BehindOneIdentifyByte) {
  ScriptedDriver drv;
  DeviceExtension& ext = drv.ext();
  ext.TargetId = 3;
  ext.Lun = 2;
  ext.SyncPeriodRequest[3][2] = 40;  // differs from its neighbours
  ext.SyncOffsetRequest[3][2] = 12;
  ext.SyncPeriodAgreed[3][2] = 60;   // never sent: the message carries the proposal
  ext.MessageOut[0] = 0xC2;
  ext.MessageOut[6] = 0xEE;
  ext.MessageOutLength = 1;

  AppendSdtrMessage(&ext);

  EXPECT_EQ(ext.MessageOutLength, 6u);
  EXPECT_EQ(std::vector<UCHAR>(ext.MessageOut, ext.MessageOut + 7),
            (std::vector<UCHAR>{0xC2, 0x01, 0x03, 0x01, 40, 12, 0xEE}));
  EXPECT_TRUE(drv.chip.accesses().empty());
}

}  // namespace
