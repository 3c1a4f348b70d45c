// A driver's mistakes, planted in a scripted initiator sequence against the
// chip model and a scripted target, and the breach each one leaves: the
// model, not the driver, is the judge. Each row also runs without the
// mistake, which must leave no breach at all.
#include <gtest/gtest.h>

#include <functional>

#include "chip_initiator.h"
#include "sim/bus_monitor.h"

namespace chiptest {
namespace {

using sim::Phase;
using namespace sim::chip;
constexpr std::uint16_t kBase = 0x340;

struct Rig {
  sim::Clock clock;
  sim::IoSpace io{clock};
  sim::ScsiBus bus{clock};
  sim::BusMonitor monitor{bus, {7, false}};
  sim::ProtocolChip chip{clock, bus};
  ScriptTarget target{clock, bus, 3};
  Initiator ini{io, kBase};

  Rig() { io.attach(kBase, kPortCount, &chip); }

  // Selection and the IDENTIFY message; the target's script begins with
  // the matching steps.
  void connect() {
    ini.initialize();
    ASSERT_EQ(ini.select(3), 1);
    ASSERT_TRUE(ini.expect_phase(kMsgOut));
    ini.message_out({0x80});
  }
  std::string breaches() const {
    std::string out = chip.breach_report();
    for (const auto& b : monitor.breaches()) out += "  bus: " + b.text + "\n";
    return out;
  }
};

struct MistakeRow {
  const char* name;
  // The target's steps after selection and IDENTIFY.
  std::function<std::vector<ScriptTarget::Op>(ScriptTarget&)> script;
  // The initiator's steps after IDENTIFY, with or without the mistake.
  std::function<void(Rig&, bool mistake)> steps;
  const char* text;  // what the chip or the monitor reports
};

void PrintTo(const MistakeRow& row, std::ostream* os) { *os << row.name; }

class PlantedMistake : public ::testing::TestWithParam<MistakeRow> {
 protected:
  void Run(bool mistake) {
    const MistakeRow& row = GetParam();
    Rig rig;
    std::vector<ScriptTarget::Op> ops{rig.target.answer_selection(), rig.target.receive(Phase::kMessageOut)};
    for (auto& op : row.script(rig.target)) ops.push_back(std::move(op));
    rig.target.run(std::move(ops));
    rig.connect();
    row.steps(rig, mistake);
    for (int i = 0; i < 1000 && (rig.bus.lines() & (sim::kBSY | sim::kSEL)); ++i) rig.clock.advance(sim::kMicrosecond);
    const std::string found = rig.breaches();
    if (mistake)
      EXPECT_NE(found.find(row.text), std::string::npos) << "expected \"" << row.text << "\", got:\n" << found;
    else
      EXPECT_EQ(found, "");
  }
};

TEST_P(PlantedMistake, IsFlagged) { Run(true); }
TEST_P(PlantedMistake, WithoutItNothingIsFlagged) { Run(false); }

// COMMAND COMPLETE as the driver takes it: the byte looked at, acknowledged,
// the bus released, one more read.
void CommandComplete(Rig& r, std::uint8_t release = 0x00) {
  EXPECT_EQ(r.ini.message_in_peek(), 0x00);
  r.ini.r(kData);
  r.ini.w(kBus, release);
  r.ini.r(kData);
  r.ini.end_connection();
}

const Bytes kSdtr200{0x01, 0x03, 0x01, 50, 8};  // 200 ns, offset 8

INSTANTIATE_TEST_SUITE_P(
    Driver, PlantedMistake,
    ::testing::Values(
        // SCSI_BUS left at 0x80 (driving) instead of 0x00 before the read
        // that follows COMMAND COMPLETE: that read is then a handshake with
        // no REQ to answer.
        MistakeRow{"BusLeftDrivenAtTheEndOfTheConnection",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) { CommandComplete(r, m ? 0x80 : 0x00); },
                   "SCSI_DATA read with no REQ to answer while the chip holds the bus"},
        // SCSI_MODE left at 0x08 from MESSAGE OUT when the message byte is read.
        MistakeRow{"ModeNotManualForAMessageByte",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) {
                     if (m) {
                       ASSERT_TRUE(r.ini.expect_phase(kMsgIn));
                       r.ini.r(kIdBus);
                       r.ini.w(kMode, 0x00);
                       r.ini.message_in_ack();
                       r.ini.w(kBus, 0x00);
                       r.ini.r(kData);
                       r.ini.end_connection();
                     } else {
                       CommandComplete(r);
                     }
                   },
                   "SCSI_IDBUS read in SCSI_MODE 0x08"},
        // A message byte read twice and acknowledged once: the REQ answered
        // by reading again.
        MistakeRow{"MessageByteReadAgainWithoutAcknowledge",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.send(Phase::kMessageIn, {0x02}),
                                                          tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) {
                     EXPECT_EQ(r.ini.message_in_peek(), 0x02);
                     if (m) {
                       EXPECT_EQ(r.ini.message_in_peek(), 0x02);
                     }
                     r.ini.message_in_ack();
                     CommandComplete(r);
                   },
                   "MESSAGE IN byte read again without an acknowledge"},
        // The status byte read while the target is still between phases.
        MistakeRow{"StatusReadBeforeRequest",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.receive(Phase::kCommand, 6), tg.send(Phase::kMessageIn, {0x02}),
                                                          tg.pause(20 * sim::kMicrosecond), tg.send(Phase::kStatus, {0x00}),
                                                          tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) {
                     ASSERT_TRUE(r.ini.expect_phase(kCommand));
                     r.ini.command({0, 0, 0, 0, 0, 0});
                     EXPECT_EQ(r.ini.message_in_byte(), 0x02);
                     if (m) r.ini.r(kData);
                     ASSERT_TRUE(r.ini.expect_phase(kStatus));
                     EXPECT_EQ(r.ini.status(), 0x00);
                     CommandComplete(r);
                   },
                   "SCSI_DATA read with no REQ to answer while the chip holds the bus"},
        // A DATA IN pass that opens the 32-bit gate and does not close it.
        MistakeRow{"GateLeftOpenAfterAPass",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.send(Phase::kDataIn, {1, 2, 3, 4, 5, 6, 7, 8}),
                                                          tg.send(Phase::kStatus, {0x00}),
                                                          tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) {
                     ASSERT_TRUE(r.ini.expect_phase(kDataIn));
                     r.ini.w(kMode, 0x80);
                     r.ini.w(kCtrl, 0x90);
                     for (int i = 0; i < 1000 && r.ini.count() < 8; ++i) r.clock.advance(sim::kMicrosecond);
                     r.ini.w(kWide, 0x80);
                     ASSERT_EQ(r.ini.r(kWide), 0x80);
                     EXPECT_EQ(r.io.read(kBase + kFifo, 4), 0x04030201u);
                     EXPECT_EQ(r.io.read(kBase + kFifo, 4), 0x08070605u);
                     if (!m) r.ini.w(kWide, 0x00);
                     r.ini.w(kCtrl, 0x90);
                     r.ini.w(kWide, 0x00);
                     ASSERT_TRUE(r.ini.expect_phase(kStatus));
                     r.ini.w(kMode, 0x00);
                     r.ini.w(kSync, 0x00);
                     EXPECT_EQ(r.ini.status(), 0x00);
                     CommandComplete(r);
                   },
                   "32-bit gate left open: 8-bit write of SCSI_CTRL"},
        // MESSAGE REJECT with ATN raised only after the ACK of the byte it
        // rejects.
        MistakeRow{"RejectAnnouncedAfterTheAcknowledge",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.send(Phase::kMessageIn, {0x08}),
                                                          tg.receive(Phase::kMessageOut),
                                                          tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) {
                     EXPECT_EQ(r.ini.message_in_peek(), 0x08);
                     if (m) {
                       r.ini.message_in_ack();
                       r.ini.w(kBus, 0x88);
                     } else {
                       r.ini.message_in_ack(true);
                     }
                     ASSERT_TRUE(r.ini.expect_phase(kMsgOut));
                     r.ini.message_out({0x07});
                     CommandComplete(r);
                   },
                   "MESSAGE REJECT without ATN at the ACK of the last byte of the message it answers"},
        // SCSI_SYNC 0xC0 (100 ns) for an agreement of 200 ns: the ACKs that
        // answer the REQs the empty FIFO held back come too close together.
        // SCSI_SYNC 0x00 against the same target is sound: the chip replays
        // the target's own pace.
        MistakeRow{"SyncPeriodFasterThanAgreed",
                   [](ScriptTarget& tg) {
                     return std::vector<ScriptTarget::Op>{tg.send(Phase::kMessageIn, kSdtr200),
                                                          tg.receive(Phase::kCommand, 6), tg.receive_sync(64, 200, 8),
                                                          tg.send(Phase::kStatus, {0x00}),
                                                          tg.send(Phase::kMessageIn, {0x00}), tg.disconnect()};
                   },
                   [](Rig& r, bool m) {
                     for (std::uint8_t b : kSdtr200) {
                       EXPECT_EQ(r.ini.message_in_peek(), b);
                       r.ini.message_in_ack();
                     }
                     r.ini.w(kMode, 0x00);
                     r.ini.w(kSync, m ? 0xC0 : 0x00);
                     ASSERT_TRUE(r.ini.expect_phase(kCommand));
                     r.ini.command({0x0A, 0, 0, 0, 0, 0});
                     ASSERT_TRUE(r.ini.expect_phase(kDataOut));
                     Bytes data(64);
                     for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
                     EXPECT_EQ(r.ini.data_out(data), 0u);
                     ASSERT_TRUE(r.ini.expect_phase(kStatus));
                     EXPECT_EQ(r.ini.status(), 0x00);
                     CommandComplete(r);
                     EXPECT_EQ(r.target.got(Phase::kDataOut), data);
                   },
                   "ACK pulses 105 ns apart, less than the agreed period of 200 ns"}),
    [](const ::testing::TestParamInfo<MistakeRow>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace chiptest
