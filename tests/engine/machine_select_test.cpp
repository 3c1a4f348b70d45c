// Initialization, selection and the selection time-out on the simulated
// machine, under the bus monitor.
#include <gtest/gtest.h>

#include "support/machine_driver.h"
#include "support/chip_contract.h"

namespace {
using namespace contract;

using testing_support::MachineDriver;

struct OnMachine : ::testing::Test {
  MachineDriver drv;
  UnitExtension unit{};
  SCSI_REQUEST_BLOCK srb{};

  OnMachine() {
    drv.m.target(2);  // a target at ID 2; nothing at ID 4
    drv.find("");
    MiniportInitialize(&drv.ext());
    unit.Srb = &srb;
    drv.ext().ActiveUnit = &unit;
  }
};

TEST_F(OnMachine, AfterInitializeTheChipIsReachableAndIdle) {
  EXPECT_EQ(drv.m.chip().mode(), 0x10);
  EXPECT_EQ(drv.m.chip().ctrl(), 0x40);
  EXPECT_EQ(drv.m.chip().sync(), 0x00);
  EXPECT_EQ(drv.read_chip(kScratch), 0x5A);
  EXPECT_EQ(drv.m.bus().lines(), 0u);  // bus free, RST released
  EXPECT_EQ(drv.breaches(), "");
}

TEST_F(OnMachine, PresentTargetIsSelectedWithAtn) {
  srb.TargetId = 2;
  const auto start = drv.m.clock().now();
  EXPECT_EQ(ArbitrateAndSelect(&drv.ext()), TRUE);
  EXPECT_LT(drv.m.clock().now() - start, 1 * sim::kMillisecond);
  // The target holds BSY; we assert ATN and no longer SEL.
  const auto lines = drv.m.bus().lines();
  EXPECT_TRUE(lines & sim::kBSY);
  EXPECT_TRUE(lines & sim::kATN);
  EXPECT_FALSE(lines & sim::kSEL);
  EXPECT_EQ(drv.breaches(), "");
}

TEST_F(OnMachine, AbsentTargetCostsTheSelectionTimeOut) {
  srb.TargetId = 4;
  const auto start = drv.m.clock().now();
  EXPECT_EQ(ArbitrateAndSelect(&drv.ext()), FALSE);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
  const auto cost = drv.m.clock().now() - start;
  EXPECT_GE(cost, 250 * sim::kMillisecond + 220 * sim::kMicrosecond);
  EXPECT_LT(cost, 275 * sim::kMillisecond);  // the polls' own I/O cycles on top
  QuiesceChip(&drv.ext());
  EXPECT_EQ(drv.m.bus().lines(), 0u);
  EXPECT_EQ(drv.breaches(), "");
}

}  // namespace
