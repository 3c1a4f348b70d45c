// Every wait of a connection ends within its bound in virtual time, a
// connection given up ends in the one defined way, a removed card ends it
// at once, and a slow but sound target is not given up before its
// request's own time-out.
#include <functional>

#include "engine_fixture.h"

namespace engine_test {
namespace {

// The fixture's request names no time-out: the short bound.
constexpr sim::Nanos kBound = static_cast<sim::Nanos>(CONNECTION_SHORT_LIMIT_US) * sim::kMicrosecond;
constexpr sim::Nanos kProcessorLimit = sim::kSecond;  // "about a second" at most

const std::vector<ChipAccess> kQuiesce = {W(kSync, 0x00), W(kIdBus, 0x00), W(kBus, 0x00),
                                          W(kCtrl, 0x40)};

struct StuckRow {
  const char* name;
  std::function<void(EngineTest&)> script;
};

// Parameterized tests print the row by its name.
void PrintTo(const StuckRow& row, std::ostream* os) { *os << row.name; }

class StuckTargetTest : public ::testing::WithParamInterface<StuckRow>, public EngineTest {
 protected:
  GuardedBuffer buf{512, 0x5A};
};

// The target misbehaves from some point on for good. The phase loop gives
// the connection up once the bound has passed without progress: the chip is
// quiesced, BusFree is 1, and the request stays outstanding for the port
// driver's time-out.
TEST_P(StuckTargetTest, ConnectionIsGivenUpWithinTheBound) {
  set_data(buf.data(), 512);
  set_cdb({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  ext.MessageOut[0] = 0xC0;
  ext.MessageOutLength = 1;
  unit.State = UNIT_ACTIVE;
  GetParam().script(*this);
  const sim::Nanos start = d.clock.now();

  RunPhaseLoop(&ext);

  const sim::Nanos took = d.clock.now() - start;
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, kProcessorLimit);
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(ext.InPhaseLoop, 0u);
  EXPECT_EQ(ext.BusPhase, 0);
  EXPECT_EQ(unit.State, UNIT_ACTIVE);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_PENDING);
  const auto w = chip.writes();
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(std::vector<ChipAccess>(w.end() - 4, w.end()), kQuiesce);
  EXPECT_TRUE(buf.guards_intact());
  EXPECT_LE(unit.DataRemaining, 512u);
}

std::string RowName(const ::testing::TestParamInfo<StuckRow>& row) { return row.param.name; }

// Every poll of the phase answers the same: REQ (or no REQ) with this bus
// status, with or without an event.
void Hold(EngineTest& t, unsigned bus, bool events) {
  t.chip.set_default(kCtrl, events ? 0x01 : 0x00);
  t.chip.set_default(kMode, 0x04);
  t.chip.set_default(kBus, bus);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StuckTargetTest,
    ::testing::Values(
        // The phase loop: BSY held, REQ never comes.
        StuckRow{"BsyHeld", [](EngineTest& fx) { Hold(fx, 0x01, false); }},
        // Events that name no phase the loop serves.
        StuckRow{"ReservedPhase", [](EngineTest& fx) { Hold(fx, 0x13, true); }},
        // COMMAND: all bytes sent, the target never leaves the phase.
        StuckRow{"CommandNeverEnds", [](EngineTest& fx) { Hold(fx, kBusCommand | kReq, true); }},
        // COMMAND: in the phase, but no event for the next byte.
        StuckRow{"CommandByteNeverAsked",
                 [](EngineTest& fx) {
                   fx.queue_event(kBusCommand | kReq);
                   fx.chip.queue(kBus, {kBusCommand | kReq});
                   Hold(fx, kBusCommand, false);
                 }},
        // MESSAGE OUT: REQ stuck after the last byte.
        StuckRow{"MessageOutReqStuck", [](EngineTest& fx) { Hold(fx, kBusMsgOut | kReq, true); }},
        // MESSAGE OUT: the target stops asking in the middle of a message.
        StuckRow{"MessageOutStops",
                 [](EngineTest& fx) {
                   AppendSdtrMessage(&fx.ext);
                   fx.queue_event(kBusMsgOut | kReq);
                   fx.queue_event(kBusMsgOut | kReq);
                   Hold(fx, kBusMsgOut, false);
                 }},
        // DATA IN: the target enters the phase and sends nothing.
        StuckRow{"DataInNothing", [](EngineTest& fx) { Hold(fx, kBusDataIn | kReq, true); }},
        // DATA IN: bytes in the FIFO, the 32-bit gate never granted.
        StuckRow{"WideGateNeverGranted",
                 [](EngineTest& fx) {
                   Hold(fx, kBusDataIn | kReq, true);
                   fx.ext.TransferWidth = 4;
                   fx.chip.set_default(kFifoCount, 64);
                   fx.chip.set_default(kWide, 0x00);
                 }},
        // DATA IN beyond the buffer, without end.
        StuckRow{"EndlessSurplus",
                 [](EngineTest& fx) {
                   Hold(fx, kBusDataIn | kReq, true);
                   fx.chip.set_default(kFifoCount, 512);
                   fx.chip.set_default(kWide, 0x80);
                 }},
        // DATA OUT: the target asks for more than the request carries.
        StuckRow{"DataOutAsksForMore",
                 [](EngineTest& fx) {
                   Hold(fx, kBusDataOut | kReq, true);
                   fx.chip.set_default(kWide, 0x80);
                 }},
        // DATA OUT: the target takes nothing; the FIFO stays full.
        StuckRow{"DataOutNeverTaken",
                 [](EngineTest& fx) {
                   Hold(fx, kBusDataOut | kReq, true);
                   fx.chip.queue(kFifoCount, {0x0000});
                   fx.chip.set_default(kFifoCount, 2048);
                   fx.chip.set_default(kWide, 0x80);
                 }},
        // MESSAGE IN: the first byte of an extended message, then nothing.
        StuckRow{"MessageInByteNeverComes",
                 [](EngineTest& fx) {
                   fx.queue_event(kBusMsgIn | kReq);
                   fx.queue_event(kBusMsgIn | kReq);
                   fx.chip.queue(kIdBus, {0x01});
                   Hold(fx, kBusMsgIn, false);
                 }},
        // MESSAGE IN with REQ stuck: the same message again and again.
        StuckRow{"MessageInRepeats",
                 [](EngineTest& fx) {
                   Hold(fx, kBusMsgIn | kReq, true);
                   fx.chip.set_default(kIdBus, 0x02);  // SAVE DATA POINTERS
                 }},
        // STATUS with REQ stuck: the status byte again and again.
        StuckRow{"StatusRepeats", [](EngineTest& fx) { Hold(fx, kBusStatus | kReq, true); }}),
    RowName);

TEST_F(EngineTest, CommandByteDelayCountsAgainstTheBound) {
  ext.CommandByteDelay = 0x1000;  // 40.96 ms before every poll
  set_cdb({0x00, 0, 0, 0, 0, 0});
  chip.queue(kBus, {kBusCommand | kReq});
  Hold(*this, kBusCommand, false);
  const sim::Nanos start = d.clock.now();
  CommandPhase(&ext);
  const sim::Nanos took = d.clock.now() - start;
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, kBound + 50 * sim::kMillisecond);
}

TEST_F(EngineTest, BsyHeldAfterTheLastMessageEndsByItsOwnShortBound) {
  queue_event(kBusMsgIn | kReq);
  queue_event(kBusMsgIn | kReq);
  chip.queue(kIdBus, {0x00});  // COMMAND COMPLETE
  chip.set_default(kBus, 0x01);
  sim::Nanos start = 0;
  d.io.set_observer([&](const sim::IoAccess& a) {
    if (start == 0 && a.write && a.port == testing_support::kChipBase + kBus && a.value == 0x00) start = a.time;
  });
  RunPhaseLoop(&ext);
  const sim::Nanos took = d.clock.now() - start;
  EXPECT_GE(took, static_cast<sim::Nanos>(BSY_RELEASE_LIMIT_US) * sim::kMicrosecond);
  EXPECT_LT(took, 3 * static_cast<sim::Nanos>(BSY_RELEASE_LIMIT_US) * sim::kMicrosecond);
  EXPECT_EQ(ext.ConnectionLost, 0u);
  EXPECT_EQ(unit.State, UNIT_COMPLETE);
  const auto w = chip.writes();
  EXPECT_EQ(std::vector<ChipAccess>(w.end() - 4, w.end()), kQuiesce);
}

// ---------------------------------------------------------------- removed card

TEST_F(EngineTest, CardRemovedBeforeAPollEndsTheConnectionAtOnce) {
  for (unsigned reg = 0; reg < 16; ++reg) chip.set_default(reg, reg == kFifoCount ? 0xFFFF : 0xFF);
  const sim::Nanos start = d.clock.now();
  RunPhaseLoop(&ext);
  EXPECT_LT(d.clock.now() - start, 10 * sim::kMicrosecond);
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_EQ(ext.BusFree, 1u);
  EXPECT_EQ(chip.accesses(), (Seq({R(kCtrl, 0xFF), R(kMode, 0xFF)}) + kQuiesce)) << seq();
}

TEST_F(EngineTest, CardPulledInTheMiddleOfDataInKeepsWhatArrivedAndStops) {
  GuardedBuffer buf(512);
  set_data(buf.data(), 512);
  queue_event(kBusDataIn | kReq);
  chip.queue(kFifoCount, {64});
  chip.queue(kWide, {0x80});
  chip.queue(kFifo, std::vector<std::uint32_t>(16, 0x11111111));
  for (unsigned reg = 0; reg < 16; ++reg) chip.set_default(reg, reg == kFifoCount ? 0xFFFF : 0xFF);
  const sim::Nanos start = d.clock.now();
  RunPhaseLoop(&ext);
  EXPECT_LT(d.clock.now() - start, 100 * sim::kMicrosecond);
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_EQ(unit.DataRemaining, 512u - 64u);
  EXPECT_EQ(unit.State, UNIT_ACTIVE);
  EXPECT_TRUE(buf.guards_intact());
  EXPECT_TRUE(std::all_of(buf.data(), buf.data() + 64, [](unsigned char b) { return b == 0x11; }));
  EXPECT_TRUE(std::all_of(buf.data() + 64, buf.data() + 512, [](unsigned char b) { return b == 0; }));
}

TEST_F(EngineTest, AllOnesBusStatusIsTakenAsNoCard) {
  queue_no_event(0xFF);
  RunPhaseLoop(&ext);
  EXPECT_EQ(ext.ConnectionLost, 1u);
  EXPECT_EQ(chip.accesses(), no_event(0xFF) + kQuiesce) << seq();
}

// ---------------------------------------------------------------- sound but slow

// A target that answers by the clock: BSY without REQ until its time, then
// one step of a script per poll.
class TimedChip : public testing_support::ScriptedChip {
 public:
  TimedChip(sim::Clock& clock, sim::Nanos ready) : clock_(clock), ready_(ready) {}
  std::uint32_t io_read(std::uint16_t offset, unsigned width) override {
    if (clock_.now() < ready_) {
      if (offset == kCtrl) return 0x00;
      if (offset == kBus) return 0x01;
      if (offset == kFifoCount) return 0x0000;
    }
    return ScriptedChip::io_read(offset, width);
  }
  void delay(sim::Nanos ready) { ready_ = ready; }

