// FIFO data transfer: the widths of each pass, the DATA OUT chunk sizes,
// the residue drain, and data-in beyond the buffer.
#include "engine_fixture.h"

namespace engine_test {
namespace {

// ---------------------------------------------------------------- DATA IN

struct PassRow {
  UCHAR width;
  USHORT count;
  ULONG remaining;
  bool granted;
  std::size_t reads32, reads16, reads8;  // FIFO reads of the first pass
  ULONG moved;
};

class DataInPassTest : public ::testing::WithParamInterface<PassRow>, public EngineTest {};

TEST_P(DataInPassTest, OnePassReadsOneBlockOfOneWidth) {
  const PassRow row = GetParam();
  ext.TransferWidth = row.width;
  GuardedBuffer buf(row.remaining);
  set_data(buf.data(), row.remaining);
  // First count read shows the block; then empty, no event, bus free.
  chip.queue(kFifoCount, {row.count, 0x0000});
  chip.queue(kWide, {row.granted ? 0x80 : 0x00u});

  DataInPhase(&ext);

  EXPECT_EQ(count(false, kFifo, 4), row.reads32) << seq();
  EXPECT_EQ(count(false, kFifo, 2), row.reads16) << seq();
  EXPECT_EQ(count(false, kFifo, 1), row.reads8) << seq();
  EXPECT_EQ(unit.DataRemaining, row.remaining - row.moved);
  EXPECT_EQ(unit.DataPointer, buf.data() + row.moved);
  EXPECT_TRUE(buf.guards_intact());
  // Every 32-bit attempt is framed by the gate; every pass is followed by
  // SCSI_CTRL 0x90; the phase ends with SCSI_MODE 0x00 and SCSI_SYNC 0x00.
  if (row.width == 4 && std::min<ULONG>(row.count, row.remaining) >= 4)
    EXPECT_EQ(accesses_to(kWide), (Seq({W(kWide, 0x80), R(kWide, row.granted ? 0x80 : 0),
                                                               W(kWide, 0x00)})));
  else
    EXPECT_TRUE(accesses_to(kWide).empty());
  const auto writes = chip.writes();
  ASSERT_GE(writes.size(), 5u);
  EXPECT_EQ(writes[0], W(kMode, 0x80));
  EXPECT_EQ(writes[1], W(kCtrl, 0x90));
  EXPECT_EQ(writes[writes.size() - 2], W(kMode, 0x00));
  EXPECT_EQ(writes.back(), W(kSync, 0x00));
}

INSTANTIATE_TEST_SUITE_P(
    Widths, DataInPassTest,
    ::testing::Values(PassRow{4, 10, 100, true, 2, 0, 0, 8},      // two 32-bit units; 2 left in the FIFO
                      PassRow{4, 10, 100, false, 0, 0, 0, 0},     // gate refused: nothing at all
                      PassRow{4, 3, 100, true, 0, 1, 0, 2},       // 2 or 3 bytes: 16-bit
                      PassRow{4, 1, 100, true, 0, 0, 1, 1},       // one byte
                      PassRow{4, 100, 6, true, 1, 0, 0, 4},       // limited by the buffer
                      PassRow{2, 5, 100, true, 0, 2, 0, 4},       // 16-bit units
                      PassRow{1, 5, 100, true, 0, 2, 0, 4},       // DATA IN reads 16 bits even at width 1
                      PassRow{1, 1, 100, true, 0, 0, 1, 1}));

TEST_F(EngineTest, DataInEventInPhaseRearmsTransferAndOtherPhaseEnds) {
  GuardedBuffer buf(16);
  set_data(buf.data(), 16);
  chip.queue(kFifoCount, {0x0000, 0xFFFF});
  queue_event(kBusDataIn | kReq);
  queue_event(kBusStatus | kReq);
  DataInPhase(&ext);
  EXPECT_EQ(chip.accesses(), (Seq({W(kMode, 0x80), W(kCtrl, 0x90), R(kFifoCount, 0, 2)}) +
                              event(kBusDataIn | kReq) +
                              Seq({W(kCtrl, 0x90), R(kFifoCount, 0xFFFF, 2)}) +
                              event(kBusStatus | kReq) +
                              Seq({W(kMode, 0x00), W(kSync, 0x00)})))
      << seq();
  EXPECT_EQ(unit.DataRemaining, 16u);
}

// Regression: data beyond the buffer used to stay in the FIFO, so the
// phase loop found a FIFO count again and again and called DATA IN without
// end, and a surplus larger than the FIFO kept the target from STATUS.
TEST_F(EngineTest, SurplusDataInIsReadOutInPiecesAndThrownAway) {
  ext.TransferWidth = 4;
  GuardedBuffer buf(8);
  set_data(buf.data(), 8);
  chip.set_default(kFifo, 0xABABABAB);
  chip.set_default(kWide, 0x80);
  // The FIFO shows what is left after each read: 300, then 292 after the
  // buffer is full, then DISCARD_PIECE fewer per piece thrown away.
  chip.queue(kFifoCount, {300});
  for (int left = 292; left > 0; left -= DISCARD_PIECE) chip.queue(kFifoCount, {static_cast<std::uint32_t>(left)});
  chip.queue(kFifoCount, {0});
  queue_event(kBusStatus | kReq);

  DataInPhase(&ext);

  EXPECT_TRUE(buf.guards_intact());
  EXPECT_TRUE(std::all_of(buf.data(), buf.data() + 8, [](unsigned char b) { return b == 0xAB; }));
  EXPECT_EQ(unit.DataRemaining, 0u);
  EXPECT_EQ(unit.DataPointer, buf.data() + 8);
  EXPECT_EQ(unit.DataOverrun, 1);
  // 8 bytes stored (two 32-bit units), 292 thrown away in 16-bit reads of
  // at most DISCARD_PIECE bytes each.
  EXPECT_EQ(count(false, kFifo, 4), 2u);
  EXPECT_EQ(count(false, kFifo, 2), 292u / 2);
  std::size_t run = 0, longest = 0;
  for (const auto& a : chip.accesses()) {
    run = (a.reg == kFifo && a.width == 2) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest * 2, static_cast<std::size_t>(DISCARD_PIECE));
  EXPECT_EQ(ext.ConnectionLost, 0u);
}

// ---------------------------------------------------------------- DATA OUT

struct ChunkRow {
  UCHAR width;
  ULONG remaining;
  USHORT count;
  bool granted;
  std::size_t writes32, writes16, writes8;
};

class DataOutChunkTest : public ::testing::WithParamInterface<ChunkRow>, public EngineTest {};

TEST_P(DataOutChunkTest, WritesOneChunkPerPass) {
  const ChunkRow row = GetParam();
  ext.TransferWidth = row.width;
  GuardedBuffer buf(row.remaining, 0x5A);
  set_data(buf.data(), row.remaining);
  chip.queue(kFifoCount, {row.count, 0x0000});
  chip.queue(kWide, {row.granted ? 0x80 : 0x00u});
  queue_event(kBusStatus | kReq);              // the target moves on after the first pass
  chip.queue(kBus, {kBusStatus | kReq});   // end-of-phase sample

  DataOutPhase(&ext);

  EXPECT_EQ(count(true, kFifo, 4), row.writes32) << seq();
  EXPECT_EQ(count(true, kFifo, 2), row.writes16);
  EXPECT_EQ(count(true, kFifo, 1), row.writes8);
  const ULONG chunk = 4 * row.writes32 + 2 * row.writes16 + row.writes8;
  EXPECT_EQ(unit.DataRemaining, row.remaining - chunk);
  EXPECT_EQ(unit.DataPointer, buf.data() + chunk);
  const auto writes = chip.writes();
  ASSERT_GE(writes.size(), 7u);
  EXPECT_EQ(writes[0], W(kMode, 0xC8));
  EXPECT_EQ(writes[1], W(kCtrl, 0x90));
  EXPECT_EQ(std::vector<ChipAccess>(writes.end() - 5, writes.end()),
            (Seq({W(kMode, 0x00), W(kSync, 0x00), W(kMode, 0x01), W(kMode, 0x00),
                                     W(kBus, 0x00)})));
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, DataOutChunkTest,
    ::testing::Values(ChunkRow{4, 5000, 0, true, 512, 0, 0},       // 2048 into an empty FIFO
                      ChunkRow{4, 5000, 1500, true, 0, 0, 0},      // 1024 or more waiting: nothing
                      ChunkRow{4, 5000, 700, true, 256, 0, 0},     // 1024
                      ChunkRow{4, 5000, 0xFFFF, true, 0, 0, 0},    // all ones: nothing
                      ChunkRow{4, 700, 0, true, 175, 0, 0},        // what is left
                      ChunkRow{4, 700, 0, false, 0, 350, 0},       // gate refused: 16-bit
                      ChunkRow{4, 7, 0, true, 1, 1, 1},            // 32, 16, 8
                      ChunkRow{2, 7, 0, true, 0, 3, 1},            // 16-bit units then one byte
                      ChunkRow{1, 5000, 0, true, 0, 0, 2048},      // single bytes only
                      ChunkRow{1, 3, 0, true, 0, 0, 3}));

TEST_F(EngineTest, DataOutGivesBackWhatTheTargetDidNotTake) {
  GuardedBuffer buf(2048, 0x5A);
  set_data(buf.data(), 2048);
  chip.set_default(kWide, 0x80);
  chip.queue(kFifoCount, {0x0000, 300});
  chip.queue(kBus, {kBusDataOut | kReq, kBusStatus | kReq});
  DataOutPhase(&ext);
  EXPECT_EQ(unit.DataRemaining, 300u);
  EXPECT_EQ(unit.DataPointer, buf.data() + 2048 - 300);
}

// A count beyond the bytes written in the phase cannot move the pointer in
// front of them.
TEST_F(EngineTest, DataOutGivesBackNoMoreThanItWrote) {
  GuardedBuffer buf(700, 0x5A);
  set_data(buf.data(), 700);
  chip.set_default(kWide, 0x80);
  chip.queue(kFifoCount, {0x0000, 0xFFFE});
  chip.queue(kBus, {kBusStatus | kReq});
  DataOutPhase(&ext);
  EXPECT_EQ(unit.DataRemaining, 700u);
  EXPECT_EQ(unit.DataPointer, buf.data());
}

// ---------------------------------------------------------------- residue

TEST_F(EngineTest, ResidueDrainTakesAllWidthsInOneCall) {
  GuardedBuffer buf(7);
  set_data(buf.data(), 7);
  chip.queue(kFifoCount, {7});
  chip.queue(kWide, {0x80});
  chip.queue(kFifo, {0x44332211, 0x6655, 0x77});
  DrainFifoResidue(&ext);
  EXPECT_EQ(chip.accesses(),
            (Seq({R(kFifoCount, 7, 2), W(kWide, 0x80), R(kWide, 0x80),
                                     R(kFifo, 0x44332211, 4), W(kWide, 0x00), R(kFifo, 0x6655, 2),
                                     R(kFifo, 0x77, 1), W(kSync, 0x00)})))
      << seq();
  EXPECT_EQ(std::vector<unsigned char>(buf.data(), buf.data() + 7),
            (std::vector<unsigned char>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_EQ(unit.DataRemaining, 0u);
  EXPECT_TRUE(buf.guards_intact());
}

struct DrainRow {
  UCHAR width;
  USHORT count;
  ULONG remaining;
  bool granted;
  std::size_t reads32, reads16, reads8;
};

class DrainTest : public ::testing::WithParamInterface<DrainRow>, public EngineTest {};

TEST_P(DrainTest, Widths) {
  const DrainRow row = GetParam();
  ext.TransferWidth = row.width;
  GuardedBuffer buf(row.remaining);
  set_data(buf.data(), row.remaining);
  chip.queue(kFifoCount, {row.count});
  chip.queue(kWide, {row.granted ? 0x80 : 0x00u});
  DrainFifoResidue(&ext);
  EXPECT_EQ(count(false, kFifo, 4), row.reads32) << seq();
  EXPECT_EQ(count(false, kFifo, 2), row.reads16) << seq();
  EXPECT_EQ(count(false, kFifo, 1), row.reads8) << seq();
  const ULONG stored = std::min<ULONG>(row.count, row.remaining);
  EXPECT_EQ(unit.DataRemaining, row.remaining - stored);
  EXPECT_EQ(unit.DataOverrun, row.count > row.remaining ? 1 : 0);
  EXPECT_TRUE(buf.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Residue, DrainTest,
    ::testing::Values(DrainRow{4, 3, 3, true, 0, 1, 1},      // one 16-bit unit and one byte
                      DrainRow{4, 9, 9, false, 0, 4, 1},     // gate refused: 16-bit instead
                      DrainRow{2, 9, 9, true, 0, 4, 1},
                      DrainRow{1, 5, 5, true, 0, 0, 5},      // single bytes only
                      // Surplus beyond the buffer: stored part, then the rest
                      // read out and dropped (16-bit pieces, or bytes at width 1).
                      DrainRow{4, 10, 4, true, 1, 3, 0},
                      DrainRow{1, 6, 2, true, 0, 0, 6},
                      DrainRow{4, 5, 0, true, 0, 2, 1}));

TEST_F(EngineTest, ResidueDrainWithEmptyCountWritesNothing) {
  set_data(nullptr, 0);
  for (USHORT c : {0x0000, 0xFFFF}) {
    chip.clear();
    chip.queue(kFifoCount, {c});
    DrainFifoResidue(&ext);
    EXPECT_EQ(chip.accesses(), (Seq({R(kFifoCount, c, 2)})));
  }
}

}  // namespace
}  // namespace engine_test
