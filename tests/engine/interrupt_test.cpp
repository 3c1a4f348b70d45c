// MiniportInterrupt's event decoding, and the stand-in port driver
// delivering the chip's interrupt.
#include "engine_fixture.h"

namespace engine_test {
namespace {

constexpr unsigned kBusy = kBusMsgIn | kReq;  // any status with BSY: one sample read

struct DecodeRow {
  const char* name;
  unsigned ctrl, event;
  BOOLEAN result;
  std::vector<ChipAccess> after_ctrl;  // the accesses that follow the SCSI_CTRL read
};

// Parameterized tests print the row by its name.
void PrintTo(const DecodeRow& row, std::ostream* os) { *os << row.name; }

class InterruptDecodeTest : public ::testing::WithParamInterface<DecodeRow>, public EngineTest {};

TEST_P(InterruptDecodeTest, TakesAtMostOneEvent) {
  const DecodeRow& row = GetParam();
  ext.InPhaseLoop = 1;  // an event poll: a reselection would start no loop
  chip.queue(kCtrl, {row.ctrl});
  chip.queue(kMode, {row.event});
  chip.set_default(kBus, kBusy);
  ext.BusPhase = 0;

  EXPECT_EQ(MiniportInterrupt(&ext), row.result);

  EXPECT_EQ(chip.accesses(), Seq({R(kCtrl, row.ctrl)}) + row.after_ctrl) << seq();
}

std::string DecodeRowName(const ::testing::TestParamInfo<DecodeRow>& row) { return row.param.name; }

const std::vector<ChipAccess> kSampled = {R(kBus, kBusy)};

INSTANTIATE_TEST_SUITE_P(
    Events, InterruptDecodeTest,
    ::testing::Values(
        DecodeRow{"NotOurs", 0x00, 0x04, FALSE, kSampled},  // event register not read
        DecodeRow{"NoEvent", 0x01, 0x00, FALSE, {R(kMode, 0x00), R(kBus, kBusy)}},
        DecodeRow{"Bit01", 0x01, 0x01, FALSE, {R(kMode, 0x01), R(kBus, kBusy)}},
        DecodeRow{"Bit10", 0x01, 0x10, FALSE, {R(kMode, 0x10), R(kBus, kBusy)}},
        DecodeRow{"Bit20", 0x01, 0x20, FALSE, {R(kMode, 0x20), R(kBus, kBusy)}},
        DecodeRow{"Bit80", 0x01, 0x80, FALSE, {R(kMode, 0x80), R(kBus, kBusy)}},
        DecodeRow{"NoCard", 0x01, 0xFF, TRUE, {R(kMode, 0xFF)}},  // nothing sampled or written
        DecodeRow{"Phase", 0x01, 0x04, TRUE, {R(kMode, 0x04), R(kBus, kBusy)}},
        DecodeRow{"PhaseBeforeConnect", 0x01, 0x06, TRUE, {R(kMode, 0x06), R(kBus, kBusy)}},
        DecodeRow{"Connect", 0x01, 0x02, TRUE,
                  {R(kMode, 0x02), R(kBus, kBusy), W(kCtrl, 0x80)}},
        DecodeRow{"ConnectBefore40", 0x01, 0x42, TRUE,
                  {R(kMode, 0x42), R(kBus, kBusy), W(kCtrl, 0x80)}},
        DecodeRow{"Event40", 0x01, 0x40, TRUE, {R(kMode, 0x40), W(kMode, 0x20)}},
        DecodeRow{"Event40WithOthersOutsideTheMask", 0x01, 0xC1, TRUE, {R(kMode, 0xC1), W(kMode, 0x20)}}),
    DecodeRowName);

TEST_F(EngineTest, PhaseEventRecordsThePhase) {
  chip.queue(kCtrl, {0x01});
  chip.queue(kMode, {0x04});
  chip.queue(kBus, {kBusCommand | kReq});
  EXPECT_TRUE(MiniportInterrupt(&ext));
  EXPECT_EQ(ext.BusPhase, 9);
  EXPECT_EQ(ext.BusFree, 0u);
}

TEST_F(EngineTest, NoEventRefreshesBusFree) {
  chip.queue(kCtrl, {0x00});
  EXPECT_FALSE(MiniportInterrupt(&ext));  // the bus reads free twice
  EXPECT_EQ(ext.BusFree, 1u);
}

// Regression: a removed card answered every poll TRUE without news, and
// the poll loops of a connection spun on it.
TEST_F(EngineTest, RemovedCardEndsTheConnectionAtOnce) {
  ext.InPhaseLoop = 1;
  chip.queue(kCtrl, {0xFF});
  chip.queue(kMode, {0xFF});
  EXPECT_TRUE(MiniportInterrupt(&ext));
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_TRUE(chip.writes().empty());
}

TEST_F(EngineTest, ReselectionThatFailsRearmsAndAsksForTheNextRequest) {
  ext.InPhaseLoop = 0;
  chip.queue(kCtrl, {0x01});
  chip.queue(kMode, {0x08 | 0x04});  // only the reselection is taken
  // A status without I/O once BSY is gone: no reselection.
  EXPECT_FALSE(MiniportInterrupt(&ext));
  EXPECT_EQ(chip.writes().back(), W(kMode, 0x10)) << seq();
  ASSERT_FALSE(d.port.notifications().empty());
  EXPECT_EQ(d.port.notifications().back().type, NextRequest);
  EXPECT_EQ(ext.InPhaseLoop, 0u);
}

// ---------------------------------------------------------------- delivery

// The chip's interrupt line, as the stand-in sees it: raised by the test
// (or by a clock event), lowered when the driver acknowledges event 0x40.
struct DeliveryTest : EngineTest {
  bool raised = false;
  std::size_t acknowledged = 0;
  DeliveryTest() {
    chip.set_default(kCtrl, 0x01);
    chip.set_default(kMode, 0x40);
    chip.set_default(kBus, 0x00);
    d.port.set_interrupt_line([this] { return raised && acks() == acknowledged; });
  }
  std::size_t acks() const {
    return static_cast<std::size_t>(std::count(chip.accesses().begin(), chip.accesses().end(), W(kMode, 0x20)));
  }
  void raise() {
    acknowledged = acks();
    raised = true;
  }
};

TEST_F(DeliveryTest, LineAssertedWhileIdleCallsTheInterruptUntilItDrops) {
  raise();
  EXPECT_EQ(d.port.deliver_interrupts(), 1);
  EXPECT_EQ(acks(), 1u);
  EXPECT_EQ(d.port.deliver_interrupts(), 0);
}

TEST_F(DeliveryTest, InterruptRaisedDuringACallIsDeliveredWhenTheCallReturns) {
  // The line comes up while the driver is inside a call; the stand-in may
  // not call HwInterrupt from inside it, only once it has returned.
  int inside_attempts = -1;
  d.io.set_observer([&](const sim::IoAccess& a) {
    if (inside_attempts < 0 && !a.write && a.port == testing_support::kChipBase + kCtrl) {
      raise();
      inside_attempts = d.port.deliver_interrupts();
    }
  });
  chip.queue(kCtrl, {0x00});  // the call itself: no event
  d.port.call_interrupt();
  EXPECT_EQ(inside_attempts, 0);
  EXPECT_EQ(d.port.interrupt_calls(), 1);
  EXPECT_EQ(acks(), 1u);
  EXPECT_FALSE(d.port.in_driver());
}

TEST_F(DeliveryTest, IdleMachineDeliversAtTheTimeTheLineRises) {
  const sim::Nanos start = d.clock.now();
  d.clock.schedule(start + 5 * sim::kMillisecond, [&] { raise(); });
  sim::Nanos seen = 0;
  d.io.set_observer([&](const sim::IoAccess& a) {
    if (seen == 0 && a.write && a.port == testing_support::kChipBase + kMode) seen = a.time;
  });
  d.port.idle_for(20 * sim::kMillisecond);
  EXPECT_EQ(d.port.interrupt_calls(), 1);
  EXPECT_GE(seen, start + 5 * sim::kMillisecond);
  EXPECT_LT(seen, start + 5 * sim::kMillisecond + 10 * sim::kMicrosecond);
  EXPECT_EQ(d.clock.now(), start + 20 * sim::kMillisecond);
}

TEST_F(DeliveryTest, LongestCallIsTheTimeOneCallHeldTheProcessor) {
  chip.queue(kCtrl, {0x00});
  d.port.call_interrupt();  // three reads: SCSI_CTRL and two bus samples
  EXPECT_EQ(d.port.longest_call(), 3 * d.io.cycle_ns());
}

TEST_F(DeliveryTest, StuckLineIsCutOffWithABreach) {
  d.port.set_interrupt_line([] { return true; });
  EXPECT_EQ(d.port.deliver_interrupts(), 64);
  ASSERT_EQ(d.port.breaches().size(), 1u);
}

}  // namespace
}  // namespace engine_test