 private:
  sim::Clock& clock_;
  sim::Nanos ready_;
};

struct SlowTargetTest : ::testing::Test {
  testing_support::LoadedDriver d;
  TimedChip chip{d.clock, 0};
  UnitExtension unit{};
  SCSI_REQUEST_BLOCK srb{};
  SlowTargetTest() {
    d.io.attach(testing_support::kChipBase, 16, &chip);
    d.find("");
    d.ext().ActiveUnit = &unit;
    d.ext().BusFree = 0;
    unit.Srb = &srb;
    unit.StatusPointer = &srb.ScsiStatus;
  }
  void queue_event(unsigned bus) {
    chip.queue(kCtrl, {0x01});
    chip.queue(kMode, {0x04});
    chip.queue(kBus, {bus});
  }
};

TEST_F(SlowTargetTest, TargetThatAnswersJustInsideTheBoundIsServed) {
  const sim::Nanos ready = d.clock.now() + kBound * 9 / 10;
  chip.delay(ready);
  queue_event(kBusMsgIn | kReq);
  queue_event(kBusMsgIn | kReq);
  chip.queue(kIdBus, {0x00});
  RunPhaseLoop(&d.ext());
  EXPECT_EQ(d.ext().ConnectionLost, 0u);
  EXPECT_EQ(unit.State, UNIT_COMPLETE);
  EXPECT_GE(d.clock.now(), ready);
}

// A DATA IN target that pauses before each block of 16 bytes; after the
// last block it releases the bus.
class PacedDataIn : public sim::IoDevice {
 public:
  PacedDataIn(sim::Clock& clock, sim::Nanos pause, int blocks)
      : clock_(clock), pause_(pause), blocks_(blocks), ready_(clock.now() + pause) {}
  std::uint32_t io_read(std::uint16_t offset, unsigned) override {
    switch (offset) {
      case kFifoCount:
        if (serving_) {  // the block has been read
          serving_ = false;
          --blocks_;
          ready_ = clock_.now() + pause_;
        }
        if (blocks_ > 0 && clock_.now() >= ready_) {
          serving_ = true;
          return 16;
        }
        return 0;
      case kFifo:
        return 0x2222;
      case kBus:
        return blocks_ > 0 ? (kBusDataIn | kReq) : 0x00;
      default:
        return 0x00;  // no events: the phase polls and waits
    }
  }
  void io_write(std::uint16_t, unsigned, std::uint32_t) override {}

