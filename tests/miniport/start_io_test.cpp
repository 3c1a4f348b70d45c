// Request dispatch on the scripted chip: what MiniportStartIo queues, what it
// completes, and what it tells the port driver.
#include <gtest/gtest.h>

#include "support/driver_fixture.h"

namespace {

using testing_support::R;
using testing_support::ScriptedDriver;
using testing_support::W;

constexpr UCHAR kReg9Present = 0x55;

struct StartIo : ::testing::Test {
  ScriptedDriver d;
  SCSI_REQUEST_BLOCK srb{};

  void SetUp() override {
    d.chip.set_default(SCSI_REG9, kReg9Present);
    d.chip.set_default(SCSI_SCRATCH, 0x5A);
    // A free bus: every later bus sample shows no BSY and no SEL.
    d.chip.set_default(SCSI_BUS, 0x00);
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = 1;
    srb.Lun = 2;
    srb.CdbLength = 6;
    srb.TimeOutValue = 10;
  }

  int count(SCSI_NOTIFICATION_TYPE type) const {
    int n = 0;
    for (const auto& rec : d.port.notifications()) n += rec.type == type;
    return n;
  }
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
  for (const Case& c : {Case{"", 0, 0xC2}, Case{"/ND1", 0, 0x82}, Case{"/ND5", 0, 0xC2},
                        Case{"", SRB_FLAGS_DISABLE_DISCONNECT, 0x82}}) {
    ScriptedDriver driver{c.args};
    driver.chip.set_default(SCSI_REG9, kReg9Present);
    driver.chip.set_default(SCSI_SCRATCH, 0x5A);
    SCSI_REQUEST_BLOCK s = srb;
    s.SrbFlags = c.flags;
    driver.port.call_start_io(&s);
    EXPECT_EQ(driver.ext().MessageOut[0], c.identify) << c.args << " flags " << c.flags;
  }
}

TEST_F(StartIo, AnUnsupportedFunctionCompletesAsInvalidWithOnlyTheCardCheckOnTheBus) {
  for (UCHAR function : {UCHAR{SRB_FUNCTION_RESET_DEVICE}, UCHAR{SRB_FUNCTION_SHUTDOWN},
                         UCHAR{SRB_FUNCTION_IO_CONTROL}}) {
    d.chip.clear();
    d.port.clear_records();
    srb.Function = function;
    EXPECT_EQ(d.port.call_start_io(&srb), TRUE);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(completed(&srb));
    EXPECT_EQ(count(NextRequest), 1);
    EXPECT_EQ(d.chip.accesses(),
              (std::vector<testing_support::ChipAccess>{R(SCSI_REG9, kReg9Present), R(SCSI_SCRATCH, 0x5A),
                                                       W(SCSI_MODE, 0x10)}));
  }
}

TEST_F(StartIo, AResetBusRequestResetsCompletesEverythingAndSucceeds) {
  srb.Function = SRB_FUNCTION_RESET_BUS;
  d.ext().SdtrSent[3][1] = 1;
  d.ext().SyncRegister[3][1] = 0xC0;
  d.port.call_start_io(&srb);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(completed(&srb));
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
    EXPECT_TRUE(d.chip.accesses().empty());
    EXPECT_EQ(d.ext().TargetId, 3);
    EXPECT_EQ(d.ext().Lun, 1);
    EXPECT_EQ(d.ext().ActiveUnit, nullptr);
  }
  // A CDB of exactly 16 bytes is carried out.
  d.chip.clear();
  srb.CdbLength = 16;
  d.port.call_start_io(&srb);
  EXPECT_NE(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
  EXPECT_FALSE(d.chip.accesses().empty());
}

TEST_F(StartIo, AnAbortQueuesIdentifyAndAbortAndAlwaysReportsFailure) {
  srb.Function = SRB_FUNCTION_ABORT_COMMAND;
  d.port.call_start_io(&srb);
  EXPECT_EQ(d.ext().MessageOut[0], 0xC2);
  EXPECT_EQ(d.ext().MessageOut[1], 0x06);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ABORT_FAILED);
  EXPECT_TRUE(completed(&srb));
}

}  // namespace
