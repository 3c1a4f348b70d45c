// The chip's register contract at its edges: accesses outside it are
// breaches; arbitration is honest; events appear only in the modes that
// report them; a pulled card or a closed window answers all ones.
#include <gtest/gtest.h>

#include <functional>

#include "chip_initiator.h"

namespace chiptest {
namespace {

using namespace sim::chip;
// Base I/O port of the chip; every `rd` and `wr` adds a register offset to it, and `kPortCount`
// ports from here are mapped to the chip.
constexpr std::uint16_t kBase = 0x340;

// A device on the bus that drives whatever the test says.
struct Puppet : sim::BusDevice {
  // `bus` is declared before `h` so it is bound first; `h` is initialized from the attach call and
  // must not come earlier in the member list.
  sim::ScsiBus& bus;
  sim::ScsiBus::Handle h;
  explicit Puppet(sim::ScsiBus& b) : bus(b), h(b.attach(this, "puppet", 0)) {}
  // Each call replaces the puppet's whole drive, so any line not named here is released; data is
  // zero unless given.
  void set(std::uint16_t lines, std::uint8_t data = 0) { bus.drive(h, sim::Drive{lines, data}); }
  // The puppet never reacts to the bus; it drives only what the test sets.
  void on_bus_change(sim::ScsiBus&, sim::Drive) override {}
};

// Members are built in declaration order: `clock` first, then `io` and `bus` which take it, `chip`
// which takes both, then the puppet and the initiator. Reordering them would pass objects that are
// not yet constructed.
struct ChipStrict : ::testing::Test {
  sim::Clock clock;
  sim::IoSpace io{clock};
  sim::ScsiBus bus{clock};
  sim::ProtocolChip chip{clock, bus};
  Puppet other{bus};
  Initiator ini{io, kBase};