 private:
  sim::Clock& clock_;
  sim::Nanos pause_;
  int blocks_;
  sim::Nanos ready_;
  bool serving_ = false;
};

// The bound follows the request: pauses between blocks that add up to
// more than three short bounds are served within a time-out of 2 s, and
// progress does not restart the bound: with 1 s the same target is given
// up once the connection as a whole has taken a second.
TEST(SlowDataInTest, PausesAreServedUpToTheRequestsTimeOutAndNoLonger) {
  for (ULONG timeout_s : {2u, 1u}) {
    SCOPED_TRACE(timeout_s);
    testing_support::LoadedDriver d;
    PacedDataIn target(d.clock, kBound * 8 / 10, 4);
    d.io.attach(testing_support::kChipBase, 16, &target);
    d.find("");
    d.ext().TransferWidth = 2;
    DeviceExtension& ext = d.ext();
    SCSI_REQUEST_BLOCK srb{};
    srb.TimeOutValue = timeout_s;
    UnitExtension unit{};
    std::vector<unsigned char> buf(64);
    unit.Srb = &srb;
    unit.DataPointer = buf.data();
    unit.DataRemaining = 64;
    ext.ActiveUnit = &unit;
    ext.BusFree = 0;
    BeginConnection(&ext);
    const sim::Nanos start = d.clock.now();

    DataInPhase(&ext);

    const sim::Nanos took = d.clock.now() - start;
    if (timeout_s == 2) {
      EXPECT_GT(took, 3 * kBound);
      EXPECT_EQ(ext.ConnectionLost, 0u);
      EXPECT_EQ(unit.DataRemaining, 0u);
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char b) { return b == 0x22; }));
    } else {
      EXPECT_GE(took, sim::kSecond);
      EXPECT_LT(took, sim::kSecond + 100 * sim::kMillisecond);
      EXPECT_EQ(ext.ConnectionLost, 1u);
      EXPECT_EQ(unit.DataRemaining, 32u);  // two blocks in the second
      EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 32, [](unsigned char b) { return b == 0x22; }));
      EXPECT_TRUE(std::all_of(buf.begin() + 32, buf.end(), [](unsigned char b) { return b == 0; }));
    }
    EXPECT_EQ(unit.DataOverrun, 0);
  }
}

}  // namespace
}  // namespace engine_test
