// Chip initialization, the bus reset and its settle delay: the register
// sequence, the RST pulse, and the three settle rules with the timer driven
// by the port-driver stand-in.
#include <gtest/gtest.h>

#include "support/driver_fixture.h"
#include "support/chip_contract.h"

namespace {
using namespace contract;

using testing_support::kChipBase;
using testing_support::ScriptedDriver;
using testing_support::W;

int Count(const host::PortDriver& port, SCSI_NOTIFICATION_TYPE type) {
  int n = 0;
  for (const auto& rec : port.notifications())
    if (rec.type == type) ++n;
  return n;
}

TEST(Initialize, RegisterSequenceResetAndNotification) {
  ScriptedDriver drv("");
  // Timestamps of the RST edges, and whether ResetDetected came before the
  // last register write.
  sim::Nanos rst_on = 0, rst_off = 0;
  bool notified_before_signature = false;
  drv.io.set_observer([&](const sim::IoAccess& a) {
    if (!a.write || a.port < kChipBase || a.port >= kChipBase + 16) return;
    if (a.port == kChipBase + kBus && a.value == 0x81) rst_on = a.time;
    if (a.port == kChipBase + kBus && a.value == 0x80) rst_off = a.time;
    if (a.port == kChipBase + kScratch)
      notified_before_signature = Count(drv.port, ResetDetected) != 0;
  });

  EXPECT_EQ(MiniportInitialize(&drv.ext()), TRUE);

  const std::vector<testing_support::ChipAccess> expected = {
      W(kBus, 0x00),  W(kMode, 0x00), W(kCtrl, 0x00), W(kSync, 0x00),
      W(kMode, 0x00), W(kReg5, 0x00), W(kWide, 0x00),
      W(kBus, 0x81),  W(kBus, 0x80),  W(kMode, 0x01), W(kMode, 0x00),
      W(kMode, 0x10), W(kCtrl, 0x40), W(kScratch, 0x5A),
  };
  EXPECT_EQ(to_string(drv.chip.accesses()), to_string(expected));
  EXPECT_GE(rst_off - rst_on, 25 * sim::kMicrosecond);  // SCSI-2 reset hold time
  EXPECT_FALSE(notified_before_signature);
  EXPECT_EQ(Count(drv.port, ResetDetected), 1);
  // No RESET=: the 1.5 s settle stall, and no timer.
  EXPECT_EQ(drv.port.stalled_us(), 25u + 1500000u);
  EXPECT_EQ(Count(drv.port, RequestTimerCall), 0);
  EXPECT_FALSE(drv.port.timer_due());
}

// The settle rule of one reset, by options and scan mode.
struct SettleCase {
  const char* args;
  bool scan;
  std::uint64_t stalled_us;  // besides the 25 us RST pulse
  int timer_requests;
  UCHAR pending;
  ULONG remaining;
};

class ResetSettle : public ::testing::TestWithParam<SettleCase> {};

TEST_P(ResetSettle, StallTimerAndCountDown) {
  const SettleCase& c = GetParam();
  ScriptedDriver drv(c.args);
  drv.ext().ScanMode = c.scan ? 1 : 0;

  ResetScsiBus(&drv.ext());

  EXPECT_EQ(drv.port.stalled_us(), 25u + c.stalled_us);
  EXPECT_EQ(Count(drv.port, RequestTimerCall), c.timer_requests);
  EXPECT_EQ(drv.ext().ResetDelayPending, c.pending);
  EXPECT_EQ(drv.ext().ResetDelayRemaining, c.remaining);
  if (c.timer_requests) {
    const auto& rec = drv.port.notifications().back();
    EXPECT_EQ(rec.timer, &ResetDelayTimer);
    EXPECT_EQ(rec.timer_us, 1u);
  }
  const std::vector<testing_support::ChipAccess> pulse = {
      W(kBus, 0x81), W(kBus, 0x80), W(kMode, 0x01), W(kMode, 0x00)};
  EXPECT_EQ(drv.chip.accesses(), pulse);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ResetSettle,
    ::testing::Values(
        // Normal mode.
        SettleCase{"", false, 1500000, 0, 0, 0},
        SettleCase{"/RESET=00", false, 0, 1, 1, 0},     // straight to draining
        SettleCase{"/RESET=05", false, 0, 1, 1, 5000},  // counting
        // Scan mode: a busy wait of the RESET= value in seconds, never the timer.
        SettleCase{"", true, 0, 0, 0, 0},
        SettleCase{"/RESET=00", true, 0, 0, 0, 0},
        SettleCase{"/RESET=05", true, 5000000, 0, 0, 0},
        SettleCase{"/RESET=08", true, 8000000, 0, 0, 0},       // the factor 600 ms would overflow here
        SettleCase{"/RESET=FF", true, 255000000, 0, 0, 0}));  // the longest, still in 32 bits

// ---------------------------------------------------------------- the count-down

struct CountDown : ::testing::Test {
  std::unique_ptr<ScriptedDriver> drv;
  void start(const char* args) {
    drv = std::make_unique<ScriptedDriver>(args);
    ResetScsiBus(&drv->ext());
    drv->port.clear_records();
    drv->chip.clear();
  }
  DeviceExtension& ext() { return drv->ext(); }
  std::uint64_t settle_stall() {
    const auto before = drv->port.stalled_us();
    SettleWait(&ext());
    return drv->port.stalled_us() - before;
  }
};

TEST_F(CountDown, Reset00RequestBeforeTheTimerDoesNotWait) {
  start("/RESET=00");
  EXPECT_EQ(settle_stall(), 0u);
  EXPECT_EQ(ext().ResetDelayPending, 1);  // still draining: the timer ends it

  const auto due = *drv->port.timer_due();
  ASSERT_TRUE(drv->port.run_timer());
  EXPECT_EQ(drv->clock.now(), due);
  EXPECT_EQ(ext().ResetDelayPending, 0);
  EXPECT_EQ(ext().ResetDelayRemaining, 0u);
  EXPECT_FALSE(drv->port.timer_due());  // no further call requested
}

TEST_F(CountDown, Reset05TimerCountsDownToIdle) {
  start("/RESET=05");
  const auto first_due = *drv->port.timer_due();
  int calls = 0;
  while (drv->port.run_timer()) {
    ++calls;
    if (calls <= 5000) {
      EXPECT_EQ(ext().ResetDelayRemaining, 5000u - calls);
      EXPECT_EQ(ext().ResetDelayPending, 1);
    }
  }
  // 5000 calls take a unit each; the next finds 0 and ends the count-down.
  EXPECT_EQ(calls, 5001);
  EXPECT_EQ(ext().ResetDelayPending, 0);
  EXPECT_EQ(settle_stall(), 0u);
  // Each call re-arms the timer for 1 us, rounded up to the timer's resolution.
  EXPECT_EQ(drv->clock.now(),
            first_due + 5000u * host::PortDriver::kTimerResolutionUs * sim::kMicrosecond);
}

TEST_F(CountDown, Reset05RequestWaitsOutWhatIsLeft) {
  start("/RESET=05");
  for (int i = 0; i < 3800; ++i) ASSERT_TRUE(drv->port.run_timer());
  ASSERT_EQ(ext().ResetDelayRemaining, 1200u);

  const auto before = drv->clock.now();
  EXPECT_EQ(settle_stall(), 1200u * 1000u);  // 1 ms per unit left, in 10 us steps
  EXPECT_GE(drv->clock.now() - before, 1200 * sim::kMillisecond);
  EXPECT_EQ(ext().ResetDelayPending, 0);
  EXPECT_EQ(ext().ResetDelayRemaining, 0u);
  EXPECT_TRUE(drv->chip.accesses().empty());  // a busy wait, no chip access

  // The timer's next call finds 0 and stops.
  ASSERT_TRUE(drv->port.run_timer());
  EXPECT_EQ(ext().ResetDelayPending, 0);
  EXPECT_FALSE(drv->port.timer_due());
  EXPECT_EQ(settle_stall(), 0u);
}

TEST_F(CountDown, ResetWhileCountingStartsAgain) {
  start("/RESET=05");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(drv->port.run_timer());
  ASSERT_EQ(ext().ResetDelayRemaining, 4900u);
  ResetScsiBus(&ext());
  EXPECT_EQ(ext().ResetDelayPending, 1);
  EXPECT_EQ(ext().ResetDelayRemaining, 5000u);
}

TEST_F(CountDown, NoResetOptionLeavesNothingToWait) {
  start("");
  EXPECT_EQ(ext().ResetDelayPending, 0);
  EXPECT_FALSE(drv->port.timer_due());
  EXPECT_EQ(settle_stall(), 0u);
}

// ---------------------------------------------------------------- the stand-in's timer

int g_timer_calls = 0;
sim::Nanos g_timer_called_at = 0;
VOID MPAPI RecordingTimer(PVOID) {
  ++g_timer_calls;
  g_timer_called_at = host::PortDriver::current()->clock().now();
}
VOID MPAPI OtherTimer(PVOID) { g_timer_calls += 100; }

struct PortTimer : ::testing::Test {
  testing_support::LoadedDriver drv;
  PortTimer() {
    drv.find("");
    g_timer_calls = 0;
  }
  void request(PHW_TIMER fn, ULONG us) { ScsiPortNotification(RequestTimerCall, &drv.ext(), fn, us); }
};

TEST_F(PortTimer, DelayRoundedUpToTheResolution) {
  constexpr std::uint64_t res = host::PortDriver::kTimerResolutionUs;
  for (auto [us, due_us] : {std::pair<ULONG, std::uint64_t>{1, res}, {res, res}, {res + 1, 2 * res},
                            {0xFFFFFFFF, (0xFFFFFFFFull + res - 1) / res * res}}) {
    const auto now = drv.clock.now();
    request(RecordingTimer, us);
    ASSERT_TRUE(drv.port.timer_due());
    EXPECT_EQ(*drv.port.timer_due() - now, due_us * sim::kMicrosecond) << us;
  }
}

TEST_F(PortTimer, CalledWhenItsTimeComes) {
  drv.clock.advance(123 * sim::kMicrosecond);
  request(RecordingTimer, 25000);
  EXPECT_EQ(g_timer_calls, 0);
  ASSERT_TRUE(drv.port.run_timer());
  EXPECT_EQ(g_timer_calls, 1);
  EXPECT_EQ(g_timer_called_at, 123 * sim::kMicrosecond + 30 * sim::kMillisecond);
  EXPECT_FALSE(drv.port.run_timer());  // one call per request
}

TEST_F(PortTimer, NewRequestReplacesAndZeroCancels) {
  request(OtherTimer, 50000);
  request(RecordingTimer, 10000);
  ASSERT_TRUE(drv.port.run_timer());
  EXPECT_EQ(g_timer_calls, 1);  // only the replacement ran, at its own time
  EXPECT_EQ(g_timer_called_at, 10 * sim::kMillisecond);

  request(RecordingTimer, 10000);
  request(RecordingTimer, 0);
  EXPECT_FALSE(drv.port.timer_due());
  EXPECT_FALSE(drv.port.run_timer());
  EXPECT_EQ(g_timer_calls, 1);
}

}  // namespace
