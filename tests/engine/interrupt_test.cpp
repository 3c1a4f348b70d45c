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
  chip.queue(SCSI_CTRL, {row.ctrl});
  chip.queue(SCSI_MODE, {row.event});
  chip.set_default(SCSI_BUS, kBusy);
  ext.BusPhase = 0;

  EXPECT_EQ(MiniportInterrupt(&ext), row.result);

  EXPECT_EQ(chip.accesses(), Seq({R(SCSI_CTRL, row.ctrl)}) + row.after_ctrl) << seq();
}

std::string DecodeRowName(const ::testing::TestParamInfo<DecodeRow>& row) { return row.param.name; }

const std::vector<ChipAccess> kSampled = {R(SCSI_BUS, kBusy)};

INSTANTIATE_TEST_SUITE_P(
    Events, InterruptDecodeTest,
    ::testing::Values(
        DecodeRow{"NotOurs", 0x00, 0x04, FALSE, kSampled},  // event register not read
        DecodeRow{"NoEvent", CTRL_IRQ, 0x00, FALSE, {R(SCSI_MODE, 0x00), R(SCSI_BUS, kBusy)}},
        DecodeRow{"Bit01", CTRL_IRQ, 0x01, FALSE, {R(SCSI_MODE, 0x01), R(SCSI_BUS, kBusy)}},
        DecodeRow{"Bit10", CTRL_IRQ, 0x10, FALSE, {R(SCSI_MODE, 0x10), R(SCSI_BUS, kBusy)}},
        DecodeRow{"Bit20", CTRL_IRQ, 0x20, FALSE, {R(SCSI_MODE, 0x20), R(SCSI_BUS, kBusy)}},
        DecodeRow{"Bit80", CTRL_IRQ, 0x80, FALSE, {R(SCSI_MODE, 0x80), R(SCSI_BUS, kBusy)}},
        DecodeRow{"NoCard", CTRL_IRQ, 0xFF, TRUE, {R(SCSI_MODE, 0xFF)}},  // nothing sampled or written
        DecodeRow{"Phase", CTRL_IRQ, 0x04, TRUE, {R(SCSI_MODE, 0x04), R(SCSI_BUS, kBusy)}},
        DecodeRow{"PhaseBeforeConnect", CTRL_IRQ, 0x06, TRUE, {R(SCSI_MODE, 0x06), R(SCSI_BUS, kBusy)}},
        DecodeRow{"Connect", CTRL_IRQ, 0x02, TRUE,
                  {R(SCSI_MODE, 0x02), R(SCSI_BUS, kBusy), W(SCSI_CTRL, 0x80)}},
        DecodeRow{"ConnectBefore40", CTRL_IRQ, 0x42, TRUE,
                  {R(SCSI_MODE, 0x42), R(SCSI_BUS, kBusy), W(SCSI_CTRL, 0x80)}},
        DecodeRow{"Event40", CTRL_IRQ, 0x40, TRUE, {R(SCSI_MODE, 0x40), W(SCSI_MODE, 0x20)}},
        DecodeRow{"Event40WithOthersOutsideTheMask", CTRL_IRQ, 0xC1, TRUE, {R(SCSI_MODE, 0xC1), W(SCSI_MODE, 0x20)}}),
    DecodeRowName);

TEST_F(EngineTest, PhaseEventRecordsThePhase) {
  chip.queue(SCSI_CTRL, {CTRL_IRQ});
  chip.queue(SCSI_MODE, {EVENT_PHASE});
  chip.queue(SCSI_BUS, {kBusCommand | kReq});
  EXPECT_TRUE(MiniportInterrupt(&ext));
  EXPECT_EQ(ext.BusPhase, PHASE_COMMAND);
  EXPECT_EQ(ext.BusFree, 0u);
}

TEST_F(EngineTest, NoEventRefreshesBusFree) {
  chip.queue(SCSI_CTRL, {0x00});
  EXPECT_FALSE(MiniportInterrupt(&ext));  // the bus reads free twice
  EXPECT_EQ(ext.BusFree, 1u);
}

// Regression: a removed card answered every poll TRUE without news, and
// the poll loops of a connection spun on it.
TEST_F(EngineTest, RemovedCardEndsTheConnectionAtOnce) {
  ext.InPhaseLoop = 1;
  chip.queue(SCSI_CTRL, {0xFF});
  chip.queue(SCSI_MODE, {0xFF});
  EXPECT_TRUE(MiniportInterrupt(&ext));
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_TRUE(chip.writes().empty());
}

TEST_F(EngineTest, ReselectionThatFailsRearmsAndAsksForTheNextRequest) {
  ext.InPhaseLoop = 0;
  chip.queue(SCSI_CTRL, {CTRL_IRQ});
  chip.queue(SCSI_MODE, {EVENT_RESELECT | EVENT_PHASE});  // only the reselection is taken
  // A status without I/O once BSY is gone: no reselection.
  EXPECT_FALSE(MiniportInterrupt(&ext));
  EXPECT_EQ(chip.writes().back(), W(SCSI_MODE, 0x10)) << seq();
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
    chip.set_default(SCSI_CTRL, CTRL_IRQ);
    chip.set_default(SCSI_MODE, EVENT_40);
    chip.set_default(SCSI_BUS, 0x00);
    d.port.set_interrupt_line([this] { return raised && acks() == acknowledged; });
  }
  std::size_t acks() const {
    return static_cast<std::size_t>(std::count(chip.accesses().begin(), chip.accesses().end(), W(SCSI_MODE, 0x20)));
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
    if (inside_attempts < 0 && !a.write && a.port == testing_support::kChipBase + SCSI_CTRL) {
      raise();
      inside_attempts = d.port.deliver_interrupts();
    }
  });
  chip.queue(SCSI_CTRL, {0x00});  // the call itself: no event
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
    if (seen == 0 && a.write && a.port == testing_support::kChipBase + SCSI_MODE) seen = a.time;
  });
  d.port.idle_for(20 * sim::kMillisecond);
  EXPECT_EQ(d.port.interrupt_calls(), 1);
  EXPECT_GE(seen, start + 5 * sim::kMillisecond);
  EXPECT_LT(seen, start + 5 * sim::kMillisecond + 10 * sim::kMicrosecond);
  EXPECT_EQ(d.clock.now(), start + 20 * sim::kMillisecond);
}

TEST_F(DeliveryTest, LongestCallIsTheTimeOneCallHeldTheProcessor) {
  chip.queue(SCSI_CTRL, {0x00});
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
