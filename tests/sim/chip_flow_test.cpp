// Whole connections through the chip model: an initiator written here
// drives the chip register by register, a scripted target answers on the
// bus, and the bytes that crossed are checked at both ends.
#include <gtest/gtest.h>

#include <numeric>

#include "chip_initiator.h"
#include "sim/bus_monitor.h"

namespace chiptest {
namespace {

using sim::Phase;
constexpr std::uint16_t kBase = 0x340;

Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
  return b;
}

struct ChipFlow : ::testing::Test {
  sim::Clock clock;
  sim::IoSpace io{clock};
  sim::ScsiBus bus{clock};
  sim::BusMonitor monitor{bus, {7, false}};
  sim::ProtocolChip chip{clock, bus};
  ScriptTarget target{clock, bus, 3};
  Initiator ini{io, kBase};

  ChipFlow() { io.attach(kBase, sim::chip::kPortCount, &chip); }

  void TearDown() override {
    EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
    EXPECT_TRUE(monitor.unexpected_breaches().empty()) << monitor.report();
  }

  // Runs the clock until the bus is free, bounded.
  void settle() {
    for (int i = 0; i < 1000 && (bus.lines() & (sim::kBSY | sim::kSEL)); ++i) clock.advance(sim::kMicrosecond);
    clock.advance(10 * sim::kMicrosecond);
  }
};

TEST_F(ChipFlow, SelectsSendsIdentifyAndCdbThenReadsDataStatusAndMessage) {
  const Bytes cdb{0x12, 0x00, 0x00, 0x00, 36, 0x00};
  const Bytes inquiry = pattern(36);
  target.run({target.answer_selection(), target.receive(Phase::kMessageOut), target.receive(Phase::kCommand, 6),
              target.send(Phase::kDataIn, inquiry), target.send(Phase::kStatus, {0x00}),
              target.send(Phase::kMessageIn, {0x00}), target.disconnect()});

  ini.width = 1;
  ini.initialize();
  ASSERT_EQ(ini.select(3), 1);
  EXPECT_TRUE(target.atn_at_selection);
  // After selection the chip drives ATN only: SEL and the ID bits are gone.
  EXPECT_EQ(chip.driving().lines, sim::kATN);
  EXPECT_EQ(chip.driving().data, 0);

  ASSERT_TRUE(ini.expect_phase(kMsgOut));
  ini.message_out({0x80});
  ASSERT_TRUE(ini.expect_phase(kCommand));
  ini.command(cdb);
  ASSERT_TRUE(ini.expect_phase(kDataIn));
  EXPECT_EQ(ini.data_in(36), inquiry);
  ASSERT_TRUE(ini.expect_phase(kStatus));
  EXPECT_EQ(ini.status(), 0x00);
  EXPECT_EQ(ini.message_in_peek(), 0x00);
  ini.message_in_final();
  ini.end_connection();
  settle();

  EXPECT_TRUE(target.finished());
  EXPECT_EQ(target.got(Phase::kMessageOut), Bytes{0x80});
  EXPECT_EQ(target.got(Phase::kCommand), cdb);
  EXPECT_EQ(bus.lines(), 0);
  EXPECT_EQ(chip.fifo_count(), 0u);
}

TEST_F(ChipFlow, TargetDisconnectsAndReselectsThroughTheIdleInterrupt) {
  const Bytes data = pattern(512, 5);
  target.run({target.answer_selection(), target.receive(Phase::kMessageOut), target.receive(Phase::kCommand, 10),
              target.send(Phase::kMessageIn, {0x02}), target.send(Phase::kMessageIn, {0x04}), target.disconnect(),
              target.pause(2 * sim::kMillisecond), target.reselect(7), target.send(Phase::kMessageIn, {0x80}),
              target.send(Phase::kDataIn, data), target.send(Phase::kStatus, {0x00}),
              target.send(Phase::kMessageIn, {0x00}), target.disconnect()});

  ini.initialize();
  ASSERT_EQ(ini.select(3), 1);
  ASSERT_TRUE(ini.expect_phase(kMsgOut));
  ini.message_out({0xC0});
  ASSERT_TRUE(ini.expect_phase(kCommand));
  ini.command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  EXPECT_EQ(ini.message_in_byte(), 0x02);  // SAVE DATA POINTERS
  EXPECT_EQ(ini.message_in_peek(), 0x04);  // DISCONNECT
  ini.message_in_final();
  ini.end_connection();
  ini.w(sim::chip::kMode, 0x10);  // idle: report reselections

  // Nothing to report while the target is away.
  clock.advance(sim::kMillisecond);
  EXPECT_FALSE(chip.irq_asserted());
  EXPECT_EQ(ini.r(sim::chip::kCtrl) & sim::chip::kCtrlIrq, 0);

  for (int i = 0; i < 100000 && !chip.irq_asserted(); ++i) clock.advance(100);
  ASSERT_TRUE(chip.irq_asserted());
  EXPECT_EQ(ini.r(sim::chip::kCtrl) & sim::chip::kCtrlIrq, sim::chip::kCtrlIrq);
  EXPECT_EQ(ini.r(sim::chip::kMode) & 0x4E, sim::chip::kEventReselect);
  EXPECT_EQ(ini.answer_reselection(), 3);
  EXPECT_EQ(chip.event_register() & sim::chip::kEventReselect, 0);

  EXPECT_EQ(ini.message_in_peek(), 0x80);  // IDENTIFY, LUN 0
  ini.w(sim::chip::kMode, 0x80);
  ini.message_in_ack();
  ASSERT_TRUE(ini.expect_phase(kDataIn));
  EXPECT_EQ(ini.data_in(512), data);
  ASSERT_TRUE(ini.expect_phase(kStatus));
  EXPECT_EQ(ini.status(), 0x00);
  EXPECT_EQ(ini.message_in_peek(), 0x00);
  ini.message_in_final();
  ini.end_connection();
  settle();
  EXPECT_TRUE(target.finished());
  EXPECT_EQ(bus.lines(), 0);
}

// The event the phase loop waits on is a level: it stays set across reads
// of the event register until the byte is handshaken.
TEST_F(ChipFlow, RequestEventIsALevelUntilTheByteIsHandshaken) {
  target.run({target.answer_selection(), target.send(Phase::kStatus, {0x02}),
              target.send(Phase::kMessageIn, {0x00}), target.disconnect()});
  ini.initialize();
  ASSERT_EQ(ini.select(3), 1);
  ini.w(sim::chip::kBus, 0x80);
  ASSERT_TRUE(ini.expect_phase(kStatus));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ini.r(sim::chip::kCtrl) & sim::chip::kCtrlIrq, sim::chip::kCtrlIrq);
    EXPECT_EQ(ini.r(sim::chip::kMode) & 0x4E, sim::chip::kEventRequest);
  }
  ini.w(sim::chip::kMode, 0x00);
  EXPECT_EQ(ini.r(sim::chip::kData), 0x02);
  // Handshaken: no event until the target asks for the next byte.
  EXPECT_EQ(ini.r(sim::chip::kMode) & 0x4E, 0);
  ini.w(sim::chip::kBus, 0x00);
  EXPECT_EQ(ini.message_in_peek(), 0x00);
  ini.message_in_final();
  ini.end_connection();
  settle();
  EXPECT_TRUE(target.finished());
}

