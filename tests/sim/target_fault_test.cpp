// The target's fault hooks, reselection without a command, determinism of
// the bus trace, and file-backed images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "disk_bench.h"

namespace {

using namespace sim;
using simtest::cdb10;
using simtest::cdb6;
using simtest::Outcome;
using simtest::Request;
using simtest::TestInitiator;

// Every byte of the disk 0x6B; the initiator takes at most one block.
struct Bench : simtest::DiskBench {
  // The image is sixteen 512-byte blocks, 8192 bytes, so every READ or WRITE in these tests falls
  // well inside it, and any data byte other than 0x6B must come from somewhere other than the
  // disk.
  explicit Bench(TargetSettings s = {}) : DiskBench(std::move(s), std::vector<std::uint8_t>(16 * 512, 0x6B)) {
    data_in_max = 512;
  }
};

TEST(TargetFaults, UnexpectedBusFreeInAGivenPhase) {
  for (Phase p : {Phase::kCommand, Phase::kDataIn, Phase::kStatus, Phase::kMessageIn}) {
    // SCOPED_TRACE labels every failure inside this pass of the loop with the phase's name, so one
    // failing phase can be told from the others.
    SCOPED_TRACE(phase_name(p));
    TargetSettings s;
    s.faults.bus_free_in = p;
    // Only DATA IN gets a byte count: there the bus drops after 100 of the 512 bytes have moved.
    // The other phases use a count of 0.
    s.faults.bus_free_after_bytes = p == Phase::kDataIn ? 100 : 0;
    Bench b(s);
    Outcome o = b.run(cdb10(opcode::kRead10, 0, 1));
    EXPECT_TRUE(o.bus_free_unexpected);
    EXPECT_FALSE(o.completed);
    // COMMAND drops the bus before any data, so nothing arrives. DATA IN delivers the 100 bytes
    // sent before the drop. STATUS and MESSAGE IN come after the whole 512-byte block.
    EXPECT_EQ(o.data_in.size(), p == Phase::kDataIn ? 100u : p == Phase::kCommand ? 0u : 512u);
    EXPECT_FALSE(b.target.connected());
    EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
  }
}

TEST(TargetFaults, SurplusDataBothWays) {
  TargetSettings s;
  s.faults.extra_data_in = 10;
  s.faults.extra_data_out = 7;
  Bench b(s);
  Outcome r = b.run(cdb10(opcode::kRead10, 0, 1));
  EXPECT_EQ(r.status, 0x00);
  // The monitor counts every byte on the bus: the 512 bytes of the block plus the 10 surplus bytes
  // make 522.
  EXPECT_EQ(b.monitor.bytes_in(Phase::kDataIn).size(), 522u);
  auto data = std::vector<std::uint8_t>(512, 0x44);
  Outcome w = b.run(cdb10(opcode::kWrite10, 2, 1), data);
  EXPECT_EQ(w.status, 0x00);
  EXPECT_EQ(w.data_out_taken, 519u);  // asked for 7 bytes the command does not carry
  // LBA 2 starts at byte 2 × 512 = 1024, so the block's 512 bytes must appear there in the image.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.image.bytes().begin() + 1024));
  EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
}

TEST(TargetFaults, StuckReqAndHeldBsyKeepTheBusUntilReset) {
  for (bool stuck : {true, false}) {
    SCOPED_TRACE(stuck ? "REQ stuck" : "BSY held");
    TargetSettings s;
    if (stuck) s.faults.stuck_req = Phase::kStatus;
    else s.faults.hold_bsy = true;
    Bench b(s);
    Outcome o = b.run(cdb6(opcode::kTestUnitReady));
    EXPECT_TRUE(o.selected);
    EXPECT_TRUE(o.timed_out);
    // The target still holds the bus, either by the REQ that never drops or by BSY, so the
    // time-out alone does not free it.
    EXPECT_FALSE(b.init.bus_free());
    if (stuck) {
      EXPECT_EQ(b.bus.lines() & kREQ, kREQ);
      b.monitor.expect_breach("");  // the initiator's repeated ACKs against one REQ
    }
    // Only a bus reset ends the hold. The 1 ms wait gives the target time to let go of every line
    // before the bus is checked.
    b.init.reset_bus();
    b.init.wait(kMillisecond);
    EXPECT_TRUE(b.init.bus_free());
    EXPECT_EQ(b.bus.lines(), 0);
    // The faults are cleared first, since otherwise the next command would hang the bus again in
    // the same way.
    b.target.settings().faults = {};
    EXPECT_EQ(b.run(cdb6(opcode::kTestUnitReady)).status, 0x02);  // unit attention after the reset
  }
}

TEST(TargetFaults, OverlongMessagePhaseOrderAndPhantomReselection) {
  {
    TargetSettings s;
    s.faults.long_message_length = 40;
    Bench b(s);
    Outcome o = b.run(cdb6(opcode::kTestUnitReady));
    EXPECT_EQ(o.status, 0x00);
    ASSERT_GE(o.messages_in.size(), 42u);
    // Byte 0 is the extended-message code 0x01 and byte 1 is its length, 40. Those two bytes plus
    // the 40 bytes of the message give at least 42.
    EXPECT_EQ(o.messages_in[0], 0x01);
    EXPECT_EQ(o.messages_in[1], 40);
    EXPECT_EQ(b.monitor.bytes_in(Phase::kMessageOut).back(), 0x07);  // the initiator rejected it
  }
  {
    TargetSettings s;
    s.faults.out_of_order = OutOfOrder::kStatusFirst;
    Bench b(s);
    Outcome o = b.run(cdb6(opcode::kTestUnitReady));
    EXPECT_EQ(o.status, 0x02);
    EXPECT_TRUE(o.completed);
    // STATUS comes first, so the target never asks for the CDB and the monitor sees no COMMAND
    // bytes.
    EXPECT_TRUE(b.monitor.bytes_in(Phase::kCommand).empty());
  }
  {
    TargetSettings s;
    s.faults.out_of_order = OutOfOrder::kDataInFirst;
    Bench b(s);
    Outcome o = b.run(cdb6(opcode::kTestUnitReady));
    // TEST UNIT READY moves no data, so these four bytes can come only from the fault's early DATA
    // IN phase.
    EXPECT_EQ(o.data_in, (std::vector<std::uint8_t>{0xD0, 0xD1, 0xD2, 0xD3}));
    EXPECT_EQ(o.status, 0x00);
  }
  {
    Bench b;
    // The target reselects 100 µs from now for LUN 2, with no command in progress.
    b.target.reselect_without_command(b.clock.now() + 100 * kMicrosecond, 2);
    // The initiator answers the reselection; 3 is the reselecting target's ID.
    EXPECT_EQ(b.init.answer_reselection(kMillisecond), 3);
    ASSERT_TRUE(b.init.wait_req(kMillisecond));
    EXPECT_EQ(b.init.recv_byte(), 0x82);  // IDENTIFY, LUN 2
    ASSERT_EQ(b.init.wait_req(kMillisecond), Phase::kStatus);
    EXPECT_EQ(b.init.recv_byte(), 0x00);
    ASSERT_EQ(b.init.wait_req(kMillisecond), Phase::kMessageIn);
    EXPECT_EQ(b.init.recv_byte(), 0x00);
    // One microsecond lets the target drop BSY after COMMAND COMPLETE, so bus_free() can be
    // checked.
    b.init.wait(kMicrosecond);
    EXPECT_TRUE(b.init.bus_free());
    EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
  }
}

TEST(TargetFaults, ReselectionTimesOutAndGivesUp) {
  TargetSettings s;
  s.disconnect = DisconnectPolicy::kBeforeData;
  s.reselect_attempts = 2;
  Bench b(s);
  Request r;
  r.target = 3;
  r.cdb = cdb10(opcode::kRead10, 0, 1);
  // The initiator stops at the disconnection and never answers the reselections that follow.
  r.stop_at_disconnect = true;
  b.init.run(r);
  // Nobody answers: two reselection time-outs, then the command is dropped.
  while (b.clock.run_next()) {
  }
  EXPECT_EQ(b.target.disconnected_commands(), 0u);
  EXPECT_TRUE(b.init.bus_free());
  // Each of the two attempts waits out a full selection time-out, so at least twice that much
  // virtual time has passed.
  EXPECT_GE(b.clock.now(), 2 * timing::kSelectionTimeout);
  EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
}

TEST(TargetDeterminism, SameInputsGiveTheSameTrace) {
  // Each call builds a fresh Bench with its own clock and bus, so the two traces share no state.
  auto trace = [] {
    TargetSettings s;
    s.disconnect = DisconnectPolicy::kEveryN;
    s.disconnect_every = 256;
    Bench b(s);
    Request r;
    r.target = 3;
    // Only the first command offers SDTR (factor 25, offset 8). It is reset before the second
    // command, so the WRITE runs at the agreed rate without a new offer.
    r.sdtr = {{25, 8}};
    r.cdb = cdb10(opcode::kRead10, 1, 2);
    b.init.run(r);
    r.sdtr.reset();
    r.cdb = cdb10(opcode::kWrite10, 1, 1);
    r.data_out.assign(512, 0x12);
    b.init.run(r);
    std::vector<std::pair<Nanos, std::uint32_t>> t;
    // Each entry packs the lines above the data byte, so a change in either one shows up in the
    // comparison.
    for (const BusChange& c : b.monitor.changes()) t.emplace_back(c.time, c.state.lines << 8 | c.state.data);
    return t;
  };
  auto a = trace();
  // More than 1000 changes shows both commands ran before the two traces are compared.
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(a, trace());
}

// A READ or WRITE of 0 blocks reaches the image as an empty span without
// storage; the memory image once passed its null pointer to memcpy (found
// by the whole-stack fuzz harness).
TEST(Image, MemoryImageTakesEmptyTransfers) {
  MemoryImage img(4 * 512);
  // An empty span at offset 2048, exactly the end of the 4 × 512-byte image, is accepted. One byte
  // further, at 2049, throws.
  img.read(4 * 512, std::span<std::uint8_t>());
  img.write(0, std::span<const std::uint8_t>());
  EXPECT_THROW(img.read(4 * 512 + 1, std::span<std::uint8_t>()), ImageError);
}

TEST(Image, FileImageBacksADisk) {
  namespace fs = std::filesystem;
  // The process ID in the file name keeps test processes running at the same time from sharing one
  // file.
  fs::path path = fs::temp_directory_path() / ("cardscsi_disk_" + std::to_string(::getpid()) + ".img");
  {
    std::ofstream f(path, std::ios::binary);
    std::vector<char> zeros(8 * 512, 0);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  {
    FileImage img(path.string(), FileImage::Mode::kReadWrite);
    EXPECT_EQ(img.size(), 8u * 512);
    std::vector<std::uint8_t> data(512, 0xAB);
    img.write(3 * 512, data);
    // 512 bytes written at offset 4095 would run past the 4096-byte end of the file, so the write
    // throws.
    EXPECT_THROW(img.write(8 * 512 - 1, data), ImageError);
  }
  {
    // The FileImage is gone by now, so reading through a plain stream shows the write reached the
    // file itself.
    std::ifstream f(path, std::ios::binary);
    f.seekg(3 * 512);
    EXPECT_EQ(f.get(), 0xAB);
  }
  {
    FileImage ro(path.string(), FileImage::Mode::kReadOnly);
    EXPECT_TRUE(ro.read_only());
    std::vector<std::uint8_t> back(512);
    ro.read(3 * 512, back);
    EXPECT_EQ(back, std::vector<std::uint8_t>(512, 0xAB));
    EXPECT_THROW(ro.write(0, back), ImageError);
  }
  fs::remove(path);
  try {
    FileImage missing(path.string(), FileImage::Mode::kReadOnly);
    ADD_FAILURE() << "opened a missing file";
  } catch (const ImageError& e) {
    // Opening the removed file throws an ImageError, and its message names the path.
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
  }
}

}  // namespace
