// Request dispatch on the scripted chip: what MiniportStartIo queues, what it
// completes, and what it tells the port driver.
#include <gtest/gtest.h>

#include "support/driver_fixture.h"
#include "support/chip_contract.h"

namespace {
using namespace contract;

using testing_support::R;
using testing_support::ScriptedDriver;
using testing_support::W;

// The identity value a present card returns at kReg9; the card check treats 0x00 or 0xFF as a card
// that did not answer, and 0x55 is neither.
constexpr UCHAR kReg9Present = 0x55;

struct StartIo : ::testing::Test {
  ScriptedDriver d;
  SCSI_REQUEST_BLOCK srb{};

  // The defaults make the card check pass (0x55 and 0x5A are neither 0x00 nor 0xFF), and the
  // request addresses target 1, LUN 2 with a six-byte CDB, well inside the per-unit tables.
  void SetUp() override {
    d.chip.set_default(kReg9, kReg9Present);
    d.chip.set_default(kScratch, 0x5A);
    // A free bus: every later bus sample shows no BSY and no SEL.
    d.chip.set_default(kBus, 0x00);
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = 1;
    srb.Lun = 2;
    srb.CdbLength = 6;
    srb.TimeOutValue = 10;
  }

  // Counts notifications of one type among everything the port driver recorded since the last
  // clear_records.
  int count(SCSI_NOTIFICATION_TYPE type) const {
    int n = 0;
    for (const auto& rec : d.port.notifications()) n += rec.type == type;
    return n;
  }
  // Matches on the SRB pointer itself, so a completion of a copy or of another request does not
  // count.
  bool completed(PSCSI_REQUEST_BLOCK s) const {
    for (const auto& rec : d.port.notifications())
      if (rec.type == RequestComplete && rec.srb == s) return true;
    return false;
  }
};

TEST_F(StartIo, IdentifyCarriesTheDisconnectPrivilegeUnlessTheTargetOrRequestForbidsIt) {
  struct Case {
    const char* args;
    ULONG flags;
    UCHAR identify;
  };
  // 0xC2 and 0x82 differ only in the 0x40 bit, the disconnect privilege; the low bits carry LUN 2.
  // /ND1 names the request's target 1 and clears it, /ND5 names another target and does not, and
  // the request flag clears it on its own.
  for (const Case& c : {Case{"", 0, 0xC2}, Case{"/ND1", 0, 0x82}, Case{"/ND5", 0, 0xC2},
                        Case{"", SRB_FLAGS_DISABLE_DISCONNECT, 0x82}}) {
    // Options are parsed when the driver loads, so each option string needs its own driver, and
    // the fixture's chip defaults, set on d, must be repeated on this one.
    ScriptedDriver driver{c.args};
    driver.chip.set_default(kReg9, kReg9Present);
    driver.chip.set_default(kScratch, 0x5A);
    SCSI_REQUEST_BLOCK s = srb;
    s.SrbFlags = c.flags;
    driver.port.call_start_io(&s);
    EXPECT_EQ(driver.ext().MessageOut[0], c.identify) << c.args << " flags " << c.flags;
  }
}

TEST_F(StartIo, AnUnsupportedFunctionCompletesAsInvalidWithOnlyTheCardCheckOnTheBus) {
  // Three functions the driver does not carry out; each must still pass the card check and then
  // complete at once as invalid, with one NextRequest.
  for (UCHAR function : {UCHAR{SRB_FUNCTION_RESET_DEVICE}, UCHAR{SRB_FUNCTION_SHUTDOWN},
                         UCHAR{SRB_FUNCTION_IO_CONTROL}}) {
    // Both logs are cleared so each function's trace holds only its own accesses and
    // notifications.
    d.chip.clear();
    d.port.clear_records();
    srb.Function = function;
    EXPECT_EQ(d.port.call_start_io(&srb), TRUE);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(completed(&srb));
    EXPECT_EQ(count(NextRequest), 1);
    EXPECT_EQ(d.chip.accesses(),
              (std::vector<testing_support::ChipAccess>{R(kReg9, kReg9Present), R(kScratch, 0x5A),
                                                       W(kMode, 0x10)}));
  }
}

// The card check before each request: either identity read at 0x00 or
// 0xFF initializes the card again (its last writes, and ResetDetected).
TEST_F(StartIo, TheCardCheckInitializesACardThatDoesNotAnswer) {
  struct Row {
    UCHAR reg9, scratch;
    bool reinit;
  };
  // Only the first row passes both identity reads; a bad value in either register alone is enough
  // to force the card's initialization again.
  for (const Row& row : {Row{0x55, 0x5A, false}, Row{0x00, 0x5A, true}, Row{0xFF, 0x5A, true},
                         Row{0x55, 0x00, true}, Row{0x55, 0xFF, true}}) {
    SCOPED_TRACE(::testing::Message() << "REG9 " << int(row.reg9) << " SCRATCH " << int(row.scratch));
    d.chip.clear();
    d.port.clear_records();
    d.chip.set_default(kReg9, row.reg9);
    d.chip.set_default(kScratch, row.scratch);
    // A marker in the negotiation table: initializing the card again clears it to 0, while a card
    // that answered leaves it at 1.
    d.ext().SdtrSent[2][3] = 1;
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    d.port.call_start_io(&srb);
    const auto& acc = d.chip.accesses();
    ASSERT_GE(acc.size(), 2u);
    EXPECT_EQ(acc[0], R(kReg9, row.reg9));
    EXPECT_EQ(acc[1], R(kScratch, row.scratch));
    EXPECT_EQ(count(ResetDetected), row.reinit ? 1 : 0);
    const auto writes = d.chip.writes();
    if (row.reinit) {
      ASSERT_GE(writes.size(), 4u);
      EXPECT_EQ(std::vector<testing_support::ChipAccess>(writes.end() - 4, writes.end()),
                (std::vector<testing_support::ChipAccess>{W(kMode, 0x10), W(kCtrl, 0x40), W(kScratch, 0x5A),
                                                          W(kMode, 0x10)}));
    }
    EXPECT_EQ(d.ext().SdtrSent[2][3], row.reinit ? 0 : 1);
  }
}

TEST_F(StartIo, AResetBusRequestResetsCompletesEverythingAndSucceeds) {
  srb.Function = SRB_FUNCTION_RESET_BUS;
  // Every one of the 64 target and LUN entries is marked, so the checks below show that the reset
  // clears the whole table and not only the addressed unit.
  for (int t = 0; t < 8; ++t)
    for (int l = 0; l < 8; ++l) {
      d.ext().SdtrSent[t][l] = 1;
      d.ext().SyncRegister[t][l] = 0xC0;
    }
  d.port.call_start_io(&srb);
  for (int t = 0; t < 8; ++t)
    for (int l = 0; l < 8; ++l) {
      EXPECT_EQ(d.ext().SdtrSent[t][l], 0) << t << ":" << l;
      EXPECT_EQ(d.ext().SyncRegister[t][l], 0) << t << ":" << l;
    }
  // The reset ends with the chip idle: SCSI_MODE 0x00, 0x10, SCSI_CTRL 0x40,
  // then the request's own re-arm.
  const auto writes = d.chip.writes();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(std::vector<testing_support::ChipAccess>(writes.end() - 4, writes.end()),
            (std::vector<testing_support::ChipAccess>{W(kMode, 0x00), W(kMode, 0x10), W(kCtrl, 0x40), W(kMode, 0x10)}));
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(completed(&srb));
  // The reset hands back every outstanding request in one ScsiPortCompleteRequest call with target
  // and LUN both 0xFF, separate from this request's own completion.
  ASSERT_EQ(d.port.complete_requests().size(), 1u);
  const auto& all = d.port.complete_requests()[0];
  EXPECT_EQ(all.target, 0xFF);
  EXPECT_EQ(all.lun, 0xFF);
  EXPECT_EQ(all.srb_status, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(count(NextRequest), 2);  // once by the reset, once by the request
  EXPECT_EQ(d.ext().SdtrSent[3][1], 0);
  EXPECT_EQ(d.ext().SyncRegister[3][1], 0);
}

TEST_F(StartIo, ARequestForAUnitThePortDriverDoesNotKnowCompletesWithAnAddressError) {
  struct Case {
    UCHAR path, target, lun, status;
  };
  // Path 1, target 9 and LUN 8 each lie outside what the port driver knows; an abort is tried too
  // because it also names a unit.
  for (const Case& c : {Case{1, 0, 0, SRB_STATUS_INVALID_PATH_ID}, Case{0, 9, 0, SRB_STATUS_INVALID_TARGET_ID},
                        Case{0, 0, 8, SRB_STATUS_INVALID_LUN}}) {
    for (UCHAR function : {UCHAR{SRB_FUNCTION_EXECUTE_SCSI}, UCHAR{SRB_FUNCTION_ABORT_COMMAND}}) {
      d.port.clear_records();
      SCSI_REQUEST_BLOCK s = srb;
      s.Function = function;
      s.PathId = c.path;
      s.TargetId = c.target;
      s.Lun = c.lun;
      d.port.call_start_io(&s);
      EXPECT_EQ(s.SrbStatus, c.status);
      EXPECT_TRUE(completed(&s));
      EXPECT_EQ(count(NextRequest), 1);
    }
  }
}

// What the request says is checked before any of it is used: an address
// beyond the per-unit tables, or a CDB longer than the request's 16 bytes,
// is refused at once, with no record touched and no chip access; the
// adapter's current address keeps indexing within its tables.
TEST_F(StartIo, ARequestOutsideTheTablesOrWithAnOverlongCdbIsRefusedUntouched) {
  struct Case {
    UCHAR function, target, lun, cdb_length, status;
  };
  // The cases sit on the table bounds: target 8 is the first past 0 to 7, 255 is the largest byte
  // value, and a CDB of 17 is one past the 16 bytes the request holds.
  for (const Case& c : {Case{SRB_FUNCTION_EXECUTE_SCSI, 8, 0, 6, SRB_STATUS_INVALID_TARGET_ID},
                        Case{SRB_FUNCTION_EXECUTE_SCSI, 255, 0, 6, SRB_STATUS_INVALID_TARGET_ID},
                        Case{SRB_FUNCTION_ABORT_COMMAND, 9, 0, 6, SRB_STATUS_INVALID_TARGET_ID},
                        Case{SRB_FUNCTION_EXECUTE_SCSI, 1, 8, 6, SRB_STATUS_INVALID_LUN},
                        Case{SRB_FUNCTION_ABORT_COMMAND, 1, 200, 6, SRB_STATUS_INVALID_LUN},
                        Case{SRB_FUNCTION_EXECUTE_SCSI, 1, 2, 17, SRB_STATUS_INVALID_REQUEST},
                        Case{SRB_FUNCTION_EXECUTE_SCSI, 1, 2, 255, SRB_STATUS_INVALID_REQUEST}}) {
    SCOPED_TRACE(testing::Message() << "target " << int(c.target) << " lun " << int(c.lun) << " cdb "
                                    << int(c.cdb_length));
    d.chip.clear();
    d.port.clear_records();
    // The adapter's current address is preset to 3:1 so that a refused request can be seen leaving
    // it, and the active unit, untouched.
    d.ext().TargetId = 3;
    d.ext().Lun = 1;
    SCSI_REQUEST_BLOCK s = srb;
    s.Function = c.function;
    s.TargetId = c.target;
    s.Lun = c.lun;
    s.CdbLength = c.cdb_length;
    EXPECT_EQ(d.port.call_start_io(&s), TRUE);
    EXPECT_EQ(s.SrbStatus, c.status);
    EXPECT_TRUE(completed(&s));
    EXPECT_EQ(count(NextRequest), 1);
    // Unlike an unsupported function, which still runs the card check, a request refused here
    // completes before any chip access.
    EXPECT_TRUE(d.chip.accesses().empty());
    EXPECT_EQ(d.ext().TargetId, 3);
    EXPECT_EQ(d.ext().Lun, 1);
    EXPECT_EQ(d.ext().ActiveUnit, nullptr);
  }
  // A CDB of exactly 16 bytes is carried out.
  d.chip.clear();
  // Sixteen is the largest CDB accepted; the request then goes on to the chip rather than
  // completing as invalid.
  srb.CdbLength = 16;
  d.port.call_start_io(&srb);
  EXPECT_NE(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
  EXPECT_FALSE(d.chip.accesses().empty());
}

TEST_F(StartIo, AnAbortQueuesIdentifyAndAbortAndAlwaysReportsFailure) {
  srb.Function = SRB_FUNCTION_ABORT_COMMAND;
  d.port.call_start_io(&srb);
  // The identify byte for LUN 2 with disconnect allowed, followed by the abort message byte,
  // queued for the target even though the status reports failure.
  EXPECT_EQ(d.ext().MessageOut[0], 0xC2);
  EXPECT_EQ(d.ext().MessageOut[1], 0x06);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ABORT_FAILED);
  EXPECT_TRUE(completed(&srb));
}

}  // namespace