struct FifoCase {
  const char* name;
  bool in;
  int width;
  std::size_t bytes;
  std::uint8_t sync;  // SCSI_SYNC value; 0 = asynchronous
  Nanos period;       // the target's synchronous period
  bool chip_async = false;  // negotiated, but SCSI_SYNC left 0x00
};

// Parameterized tests print the row by its name.
void PrintTo(const FifoCase& row, std::ostream* os) { *os << row.name; }

// The parameter base comes first: the fixture holds the 64 Ki-port I/O
// space, and a base placed behind it would sit too far from the object's
// start for the sanitizer's type check.
class ChipFifo : public ::testing::WithParamInterface<FifoCase>, public ChipFlow {};

TEST_P(ChipFifo, MovesEveryByteInOrder) {
  const FifoCase& c = GetParam();
  const Bytes data = pattern(c.bytes, 9);
  const Phase p = c.in ? Phase::kDataIn : Phase::kDataOut;
  ScriptTarget::Op data_step = c.sync ? (c.in ? target.send_sync(data, c.period, 8)
                                              : target.receive_sync(c.bytes, c.period, 8))
                                      : (c.in ? target.send(p, data) : target.receive(p, c.bytes));
  // Synchronous rows negotiate on the bus first, as the driver would.
  const Bytes sdtr{0x01, 0x03, 0x01, static_cast<std::uint8_t>(c.period / 4), 8};
  std::vector<ScriptTarget::Op> ops{target.answer_selection(), target.receive(Phase::kMessageOut)};
  if (c.sync) ops.push_back(target.send(Phase::kMessageIn, sdtr));
  for (auto& op : {target.receive(Phase::kCommand, 10), data_step, target.send(Phase::kStatus, {0x00}),
                   target.send(Phase::kMessageIn, {0x00}), target.disconnect()})
    ops.push_back(op);
  target.run(ops);

  ini.width = c.width;
  ini.initialize();
  ASSERT_EQ(ini.select(3), 1);
  ASSERT_TRUE(ini.expect_phase(kMsgOut));
  if (c.sync) {
    Bytes offer{0x80};
    offer.insert(offer.end(), sdtr.begin(), sdtr.end());
    ini.message_out(offer);
    for (std::uint8_t b : sdtr) EXPECT_EQ(ini.message_in_byte(), b);
    ini.w(sim::chip::kMode, 0x00);
    ini.w(sim::chip::kSync, c.chip_async ? 0x00 : c.sync);
  } else {
    ini.message_out({0x80});
  }
  ASSERT_TRUE(ini.expect_phase(kCommand));
  ini.command({static_cast<std::uint8_t>(c.in ? 0x28 : 0x2A), 0, 0, 0, 0, 0, 0, 0, 1, 0});
  ASSERT_TRUE(ini.expect_phase(c.in ? kDataIn : kDataOut));
  if (c.in) {
    EXPECT_EQ(ini.data_in(c.bytes), data);
  } else {
    EXPECT_EQ(ini.data_out(data), 0u);
  }
  ASSERT_TRUE(ini.expect_phase(kStatus));
  EXPECT_EQ(ini.status(), 0x00);
  EXPECT_EQ(ini.message_in_peek(), 0x00);
  ini.message_in_final();
  ini.end_connection();
  settle();
  EXPECT_TRUE(target.finished());
  if (!c.in) {
    EXPECT_TRUE(target.got(Phase::kDataOut) == data) << "data out differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, ChipFifo,
    ::testing::Values(FifoCase{"in8", true, 1, 5000, 0, 0}, FifoCase{"in16", true, 2, 5001, 0, 0},
                      FifoCase{"in32", true, 4, 5003, 0, 0}, FifoCase{"out8", false, 1, 5000, 0, 0},
                      FifoCase{"out16", false, 2, 5001, 0, 0}, FifoCase{"out32", false, 4, 5003, 0, 0},
                      FifoCase{"in32sync", true, 4, 4099, 0xC0, 100},
                      FifoCase{"out16sync", false, 2, 4099, 0x80, 200},
                      // A synchronous target while SCSI_SYNC reads 0x00 (as in a
                      // second data phase of one connection): every REQ pulse is
                      // still answered, by an ACK pulse at the chip's own pace.
                      FifoCase{"in32SyncTargetChipAsync", true, 4, 1000, 0xC0, 100, true},
                      FifoCase{"out8SyncTargetChipAsync", false, 1, 1000, 0xC0, 100, true},
                      // 256 KiB through the FIFO must stay quick in real time.
                      FifoCase{"in256k", true, 4, 256 * 1024, 0xC0, 100},
                      FifoCase{"out256k", false, 4, 256 * 1024, 0xC0, 100}),
    [](const ::testing::TestParamInfo<FifoCase>& p) { return std::string(p.param.name); });

// Asynchronous, each byte costs the target's and the chip's reaction times;
// after an SDTR agreement and SCSI_SYNC loaded, ACK pulses come one period
// apart.
TEST_F(ChipFlow, SdtrAgreementChangesTheHandshakeTiming) {
  const Bytes data = pattern(64, 3);
  const Bytes sdtr{0x01, 0x03, 0x01, 50, 8};  // 200 ns, offset 8
  std::size_t async_from = 0, async_to = 0, sync_from = 0;
  target.run({target.answer_selection(), target.receive(Phase::kMessageOut), target.receive(Phase::kCommand, 10),
              target.call([&] { async_from = target.ack_rises.size(); }), target.send(Phase::kDataIn, data),
              target.call([&] { async_to = target.ack_rises.size(); }), target.send(Phase::kStatus, {0x00}),
              target.send(Phase::kMessageIn, {0x00}), target.disconnect(),
              // Second connection: SDTR, then the same read synchronously.
              target.answer_selection(), target.receive(Phase::kMessageOut), target.send(Phase::kMessageIn, sdtr),
              target.receive(Phase::kCommand, 10), target.call([&] { sync_from = target.ack_rises.size(); }),
              target.send_sync(data, 200, 8), target.send(Phase::kStatus, {0x00}),
              target.send(Phase::kMessageIn, {0x00}), target.disconnect()});
  ini.initialize();

  auto read_once = [&](bool negotiate) {
    ASSERT_EQ(ini.select(3), 1);
    ASSERT_TRUE(ini.expect_phase(kMsgOut));
    if (negotiate) {
      ini.message_out({0x80, 0x01, 0x03, 0x01, 25, 16});
      Bytes answer;
      for (int i = 0; i < 5; ++i) answer.push_back(static_cast<std::uint8_t>(ini.message_in_byte()));
      EXPECT_EQ(answer, sdtr);
      ini.w(sim::chip::kMode, 0x00);
      ini.w(sim::chip::kSync, 0x80);  // 200 ns
    } else {
      ini.message_out({0x80});
    }
    ASSERT_TRUE(ini.expect_phase(kCommand));
    ini.command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    ASSERT_TRUE(ini.expect_phase(kDataIn));
    EXPECT_EQ(ini.data_in(data.size()), data);
    ASSERT_TRUE(ini.expect_phase(kStatus));
    EXPECT_EQ(ini.status(), 0x00);
    EXPECT_EQ(ini.message_in_peek(), 0x00);
    ini.message_in_final();
    ini.end_connection();
    settle();
  };
  read_once(false);
  read_once(true);
  ASSERT_TRUE(target.finished());
  EXPECT_EQ(target.got(Phase::kMessageOut), (Bytes{0x80, 0x80, 0x01, 0x03, 0x01, 25, 16}));

  const auto& t = target.ack_rises;
  ASSERT_EQ(async_to - async_from, data.size());
  ASSERT_GE(t.size(), sync_from + data.size());
  Nanos async_min = ~Nanos{0};
  for (std::size_t i = async_from + 1; i < async_to; ++i) async_min = std::min(async_min, t[i] - t[i - 1]);
  EXPECT_GT(async_min, 200u);
  for (std::size_t i = sync_from + 2; i < sync_from + data.size(); ++i)
    EXPECT_EQ(t[i] - t[i - 1], 200u) << "ACK " << i - sync_from;
}

}  // namespace
}  // namespace chiptest