  ChipStrict() {
    io.attach(kBase, kPortCount, &chip);
    // The bus has been free for longer than the bus free delay.
    clock.advance(10 * sim::kMicrosecond);
  }
  // `rd` and `wr` go straight to `io` with a width in bytes (1, 2 or 4), bypassing `Initiator`, so
  // a test can make accesses the initiator itself would not.
  std::uint32_t rd(std::uint16_t reg, unsigned width) { return io.read(kBase + reg, width); }
  void wr(std::uint16_t reg, unsigned width, std::uint32_t v) { io.write(kBase + reg, width, v); }
};

// `act` performs one access outside the contract; `text` need only be a substring of the recorded
// breach's text; `name` becomes the test name.
struct BreachCase {
  const char* name;
  std::function<void(ChipStrict&)> act;
  const char* text;
};

// Parameterized tests print the row by its name.
void PrintTo(const BreachCase& row, std::ostream* os) { *os << row.name; }

// The other device as a target in MESSAGE IN with a byte requested.
void MessageInRequest(ChipStrict& s, std::uint8_t byte) {
  // Phase lines without REQ come first, then REQ with the byte. Each `set` replaces the whole
  // drive, so the second call keeps BSY and the phase lines only by naming them again.
  s.other.set(sim::kBSY | sim::kMSG | sim::kCD | sim::kIO);
  s.other.set(sim::kBSY | sim::kMSG | sim::kCD | sim::kIO | sim::kREQ, byte);
}

// Each row gets a fresh fixture, so breaches from one row never carry into another.
class ChipBreach : public ::testing::WithParamInterface<BreachCase>, public ChipStrict {};

TEST_P(ChipBreach, IsRecordedOnceWithItsText) {
  const BreachCase& c = GetParam();
  c.act(*this);
  // Exactly one breach is required, so any row whose setup steps are themselves breaches fails
  // here and prints the full report.
  ASSERT_EQ(chip.breaches().size(), 1u) << chip.breach_report();
  EXPECT_NE(chip.breaches()[0].text.find(c.text), std::string::npos) << chip.breaches()[0].text;
  // The breach is stamped with the clock time at the offending access; no row advances the clock
  // after that access.
  EXPECT_EQ(chip.breaches()[0].time, clock.now());
}

INSTANTIATE_TEST_SUITE_P(
    OutsideTheContract, ChipBreach,
    ::testing::Values(
        BreachCase{"CtrlValue", [](ChipStrict& s) { s.wr(kCtrl, 1, 0x20); }, "SCSI_CTRL written 0x20"},
        BreachCase{"ModeValue", [](ChipStrict& s) { s.wr(kMode, 1, 0x55); }, "SCSI_MODE written 0x55"},
        BreachCase{"BusWithoutDrive", [](ChipStrict& s) { s.wr(kBus, 1, 0x06); }, "SCSI_BUS written 0x06"},
        BreachCase{"SyncValue", [](ChipStrict& s) { s.wr(kSync, 1, 0x10); }, "SCSI_SYNC written 0x10"},
        BreachCase{"Reg5Value", [](ChipStrict& s) { s.wr(kReg5, 1, 0x01); }, "SCSI_REG5 written 0x01"},
        BreachCase{"WideValue", [](ChipStrict& s) { s.wr(kWide, 1, 0x40); }, "SCSI_WIDE written 0x40"},
        BreachCase{"Reg9Written", [](ChipStrict& s) { s.wr(kReg9, 1, 0x00); }, "read-only"},
        BreachCase{"CountWritten", [](ChipStrict& s) { s.wr(kFifoCount, 2, 0); }, "16-bit write of SCSI_FIFO_COUNT"},
        BreachCase{"CountReadAsByte", [](ChipStrict& s) { s.rd(kFifoCount, 1); }, "8-bit read of SCSI_FIFO_COUNT"},
        BreachCase{"SyncRead", [](ChipStrict& s) { s.rd(kSync, 1); }, "write-only"},
        BreachCase{"Port6", [](ChipStrict& s) { s.rd(6, 1); }, "never addressed on its own"},
        BreachCase{"Port15", [](ChipStrict& s) { s.wr(15, 1, 0); }, "never addressed on its own"},
        BreachCase{"WordOnByteRegister", [](ChipStrict& s) { s.rd(kBus, 2); }, "16-bit read of SCSI_BUS"},
        BreachCase{"FifoReadEmpty", [](ChipStrict& s) { s.rd(kFifo, 2); }, "SCSI_FIFO read of 2 bytes with 0 held"},
        BreachCase{"FifoReadShort",
                   [](ChipStrict& s) {
                     // One byte is put in the FIFO, the 32-bit gate is opened with SCSI_WIDE 0x80,
                     // and a 4-byte read is then short by three.
                     s.wr(kFifo, 1, 0xAA);
                     s.wr(kWide, 1, 0x80);
                     s.rd(kFifo, 4);
                   },
                   "read of 4 bytes with 1 held"},
        BreachCase{"FifoOverflow",
                   [](ChipStrict& s) {
                     // 1024 16-bit writes hold 2048 bytes without a breach; the next single byte
                     // is the one breach.
                     for (int i = 0; i < 1024; ++i) s.wr(kFifo, 2, 0x1234);
                     s.wr(kFifo, 1, 0x56);
                   },
                   "would overflow (2048 held)"},
        BreachCase{"WideWithoutGrant", [](ChipStrict& s) { s.wr(kFifo, 4, 0); }, "without the SCSI_WIDE grant"},
        BreachCase{"WideRefused",
                   [](ChipStrict& s) {
                     // With the grant withheld, SCSI_WIDE 0x80 reads back as 0 and the write
                     // itself records nothing; only the following 32-bit access does.
                     s.chip.set_wide_grant(false);
                     s.wr(kWide, 1, 0x80);
                     EXPECT_EQ(s.rd(kWide, 1), 0u);
                     s.rd(kFifo, 4);
                   },
                   "without the SCSI_WIDE grant"},
        BreachCase{"ClearNotFollowedByMode",
                   [](ChipStrict& s) {
                     // SCSI_MODE 0x01 must be followed at once by another SCSI_MODE write; the
                     // SCSI_CTRL write in between is the breach.
                     s.wr(kMode, 1, 0x01);
                     s.wr(kCtrl, 1, 0x00);
                   },
                   "0x01 not followed at once"},
        BreachCase{"DataWrittenWithoutOutputMode", [](ChipStrict& s) { s.wr(kData, 1, 0x80); }, "which has no output"},
        BreachCase{"ArbitrationWithoutId", [](ChipStrict& s) { s.wr(kMode, 1, 0x04); }, "no ID in SCSI_IDBUS"},
        // Reads that make no sense in the bus's state.
        BreachCase{"DataReadInOutputMode", [](ChipStrict& s) { s.wr(kMode, 1, 0x08); s.rd(kData, 1); },
                   "SCSI_DATA read in SCSI_MODE 0x08, which has no input"},
        BreachCase{"DataReadWithNoRequestWhileDriving",
                   [](ChipStrict& s) {
                     // The chip drives the bus through SCSI_BUS, then the target is in MESSAGE IN
                     // without REQ, so a data read has nothing to answer.
                     s.wr(kBus, 1, 0x80);
                     s.other.set(sim::kBSY | sim::kMSG | sim::kCD | sim::kIO);
                     s.rd(kData, 1);
                   },
                   "no REQ to answer while the chip holds the bus"},
        BreachCase{"DataReadWhileTheTargetAsksForAByte",
                   [](ChipStrict& s) {
                     // BSY and C/D without I/O is the phase the chip reports as COMMAND, where the
                     // target asks for a byte rather than sending one.
                     s.other.set(sim::kBSY | sim::kCD);
                     s.other.set(sim::kBSY | sim::kCD | sim::kREQ);
                     s.rd(kData, 1);
                   },
                   "while the target asks for a byte in COMMAND"},
        BreachCase{"IdBusReadOutsideMessageIn",
                   [](ChipStrict& s) {
                     // BSY, C/D and I/O with REQ and byte 0x02 is the phase reported as STATUS,
                     // where SCSI_IDBUS has no message byte to give.
                     s.other.set(sim::kBSY | sim::kCD | sim::kIO);
                     s.other.set(sim::kBSY | sim::kCD | sim::kIO | sim::kREQ, 0x02);
                     s.rd(kIdBus, 1);
                   },
                   "SCSI_IDBUS read in STATUS with no message byte waiting"},
        BreachCase{"MessageByteReadOutsideManualMode",
                   [](ChipStrict& s) {
                     // SCSI_MODE 0x80 is the FIFO transfer mode, not the mode in which SCSI_IDBUS
                     // gives the message byte.
                     s.wr(kMode, 1, 0x80);
                     MessageInRequest(s, 0x00);
                     s.rd(kIdBus, 1);
                   },
                   "SCSI_IDBUS read in SCSI_MODE 0x80"},
        BreachCase{"MessageByteReadAgain",
                   [](ChipStrict& s) {
                     // The first SCSI_IDBUS read is allowed; the second, with no acknowledge in
                     // between, is the breach.
                     MessageInRequest(s, 0x00);
                     s.rd(kIdBus, 1);
                     s.rd(kIdBus, 1);
                   },
                   "read again without an acknowledge"},
        BreachCase{"MessageByteAcknowledgedUnseen",
                   [](ChipStrict& s) {
                     // Reading SCSI_DATA here acknowledges the waiting message byte, which was
                     // never read through SCSI_IDBUS.
                     MessageInRequest(s, 0x00);
                     s.rd(kData, 1);
                   },
                   "acknowledged without being read from SCSI_IDBUS"},
        // The FIFO holds one direction at a time.
        BreachCase{"FifoReadBack",
                   [](ChipStrict& s) {
                     // Bytes written into the FIFO for the target cannot be read back by the host.
                     s.wr(kFifo, 1, 0x11);
                     s.rd(kFifo, 1);
                   },
                   "read of bytes written for the target"},
        BreachCase{"FifoWrittenOverInput",
                   [](ChipStrict& s) {
                     // This is the same setup as the phase-mismatch test: after 1 µs the chip has
                     // taken the target's 0x5A into the FIFO, so the FIFO holds input when the
                     // host writes to it.
                     s.wr(kMode, 1, 0x80);
                     s.wr(kCtrl, 1, 0x90);
                     s.other.set(sim::kBSY | sim::kIO);
                     s.other.set(sim::kBSY | sim::kIO | sim::kREQ, 0x5A);
                     s.clock.advance(sim::kMicrosecond);
                     s.wr(kFifo, 1, 0x11);
                   },
                   "written while it holds 1 bytes from the target"},
        // The 32-bit gate frames one pass.
        BreachCase{"GateLeftOpen",
                   [](ChipStrict& s) {
                     // Opening the gate and reading SCSI_WIDE back does not end the pass; an 8-bit
                     // SCSI_CTRL access before the 32-bit transfer is the breach.
                     s.wr(kWide, 1, 0x80);
                     s.rd(kWide, 1);
                     s.wr(kCtrl, 1, 0x90);
                   },
                   "32-bit gate left open: 8-bit write of SCSI_CTRL"},
        BreachCase{"GateLeftOpenForNarrowerAccess",
                   [](ChipStrict& s) {
                     s.wr(kWide, 1, 0x80);
                     s.wr(kFifo, 2, 0x1234);
                   },
                   "32-bit gate left open: 16-bit write of SCSI_FIFO"},
        BreachCase{"GateOpenedTwice",
                   [](ChipStrict& s) {
                     // A second opening while the gate is open is the breach.
                     s.wr(kWide, 1, 0x80);
                     s.wr(kWide, 1, 0x80);
                   },
                   "already open"}),
    [](const ::testing::TestParamInfo<BreachCase>& p) { return std::string(p.param.name); });

TEST_F(ChipStrict, InitializationSequenceIsInsideTheContract) {
  // A fresh chip's scratch register reads 0, before `initialize` leaves 0x5A in it.
  EXPECT_EQ(rd(kScratch, 1), 0x00u);  // power-on
  ini.initialize();
  ini.quiesce();
  ini.w(kMode, 0x10);
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
  EXPECT_EQ(rd(kScratch, 1), 0x5Au);
  // Reg9 must be neither 0x00 nor the 0xFF that a closed window or pulled card returns, so reading
  // it shows a present, responding chip.
  const auto reg9 = rd(kReg9, 1);
  EXPECT_NE(reg9, 0x00u);
  EXPECT_NE(reg9, 0xFFu);
  EXPECT_EQ(rd(kFifoCount, 2), 0u);
  EXPECT_EQ(bus.lines(), 0);
  EXPECT_FALSE(chip.irq_asserted());
}

TEST_F(ChipStrict, ArbitrationWonAfterTheArbitrationDelay) {
  // Writing the ID before SCSI_MODE 0x04 is required; mode 0x04 with no ID is a breach. BSY and
  // the ID appear at once, because the fixture already waited out the bus free delay.
  ini.w(kIdBus, 0x80);
  ini.w(kMode, 0x04);
  const sim::Nanos start = clock.now();
  EXPECT_EQ(chip.driving().lines, sim::kBSY);
  EXPECT_EQ(chip.driving().data, 0x80);
  // One nanosecond before the arbitration delay there is still no event; the won flag appears at
  // exactly `start + kArbitrationDelay`.
  clock.advance_to(start + sim::timing::kArbitrationDelay - 1);
  EXPECT_EQ(chip.event_register(), 0);
  EXPECT_EQ(chip.breaches().size(), 0u);
  clock.advance_to(start + sim::timing::kArbitrationDelay);
  EXPECT_EQ(ini.r(kCtrl) & kCtrlArbWon, kCtrlArbWon);
  // The flag stays until SCSI_MODE 0x01.
  ini.w(kBus, 0x86);
  ini.w(kMode, 0x08);
  EXPECT_EQ(ini.r(kCtrl) & kCtrlArbWon, kCtrlArbWon);
  EXPECT_EQ(bus.lines(), sim::kBSY | sim::kSEL);
  // Only SCSI_MODE 0x01 followed by 0x00 clears the won flag; the selection step in between leaves
  // it set.
  ini.w(kMode, 0x01);
  ini.w(kMode, 0x00);
  EXPECT_EQ(ini.r(kCtrl) & kCtrlArbWon, 0);
}

TEST_F(ChipStrict, ArbitrationWaitsForTheBusFreeDelay) {
  other.set(sim::kBSY);
  ini.w(kIdBus, 0x80);
  ini.w(kMode, 0x04);
  // While another device holds BSY, the chip waits and drives nothing, however long it waits.
  clock.advance(20 * sim::kMicrosecond);
  EXPECT_EQ(chip.driving().lines, 0);
  other.set(0);
  const sim::Nanos freed = clock.now();
  // The bus free delay counts from the moment BSY drops: nothing is driven one nanosecond early,
  // and BSY is driven at exactly the delay.
  clock.advance_to(freed + sim::timing::kBusFreeDelay - 1);
  EXPECT_EQ(chip.driving().lines, 0);
  clock.advance_to(freed + sim::timing::kBusFreeDelay);
  EXPECT_EQ(chip.driving().lines, sim::kBSY);
  clock.advance_to(freed + sim::timing::kBusFreeDelay + sim::timing::kArbitrationDelay);
  EXPECT_EQ(ini.r(kCtrl) & kCtrlArbWon, kCtrlArbWon);
}

struct LossCase {
  const char* name;
  // `lines` and `data` are what the puppet drives while the chip arbitrates with ID bit 0x08.
  std::uint16_t lines;
  std::uint8_t data;
};

// Parameterized tests print the row by its name.
void PrintTo(const LossCase& row, std::ostream* os) { *os << row.name; }

class ChipArbitrationLost : public ::testing::WithParamInterface<LossCase>, public ChipStrict {};

TEST_P(ChipArbitrationLost, LetsGoAndNeverReportsWon) {
  const LossCase& c = GetParam();
  ini.w(kIdBus, 0x08);  // ID 3
  ini.w(kMode, 0x04);
  // The puppet drives its lines and ID in the same arbitration window, so both BSYs are on the bus
  // together.
  other.set(c.lines, c.data);  // arbitrates in the same window
  EXPECT_EQ(chip.driving().lines, sim::kBSY);  // both arbitrate
  clock.advance(sim::timing::kArbitrationDelay);
  EXPECT_EQ(ini.r(kCtrl) & kCtrlArbWon, 0);
  // After losing, the chip drives neither lines nor data, and the 0x01 then 0x00 exit sequence
  // afterwards records no breach.
  EXPECT_EQ(chip.driving().lines, 0);
  EXPECT_EQ(chip.driving().data, 0);
  ini.w(kMode, 0x01);
  ini.w(kMode, 0x00);
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
}

INSTANTIATE_TEST_SUITE_P(Arbitration, ChipArbitrationLost,
                         ::testing::Values(LossCase{"HigherId", sim::kBSY, 0x20},
                                           LossCase{"SelectionByAnother", sim::kBSY | sim::kSEL, 0x01}),
                         [](const ::testing::TestParamInfo<LossCase>& p) { return std::string(p.param.name); });

TEST_F(ChipStrict, ArbitrationAgainstALowerIdIsWon) {
  ini.w(kIdBus, 0x80);
  ini.w(kMode, 0x04);
  // Bit 0x01 is below the chip's 0x80, so the chip still wins at the arbitration delay.
  other.set(sim::kBSY, 0x01);
  clock.advance(sim::timing::kArbitrationDelay);
  EXPECT_EQ(ini.r(kCtrl) & kCtrlArbWon, kCtrlArbWon);
}

TEST_F(ChipStrict, ReselectionIsReportedOnlyInIdleMode) {
  ini.initialize();
  ini.w(kMode, 0x00);
  other.set(sim::kSEL | sim::kIO, 0x88);
  // Masking SCSI_MODE with 0x4E reads the event field. In mode 0x00 a reselection is neither
  // reported nor raises the interrupt, and switching to mode 0x10 reports it.
  EXPECT_EQ(ini.r(kMode) & 0x4E, 0);
  EXPECT_FALSE(chip.irq_asserted());
  ini.w(kMode, 0x10);
  EXPECT_EQ(ini.r(kMode) & 0x4E, kEventReselect);
  EXPECT_TRUE(chip.irq_asserted());
  // The interrupt output is off with SCSI_CTRL 0x00; CTRL_IRQ still reads.
  ini.w(kCtrl, 0x00);
  EXPECT_FALSE(chip.irq_asserted());
  // With SCSI_CTRL 0x00 the IRQ line is off, yet the CTRL_IRQ bit still shows the pending event.
  EXPECT_EQ(ini.r(kCtrl) & kCtrlIrq, kCtrlIrq);
  ini.w(kCtrl, 0x40);
  // BSY still on: the target has not yet let go, no reselection yet.
  other.set(sim::kBSY | sim::kSEL | sim::kIO, 0x88);
  EXPECT_EQ(ini.r(kMode) & 0x4E, 0);
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
}

TEST_F(ChipStrict, ForeignBusResetIsLatchedAndReleasesTheChip) {
  ini.initialize();
  // SCSI_BUS 0x88 makes the chip assert ATN, which the foreign reset must release.
  ini.w(kBus, 0x88);
  ASSERT_EQ(bus.lines(), sim::kATN);
  other.set(sim::kRST);
  other.set(0);
  EXPECT_EQ(bus.lines(), 0);
  EXPECT_EQ(ini.r(kMode) & 0x4E, kEventBusReset);
  EXPECT_TRUE(chip.irq_asserted());
  // SCSI_MODE 0x20 acknowledges the latched reset and clears the event, while the mode reads back
  // as the 0x10 set earlier.
  ini.w(kMode, 0x20);
  EXPECT_EQ(ini.r(kMode) & 0x4E, 0);
  EXPECT_EQ(chip.mode(), 0x10);  // the acknowledge leaves the mode alone
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
}

// A FIFO transfer serves REQ in its own phase only; a REQ in another phase
// stops it and raises event 0x02, which SCSI_CTRL 0x80 turns into 0x04.
TEST_F(ChipStrict, PhaseMismatchDuringAFifoTransfer) {
  ini.initialize();
  // The FIFO transfer is set up as SCSI_CTRL 0x80, SCSI_MODE 0x80, then SCSI_CTRL 0x90; the target
  // then asks for 0x5A in DATA IN.
  ini.w(kCtrl, 0x80);
  ini.w(kMode, 0x80);
  ini.w(kCtrl, 0x90);
  other.set(sim::kBSY | sim::kIO, 0x5A);
  other.set(sim::kBSY | sim::kIO | sim::kREQ, 0x5A);
  EXPECT_EQ(ini.r(kMode) & 0x4E, 0);  // the FIFO's to serve
  // Within 1 µs the chip has taken the byte into the FIFO and raised ACK; ACK falls after the
  // target drops REQ.
  clock.advance(sim::kMicrosecond);
  EXPECT_EQ(rd(kFifoCount, 2), 1u);
  EXPECT_TRUE(bus.lines() & sim::kACK);
  other.set(sim::kBSY | sim::kIO, 0);
  clock.advance(sim::kMicrosecond);
  EXPECT_FALSE(bus.lines() & sim::kACK);

  // A REQ in STATUS does not match the transfer's phase: the chip raises the mismatch event, gives
  // no ACK, and the FIFO keeps its one byte.
  other.set(sim::kBSY | sim::kIO | sim::kCD, 0);  // STATUS
  other.set(sim::kBSY | sim::kIO | sim::kCD | sim::kREQ, 0x02);
  clock.advance(sim::kMicrosecond);
  EXPECT_EQ(ini.r(kMode) & 0x4E, kEventMismatch);
  EXPECT_FALSE(bus.lines() & sim::kACK);
  EXPECT_EQ(rd(kFifoCount, 2), 1u);
  // Writing SCSI_CTRL 0x80 turns the mismatch event into the request event. The host then drains
  // the FIFO byte and reads the status byte 0x02 in mode 0x00.
  ini.w(kCtrl, 0x80);
  EXPECT_EQ(ini.r(kMode) & 0x4E, kEventRequest);
  EXPECT_EQ(rd(kFifo, 1), 0x5Au);
  ini.w(kMode, 0x00);
  EXPECT_EQ(ini.r(kData), 0x02);
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
}

TEST_F(ChipStrict, PulledCardReadsAllOnesAndLetsGoOfTheBus) {
  ini.initialize();
  ini.w(kMode, 0x00);
  // Before the pull the chip holds ATN, has one byte in its FIFO and has a pending reselection
  // interrupt, so the test can check that removal drops all of these.
  ini.w(kBus, 0x88);
  ini.w(kFifo, 0x11);
  other.set(sim::kSEL | sim::kIO, 0x88);
  ini.w(kMode, 0x10);
  ASSERT_TRUE(chip.irq_asserted());
  ASSERT_EQ(bus.lines() & sim::kATN, sim::kATN);

  // The card goes at now + 5 µs: at 4 µs it still answers, and at 5 µs it is gone.
  chip.remove_card_at(clock.now() + 5 * sim::kMicrosecond);
  clock.advance(4 * sim::kMicrosecond);
  EXPECT_EQ(rd(kScratch, 1), 0x5Au);
  clock.advance(sim::kMicrosecond);
  EXPECT_FALSE(chip.present());
  EXPECT_EQ(chip.driving(), sim::Drive{});
  EXPECT_EQ(bus.lines() & sim::kATN, 0);
  EXPECT_FALSE(chip.irq_asserted());
  // Every port, at every width, reads all ones once the card is gone.
  for (std::uint16_t reg = 0; reg < kPortCount; ++reg) EXPECT_EQ(rd(reg, 1), 0xFFu) << reg;
  EXPECT_EQ(rd(kFifoCount, 2), 0xFFFFu);
  EXPECT_EQ(rd(kFifo, 4), 0xFFFFFFFFu);
  // Writes to a pulled card are lost; the SCSI_BUS write does not reach the bus as RST, and no
  // breach is recorded.
  wr(kScratch, 1, 0x00);
  wr(kBus, 1, 0x81);
  EXPECT_EQ(bus.lines() & sim::kRST, 0);
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();

  other.set(0);
  // Inserting a card gives power-on values, not the state from before the pull.
  chip.insert_card();  // a fresh card: power-on values
  EXPECT_EQ(rd(kScratch, 1), 0x00u);
  EXPECT_EQ(rd(kFifoCount, 2), 0u);
}

TEST_F(ChipStrict, ClosedWindowReadsAllOnesAndLosesWrites) {
  bool open = false;
  // The gate is read on each access, so flipping `open` takes effect at the next access.
  chip.set_window_gate([&] { return open; });
  // A write through the closed window is lost: the scratch register still reads 0 once the window
  // opens.
  wr(kScratch, 1, 0x5A);
  EXPECT_EQ(rd(kScratch, 1), 0xFFu);
  EXPECT_EQ(rd(kReg9, 1), 0xFFu);
  open = true;
  EXPECT_EQ(rd(kScratch, 1), 0x00u);
  EXPECT_NE(rd(kReg9, 1), 0xFFu);
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
}

}  // namespace
}  // namespace chiptest
