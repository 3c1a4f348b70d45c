// The target engine and the disk / CD-ROM command sets, driven by a
// signal-level initiator written in the test, with the bus monitor checking
// every handshake.
#include <gtest/gtest.h>

#include "sim/bus_monitor.h"
#include "sim/cdrom.h"
#include "sim/disk.h"
#include "test_initiator.h"

namespace {

using namespace sim;
using simtest::cdb10;
using simtest::cdb6;
using simtest::Outcome;
using simtest::Request;
using simtest::TestInitiator;

// Without the i >> 8 term the pattern would repeat every 256 bytes, since 7 × 256 ≡ 0 mod 256.
// With it, byte 256 is seed + 1, so blocks at different offsets differ.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

constexpr int kDiskId = 2;

// Members are built in their declared order (clock, bus, monitor, initiator, image, disk, target),
// and each one takes the ones before it. The destructor's check of unexpected breaches runs after
// every test that uses a Rig.
struct Rig {
  explicit Rig(TargetSettings s = {}, std::size_t blocks = 64, bool read_only = false)
      : image(pattern(blocks * 512, 0x11), read_only), disk(image), target(bus, kDiskId, std::move(s)) {
    target.attach_lun(0, disk);
  }
  ~Rig() { EXPECT_TRUE(monitor.unexpected_breaches().empty()) << monitor.report(); }

  Outcome run(std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> out = {}, unsigned lun = 0) {
    Request r;
    r.target = kDiskId;
    r.lun = lun;
    r.cdb = std::move(cdb);
    r.data_out = std::move(out);
    return init.run(r);
  }
  // Clears the power-on unit attention.
  void clear_ua() {
    // The TEST UNIT READY gets CHECK CONDITION for the power-on attention, and the REQUEST SENSE
    // that follows reads and clears it.
    run(cdb6(opcode::kTestUnitReady));
    run(cdb6(opcode::kRequestSense, 0, 18));
  }
  Sense sense(unsigned lun = 0) {
    Outcome o = run(cdb6(opcode::kRequestSense, 0, 18), {}, lun);
    EXPECT_EQ(o.status, 0x00);
    // A reply too short to reach bytes 12-13 gives an empty Sense. Otherwise the key is the low
    // nibble of byte 2, and the ASC and ASCQ are bytes 12 and 13.
    if (o.data_in.size() < 14) return {};
    return Sense{static_cast<std::uint8_t>(o.data_in[2] & 0x0F), o.data_in[12], o.data_in[13]};
  }

  Clock clock;
  ScsiBus bus{clock};
  BusMonitor monitor{bus};
  TestInitiator init{bus};
  MemoryImage image;
  Disk disk;
  Target target;
};

TEST(Target, ReportsPowerOnUnitAttentionFirstThroughRequestSense) {
  Rig rig;
  Outcome o = rig.run(cdb6(opcode::kTestUnitReady));
  EXPECT_TRUE(o.completed);
  // 0x02 is CHECK CONDITION: the power-on unit attention is reported on the first command.
  EXPECT_EQ(o.status, 0x02);
  EXPECT_EQ(rig.sense(), kSensePowerOnReset);
  EXPECT_EQ(rig.run(cdb6(opcode::kTestUnitReady)).status, 0x00);
  EXPECT_EQ(rig.sense(), kSenseNone);
  EXPECT_TRUE(rig.init.bus_free());
}

TEST(Target, InquiryIsServedDespiteUnitAttentionAndCarriesTheStrings) {
  Rig rig;
  rig.disk.set_inquiry_strings("ACME", "FASTDISK", "7.1");
  Outcome o = rig.run(cdb6(opcode::kInquiry, 0, 36));
  ASSERT_EQ(o.status, 0x00);
  ASSERT_EQ(o.data_in.size(), 36u);
  EXPECT_EQ(o.data_in[0], 0x00);
  // The vendor field (8 bytes), product field (16) and revision field (4) are padded with spaces
  // and fill bytes 8-35.
  EXPECT_EQ(std::string(o.data_in.begin() + 8, o.data_in.begin() + 36), "ACME    FASTDISK        7.1 ");
  EXPECT_TRUE(rig.disk.unit_attention());  // still pending for the next command
  // The allocation length cuts the answer.
  EXPECT_EQ(rig.run(cdb6(opcode::kInquiry, 0, 5)).data_in.size(), 5u);
}

TEST(Target, DiskReadsAndWritesTheImage) {
  Rig rig;
  rig.clear_ua();
  Outcome cap = rig.run(cdb10(opcode::kReadCapacity10, 0, 0));
  // The last LBA is 63 for the 64-block image, and the block length is 0x200, that is 512.
  EXPECT_EQ(cap.data_in, (std::vector<std::uint8_t>{0, 0, 0, 63, 0, 0, 2, 0}));

  Outcome r10 = rig.run(cdb10(opcode::kRead10, 3, 2));
  EXPECT_EQ(r10.status, 0x00);
  EXPECT_EQ(r10.data_in, std::vector<std::uint8_t>(rig.image.bytes().begin() + 3 * 512, rig.image.bytes().begin() + 5 * 512));
  Outcome r6 = rig.run(cdb6(opcode::kRead6, 63, 1));
  // READ(6) of LBA 63 is the image's last 512 bytes.
  EXPECT_EQ(r6.data_in, std::vector<std::uint8_t>(rig.image.bytes().end() - 512, rig.image.bytes().end()));

  auto data = pattern(1024, 0x5A);
  Outcome w10 = rig.run(cdb10(opcode::kWrite10, 10, 2), data);
  EXPECT_EQ(w10.status, 0x00);
  EXPECT_EQ(w10.data_out_taken, 1024u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.image.bytes().begin() + 10 * 512));
  auto one = pattern(512, 0x33);
  EXPECT_EQ(rig.run(cdb6(opcode::kWrite6, 20, 1), one).status, 0x00);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), rig.image.bytes().begin() + 20 * 512));
  // VERIFY with byte compare: equal data is good, other data a miscompare.
  auto v = cdb10(opcode::kVerify10, 20, 1);
  // Bit 0x02 of byte 1 asks VERIFY to compare the output data byte by byte against the block.
  v[1] = 0x02;
  EXPECT_EQ(rig.run(v, one).status, 0x00);
  // The data holds 1024 bytes, different from block 20's contents, so the compare fails.
  EXPECT_EQ(rig.run(v, data).status, 0x02);
  EXPECT_EQ(rig.sense(), kSenseMiscompare);
}

struct SenseCase {
  const char* name;
  std::vector<std::uint8_t> cdb;
  std::vector<std::uint8_t> out;
  bool read_only;
  Sense expected;
};

TEST(Target, DiskErrorsGiveCheckConditionWithSense) {
  // 63 + 2 blocks runs past block 64, and LBA 64 or 100 starts beyond it. Page 0x1C is one the
  // disk does not keep.
  const std::vector<SenseCase> cases = {
      {"read past the end", cdb10(opcode::kRead10, 63, 2), {}, false, kSenseLbaOutOfRange},
      {"read6 past the end", cdb6(opcode::kRead6, 64, 1), {}, false, kSenseLbaOutOfRange},
      {"write past the end", cdb10(opcode::kWrite10, 64, 1), {}, false, kSenseLbaOutOfRange},
      {"verify past the end", cdb10(opcode::kVerify10, 100, 1), {}, false, kSenseLbaOutOfRange},
      {"write to read-only image", cdb10(opcode::kWrite10, 0, 1), std::vector<std::uint8_t>(512), true, kSenseWriteProtected},
      {"unknown opcode", cdb10(0xC7, 0, 0), {}, false, kSenseInvalidOpcode},
      {"mode sense unknown page", {opcode::kModeSense6, 0, 0x1C, 0, 64, 0}, {}, false, kSenseInvalidField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({}, 64, c.read_only);
    rig.clear_ua();
    // A copy of the image taken before the command shows that no failing command changed a byte of
    // it.
    auto before = rig.image.bytes();
    Outcome o = rig.run(c.cdb, c.out);
    EXPECT_EQ(o.status, 0x02);
    EXPECT_TRUE(o.data_in.empty());
    EXPECT_EQ(o.data_out_taken, 0u);
    EXPECT_EQ(rig.sense(), c.expected);
    EXPECT_EQ(rig.image.bytes(), before);
  }
}

TEST(Target, ModeSenseShowsBlockDescriptorAndWriteProtect) {
  Rig rig({}, 64, true);
  rig.clear_ua();
  // Page code 0x3F asks for every page, and the allocation length is 255.
  Outcome o = rig.run({opcode::kModeSense6, 0, 0x3F, 0, 255, 0});
  ASSERT_EQ(o.status, 0x00);
  // Header, block descriptor, then the pages in order: read-write error
  // recovery (12 bytes), caching (12), control (8).
  ASSERT_EQ(o.data_in.size(), 4u + 8 + 12 + 12 + 8);
  // The pages start at 4 + 8 = 12, 12 + 12 = 24 and 24 + 12 = 36, each beginning with its page
  // code.
  EXPECT_EQ(o.data_in[12], 0x01);
  EXPECT_EQ(o.data_in[24], 0x08);
  EXPECT_EQ(o.data_in[36], 0x0A);
  // The mode data length leaves out its own byte.
  EXPECT_EQ(o.data_in[0], o.data_in.size() - 1);
  EXPECT_EQ(o.data_in[2], 0x80);  // write-protected
  EXPECT_EQ(o.data_in[3], 8);
  EXPECT_EQ(o.data_in[7], 64);                   // blocks
  EXPECT_EQ(o.data_in[10] << 8 | o.data_in[11], 512);
  // START STOP UNIT: a stopped disk is not ready.
  EXPECT_EQ(rig.run(cdb6(opcode::kStartStopUnit, 0, 0)).status, 0x00);
  EXPECT_EQ(rig.run(cdb10(opcode::kRead10, 0, 1)).status, 0x02);
  EXPECT_EQ(rig.sense(), kSenseNotReady);
  EXPECT_EQ(rig.run(cdb6(opcode::kStartStopUnit, 0, 1)).status, 0x00);
  EXPECT_EQ(rig.run(cdb10(opcode::kSynchronizeCache10, 0, 0)).status, 0x00);
}

TEST(Target, AbsentLunAndSelectionWithoutAtn) {
  Rig rig;
  Outcome inq = rig.run(cdb6(opcode::kInquiry, 0, 36), {}, 3);
  ASSERT_EQ(inq.status, 0x00);
  // 0x7F in byte 0 says no unit is present at this LUN, yet INQUIRY still returns status 0x00.
  EXPECT_EQ(inq.data_in.at(0), 0x7F);
  EXPECT_EQ(rig.run(cdb6(opcode::kTestUnitReady), {}, 3).status, 0x02);
  EXPECT_EQ(rig.sense(3), kSenseLunNotSupported);

  // Without ATN there is no IDENTIFY: the target goes straight to COMMAND
  // and takes the LUN from the CDB.
  Request r;
  r.target = kDiskId;
  r.atn = false;
  r.cdb = cdb6(opcode::kInquiry, 0, 36);
  // In a CDB, the LUN goes in the top three bits of byte 1.
  r.cdb[1] = 3 << 5;
  Outcome o = rig.init.run(r);
  EXPECT_EQ(o.status, 0x00);
  EXPECT_EQ(o.data_in.at(0), 0x7F);
  // The three earlier commands to LUN 3 each sent one IDENTIFY. This one, selected without ATN,
  // added none.
  EXPECT_EQ(rig.monitor.bytes_in(Phase::kMessageOut).size(), 3u);  // only the earlier IDENTIFYs
}

TEST(Target, SeveralLunsShareOneId) {
  Rig rig;
  MemoryImage second(pattern(8 * 512, 0x77));
  Disk other(second);
  rig.target.attach_lun(1, other);
  rig.clear_ua();
  // clear_ua() cleared only LUN 0, so LUN 1 still reports its own attention.
  EXPECT_EQ(rig.run(cdb10(opcode::kRead10, 0, 1), {}, 1).status, 0x02);  // its own unit attention
  EXPECT_EQ(rig.sense(1), kSensePowerOnReset);
  Outcome o = rig.run(cdb10(opcode::kReadCapacity10, 0, 0), {}, 1);
  // The 8-block second image has 7 as its last LBA.
  EXPECT_EQ(o.data_in[3], 7);
}

TEST(Target, NoAnswerToSelectionCostsVirtualTimeOnly) {
  TargetSettings s;
  s.faults.no_selection_answer = true;
  Rig rig(s);
  Nanos t0 = rig.clock.now();
  Outcome o = rig.run(cdb6(opcode::kTestUnitReady));
  EXPECT_FALSE(o.selected);
  // Virtual time passes for the full selection time-out plus the abort time, and no real time is
  // spent waiting.
  EXPECT_GE(rig.clock.now() - t0, timing::kSelectionTimeout + timing::kSelectionAbortTime);
  EXPECT_TRUE(rig.init.bus_free());
  // Without a target, nothing on the bus changed after the initiator let go.
  EXPECT_EQ(rig.clock.pending(), 0u);
}

TEST(Target, DisconnectsBeforeDataAndReselects) {
  TargetSettings s;
  s.disconnect = DisconnectPolicy::kBeforeData;
  s.seek_latency = 3 * kMillisecond;
  Rig rig(s);
  rig.clear_ua();
  Nanos t0 = rig.clock.now();
  Outcome o = rig.run(cdb10(opcode::kRead10, 5, 1));
  EXPECT_EQ(o.status, 0x00);
  EXPECT_EQ(o.disconnects, 1);
  EXPECT_EQ(o.reselections, 1);
  EXPECT_EQ(o.data_in, std::vector<std::uint8_t>(rig.image.bytes().begin() + 5 * 512, rig.image.bytes().begin() + 6 * 512));
  // The seek latency runs while the target is disconnected, so at least 3 ms of virtual time pass.
  EXPECT_GE(rig.clock.now() - t0, s.seek_latency);
  // DISCONNECT, then IDENTIFY (LUN 0) on reselection, then COMMAND COMPLETE.
  EXPECT_EQ(o.messages_in, (std::vector<std::uint8_t>{0x04, 0x80, 0x00}));
  EXPECT_EQ(rig.target.reselections(), 2u);  // REQUEST SENSE of clear_ua() has data too

  // Without the disconnect privilege the target holds the bus through the seek.
  Request r;
  r.target = kDiskId;
  // Without the disconnect privilege the same kBeforeData target keeps the connection. It reports
  // no disconnection but still returns the data.
  r.disc_priv = false;
  r.cdb = cdb10(opcode::kRead10, 5, 1);
  Outcome held = rig.init.run(r);
  EXPECT_EQ(held.disconnects, 0);
  EXPECT_EQ(held.status, 0x00);
  EXPECT_EQ(held.data_in.size(), 512u);
}

TEST(Target, DisconnectsEveryNBytesWithSaveDataPointers) {
  TargetSettings s;
  s.disconnect = DisconnectPolicy::kEveryN;
  s.disconnect_every = 512;
  s.restore_pointers_on_reselect = true;
  Rig rig(s);
  rig.clear_ua();
  auto data = pattern(1536, 0x42);
  Outcome w = rig.run(cdb10(opcode::kWrite10, 7, 3), data);
  EXPECT_EQ(w.status, 0x00);
  // 1536 bytes is three 512-byte blocks. The target disconnects after bytes 512 and 1024, but not
  // after the last block.
  EXPECT_EQ(w.disconnects, 2);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.image.bytes().begin() + 7 * 512));
  Outcome r = rig.run(cdb10(opcode::kRead10, 7, 3));
  EXPECT_EQ(r.data_in, data);
  // Each disconnection sends SAVE DATA POINTERS (0x02), DISCONNECT (0x04), IDENTIFY on reselection
  // (0x80), and RESTORE POINTERS (0x03) because of restore_pointers_on_reselect. COMMAND COMPLETE
  // (0x00) ends the list.
  EXPECT_EQ(r.messages_in, (std::vector<std::uint8_t>{0x02, 0x04, 0x80, 0x03, 0x02, 0x04, 0x80, 0x03, 0x00}));
}

TEST(Target, RestorePointersRepeatsTheTransfer) {
  TargetSettings s;
  s.restore_after_bytes = 300;
  Rig rig(s);
  rig.clear_ua();
  // clear_ua()'s REQUEST SENSE has moved DATA IN bytes already, so only the change from this count
  // is measured.
  std::size_t before = rig.monitor.bytes_in(Phase::kDataIn).size();
  Outcome r = rig.run(cdb10(opcode::kRead10, 1, 2));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.messages_in, (std::vector<std::uint8_t>{0x03, 0x00}));
  EXPECT_EQ(r.data_in, std::vector<std::uint8_t>(rig.image.bytes().begin() + 512, rig.image.bytes().begin() + 1536));
  // 300 bytes go out before the restore, then all 1024 bytes again: 1324.
  EXPECT_EQ(rig.monitor.bytes_in(Phase::kDataIn).size() - before, 1024u + 300);
}

struct SdtrCase {
  const char* name;
  SdtrAnswer answer;
  std::uint8_t factor, offset;  // target settings
  std::vector<std::uint8_t> reply;
  std::uint8_t agreed_offset;
};

TEST(Target, SdtrAnswers) {
  const std::vector<SdtrCase> cases = {
      {"accept within limits", SdtrAnswer::kAccept, 50, 8, {0x01, 0x03, 0x01, 50, 8}, 8},
      {"fixed answer", SdtrAnswer::kFixed, 12, 15, {0x01, 0x03, 0x01, 12, 15}, 15},
      {"asynchronous", SdtrAnswer::kAsync, 25, 8, {0x01, 0x03, 0x01, 25, 0}, 0},
      {"message reject", SdtrAnswer::kReject, 25, 8, {0x07}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetSettings s;
    s.sdtr = c.answer;
    s.sdtr_factor = c.factor;
    s.sdtr_offset = c.offset;
    Rig rig(s);
    Request r;
    r.target = kDiskId;
    r.cdb = cdb6(opcode::kTestUnitReady);
    r.sdtr = {{25, 16}};
    Outcome o = rig.init.run(r);
    EXPECT_TRUE(o.completed);
    ASSERT_GE(o.messages_in.size(), c.reply.size());
    EXPECT_EQ(std::vector<std::uint8_t>(o.messages_in.begin(), o.messages_in.begin() + c.reply.size()), c.reply);
    EXPECT_EQ(rig.target.sync_offset(), c.agreed_offset);
    // The target and the monitor, which tracks the negotiation from the bus alone, must agree on
    // the offset.
    EXPECT_EQ(rig.monitor.sync_offset(kDiskId), c.agreed_offset);
  }
}

// The handshake timing of the last DATA IN phase: the spacing of REQ edges and
// the most REQs outstanding ahead of the ACKs.
struct Timing {
  Nanos min_req_interval;
  unsigned max_outstanding;
};
Timing data_in_timing(const BusMonitor& m) {
  // The interval starts at the largest Nanos value, so the first real interval always replaces it
  // through std::min.
  Timing t{~Nanos{0}, 0};
  Drive prev{};
  unsigned reqs = 0, acks = 0;
  Nanos last_req = 0;
  for (const BusChange& c : m.changes()) {
    bool data_in = (c.state.lines & kBSY) && phase_of(c.state.lines) == Phase::kDataIn && !(c.state.lines & kSEL);
    // Any change outside DATA IN clears the counts, so the next REQ edge inside DATA IN starts a
    // new phase.
    if (!data_in) reqs = acks = 0;
    if (data_in && (c.state.lines & kREQ) && !(prev.lines & kREQ)) {
      if (reqs == 0) t = Timing{~Nanos{0}, 0};  // the last DATA IN phase counts
      if (reqs > 0) t.min_req_interval = std::min(t.min_req_interval, c.time - last_req);
      last_req = c.time;
      ++reqs;
    }
    if (data_in && (c.state.lines & kACK) && !(prev.lines & kACK)) ++acks;
    // REQs minus ACKs after each change gives the number of bytes the target has offered that the
    // initiator has not yet acknowledged.
    t.max_outstanding = std::max(t.max_outstanding, reqs - acks);
    prev = c.state;
  }
  return t;
}

TEST(Target, SdtrChangesTheHandshakeTiming) {
  auto read_with = [](std::optional<std::pair<std::uint8_t, std::uint8_t>> offer) {
    TargetSettings s;
    s.sdtr_offset = 8;
    Rig rig(s);
    rig.clear_ua();
    Request r;
    r.target = kDiskId;
    r.sdtr = offer;
    // ACK pulses of 400 ns against a 200 ns REQ period let REQs pile up until the offset stops
    // them.
    r.sync_ack_width = 400;  // the initiator ACKs slower than the target REQs
    r.cdb = cdb10(opcode::kRead10, 2, 1);
    Outcome o = rig.init.run(r);
    EXPECT_EQ(o.data_in, std::vector<std::uint8_t>(rig.image.bytes().begin() + 1024, rig.image.bytes().begin() + 1536));
    return data_in_timing(rig.monitor);
  };
  // The first run offers no SDTR, so the transfer stays asynchronous.
  Timing async = read_with(std::nullopt);
  Timing sync = read_with(std::pair<std::uint8_t, std::uint8_t>{50, 8});  // 200 ns
  // Interlocked: each REQ waits for the ACK before it. Synchronous: REQ
  // pulses at the agreed 200 ns period, running up to the offset ahead.
  EXPECT_EQ(async.max_outstanding, 1u);
  // REQs running ahead of the slow ACKs reach the agreed offset of 8. Under SCSI's factor × 4 ns
  // rule, factor 50 gives the 200 ns spacing.
  EXPECT_EQ(sync.max_outstanding, 8u);
  EXPECT_EQ(sync.min_req_interval, 200u);
}

TEST(Target, SynchronousWriteReachesTheImage) {
  Rig rig;
  rig.clear_ua();
  Request r;
  r.target = kDiskId;
  r.sdtr = {{25, 8}};
  r.cdb = cdb10(opcode::kWrite10, 4, 2);
  r.data_out = pattern(1024, 0x99);
  Outcome o = rig.init.run(r);
  EXPECT_EQ(o.status, 0x00);
  // The agreed offset is 8, so the WRITE's 1024 bytes move synchronously.
  EXPECT_EQ(rig.target.sync_offset(), 8);
  EXPECT_TRUE(std::equal(r.data_out.begin(), r.data_out.end(), rig.image.bytes().begin() + 4 * 512));
}

TEST(Target, BusResetEndsTheCommandAndRaisesUnitAttention) {
  TargetSettings s;
  s.disconnect = DisconnectPolicy::kBeforeData;
  Rig rig(s);
  rig.clear_ua();
  // Start a read; the target disconnects for its seek. Reset the bus then.
  Request r;
  r.target = kDiskId;
  r.cdb = cdb10(opcode::kRead10, 0, 1);
  // The run returns once the target disconnects, leaving the command held by the target.
  r.stop_at_disconnect = true;
  EXPECT_EQ(rig.init.run(r).disconnects, 1);
  EXPECT_EQ(rig.target.disconnected_commands(), 1u);
  EXPECT_FALSE(rig.target.connected());
  rig.init.reset_bus();
  // The bus reset drops the disconnected command, so no reselection can come for it.
  EXPECT_EQ(rig.target.disconnected_commands(), 0u);
  // Nothing reselects afterwards.
  rig.init.wait(10 * kMillisecond);
  EXPECT_TRUE(rig.init.bus_free());
  EXPECT_EQ(rig.run(cdb6(opcode::kTestUnitReady)).status, 0x02);
  EXPECT_EQ(rig.sense(), kSensePowerOnReset);
}

TEST(Target, CdRomReadsAndReportsItsToc) {
  Clock clock;
  ScsiBus bus(clock);
  BusMonitor monitor(bus);
  TestInitiator init(bus);
  // 20 sectors of 2048 bytes on a read-only image.
  MemoryImage iso(pattern(20 * 2048, 0x21), true);
  CdRom cd(iso);
  Target t(bus, 4);
  t.attach_lun(0, cd);
  cd.clear_unit_attention();
  auto run = [&](std::vector<std::uint8_t> cdb) {
    Request r;
    r.target = 4;
    r.cdb = std::move(cdb);
    return init.run(r);
  };
  Outcome inq = run(cdb6(opcode::kInquiry, 0, 36));
  // Peripheral device type 5 is a CD-ROM, and bit 0x80 of byte 1 marks the medium as removable.
  EXPECT_EQ(inq.data_in.at(0), 0x05);
  EXPECT_EQ(inq.data_in.at(1), 0x80);
  // The last LBA is 19, and the block length is 0x800, that is 2048.
  EXPECT_EQ(run(cdb10(opcode::kReadCapacity10, 0, 0)).data_in, (std::vector<std::uint8_t>{0, 0, 0, 19, 0, 0, 8, 0}));
  Outcome rd = run(cdb10(opcode::kRead10, 19, 1));
  EXPECT_EQ(rd.data_in, std::vector<std::uint8_t>(iso.bytes().end() - 2048, iso.bytes().end()));
  // LBA 20 is one past the last sector.
  EXPECT_EQ(run(cdb10(opcode::kRead10, 20, 1)).status, 0x02);
  EXPECT_EQ(run(cdb10(opcode::kWrite10, 0, 1)).status, 0x02);  // not a CD-ROM command

  auto toc = cdb10(opcode::kReadToc, 0, 100);
  toc[1] = 0x02;  // MSF
  Outcome t0 = run(toc);
  // A 4-byte header plus two 8-byte descriptors, one for track 1 and one for the lead-out, makes
  // 20 bytes. Byte 1 holds 18, the length without its own two bytes.
  ASSERT_EQ(t0.data_in.size(), 20u);
  EXPECT_EQ(t0.data_in[1], 18);
  EXPECT_EQ(t0.data_in[6], 1);     // track 1
  EXPECT_EQ(t0.data_in[10], 2);    // starts at 00:02:00
  EXPECT_EQ(t0.data_in[14], 0xAA); // lead-out
  EXPECT_EQ(t0.data_in[17], 0);
  EXPECT_EQ(t0.data_in[18], 2);
  EXPECT_EQ(t0.data_in[19], 20);   // 20 + 150 frames = 00:02:20
  EXPECT_TRUE(monitor.unexpected_breaches().empty()) << monitor.report();
}

}  // namespace

namespace {

// SCSI-2: a reply to a message is announced with ATN before the ACK of that
// message's last byte. The target looks at ATN there: a MESSAGE REJECT
// announced only after the ACK of its SDTR answer finds the answer already
// in force, and the monitor reports the late announcement.
TEST(Target, TakesItsMessageAsAcceptedWithoutAtnAtTheLastAck) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "ATN after the ACK" : "ATN before the ACK");
    Rig rig;
    auto& in = rig.init;
    ASSERT_TRUE(in.select(kDiskId, true));
    // IDENTIFY (0x80), then the five-byte extended SDTR message: factor 25, offset 8.
    const std::vector<std::uint8_t> out{0x80, 0x01, 0x03, 0x01, 25, 8};
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(in.wait_req(kMillisecond), Phase::kMessageOut);
      // The second argument is true only on the last of the six bytes.
      in.send_byte(out[i], i + 1 == out.size());
    }
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(in.wait_req(kMillisecond), Phase::kMessageIn);
      // In the early case the flag is set on the fifth and last SDTR reply byte. In the late case
      // every byte is received without it.
      in.recv_byte(!late && i == 4);
    }
    // ATN is raised only after the last ACK. The initiator's other lines are kept through mine().
    if (late) in.set_lines(static_cast<std::uint16_t>(in.mine() | kATN));
    ASSERT_EQ(in.wait_req(kMillisecond), Phase::kMessageOut);
    in.send_byte(0x07, true);

    // The command goes on; by its first byte the rejection has been taken.
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(in.wait_req(kMillisecond), Phase::kCommand);
      if (i == 0) {
        // A reject announced in time leaves the offset at 0. When the announcement comes late, the
        // target's answer of offset 8 is already in force.
        EXPECT_EQ(rig.target.sync_offset(), late ? 8 : 0);
        EXPECT_EQ(rig.monitor.sync_offset(kDiskId), late ? 8 : 0);
        EXPECT_EQ(rig.monitor.count_breaches("MESSAGE REJECT without ATN at the ACK"), late ? 1u : 0u);
        // Marking the breach as expected keeps it out of Rig's destructor check of unexpected
        // breaches.
        rig.monitor.expect_breach("MESSAGE REJECT without ATN at the ACK");
      }
      // Six zero bytes make a TEST UNIT READY CDB.
      in.send_byte(0x00);
    }
    ASSERT_EQ(in.wait_req(kMillisecond), Phase::kStatus);
    in.recv_byte();
    ASSERT_EQ(in.wait_req(kMillisecond), Phase::kMessageIn);
    EXPECT_EQ(in.recv_byte(), 0x00);
  }
}

}  // namespace

namespace {

// The LBA fills bytes 2-9 and the length bytes 10-13, most significant byte first. For example,
// LBA 2^32 + 100 gives 00 00 00 01 00 00 00 64.
std::vector<std::uint8_t> cdb16(std::uint8_t op, std::uint64_t lba, std::uint32_t len) {
  std::vector<std::uint8_t> c(16, 0);
  c[0] = op;
  for (int i = 0; i < 8; ++i) c[2 + i] = static_cast<std::uint8_t>(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return c;
}

// A disk past 2 TiB on a sparse image: nothing is taken up front.
struct BigRig {
  // 2^32 blocks × 512 bytes is 2 TiB, and 2048 blocks × 512 bytes adds 1 MiB.
  static constexpr std::uint64_t kBlocks = (std::uint64_t{1} << 32) + 2048;  // 2 TiB + 1 MiB
  BigRig() : image(kBlocks * 512), disk(image), target(bus, kDiskId) {
    target.attach_lun(0, disk);
    // The TEST UNIT READY takes the power-on attention, so the later commands in the test run with
    // status 0x00.
    run(cdb6(opcode::kTestUnitReady));
  }
  ~BigRig() { EXPECT_TRUE(monitor.unexpected_breaches().empty()) << monitor.report(); }
  Outcome run(std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> out = {}) {
    Request r;
    r.target = kDiskId;
    r.cdb = std::move(cdb);
    r.data_out = std::move(out);
    return init.run(r);
  }
  Clock clock;
  ScsiBus bus{clock};
  BusMonitor monitor{bus};
  TestInitiator init{bus};
  SparseMemoryImage image;
  Disk disk;
  Target target;
};

}  // namespace

TEST(Target, DiskPast2TiBAnswersReadCapacity16AndSixteenByteTransfers) {
  BigRig rig;
  // READ CAPACITY(10) cannot hold the last LBA: FFFFFFFFh says "ask (16)".
  EXPECT_EQ(rig.run(cdb10(opcode::kReadCapacity10, 0, 0)).data_in,
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
  std::vector<std::uint8_t> rc16(16, 0);
  // Service action 0x10 selects READ CAPACITY(16), and byte 13 sets an allocation length of 32.
  rc16[0] = opcode::kServiceActionIn16;
  rc16[1] = 0x10;
  rc16[13] = 32;
  Outcome cap = rig.run(rc16);
  ASSERT_EQ(cap.data_in.size(), 32u);
  // The last LBA is 0x1_000007FF = 2^32 + 2047, which is kBlocks - 1, and the block length is 512.
  EXPECT_EQ(std::vector<std::uint8_t>(cap.data_in.begin(), cap.data_in.begin() + 12),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}));

  const std::uint64_t far = (std::uint64_t{1} << 32) + 100;  // beyond any 32-bit LBA
  auto data = pattern(2 * 512, 0x42);
  EXPECT_EQ(rig.run(cdb16(opcode::kWrite16, far, 2), data).status, 0x00);
  Outcome back = rig.run(cdb16(opcode::kRead16, far, 2));
  EXPECT_EQ(back.status, 0x00);
  EXPECT_EQ(back.data_in, data);
  // Both written blocks fit in a single page, and that page is the only memory the 2 TiB image
  // holds.
  EXPECT_EQ(rig.image.allocated_bytes(), SparseMemoryImage::kPageBytes);

  struct Bad {
    const char* name;
    std::vector<std::uint8_t> cdb;
    Sense sense;
  };
  std::vector<std::uint8_t> other_action = rc16;
  other_action[1] = 0x11;
  // kBlocks - 1 + 2 runs one block past the end. An LBA near 2^64 plus 4 blocks would wrap, yet it
  // is still refused as out of range. 0x10000 blocks is more than one transfer moves. Service
  // action 0x11 is not one the disk answers.
  const Bad bad[] = {
      {"read past the end", cdb16(opcode::kRead16, BigRig::kBlocks - 1, 2), kSenseLbaOutOfRange},
      {"LBA near 2^64 does not wrap", cdb16(opcode::kRead16, ~std::uint64_t{0} - 1, 4), kSenseLbaOutOfRange},
      {"more blocks than one transfer moves", cdb16(opcode::kRead16, 0, 0x10000), kSenseInvalidField},
      {"another service action", other_action, kSenseInvalidField},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Outcome o = rig.run(b.cdb);
    EXPECT_EQ(o.status, 0x02);
    EXPECT_TRUE(o.data_in.empty());
    Outcome s = rig.run(cdb6(opcode::kRequestSense, 0, 18));
    EXPECT_EQ((Sense{static_cast<std::uint8_t>(s.data_in.at(2) & 0x0F), s.data_in.at(12), s.data_in.at(13)}), b.sense);
  }
}

TEST(Target, SparseImageTakesMemoryOnlyWhereWritten) {
  SparseMemoryImage image(std::uint64_t{1} << 40);  // 1 TiB
  std::vector<std::uint8_t> zeros(3 * SparseMemoryImage::kPageBytes, 0);
  // Zeros written to pages never touched allocate nothing, even across three pages' worth of
  // bytes.
  image.write(12345, zeros);  // zeros to untouched pages stay untouched
  EXPECT_EQ(image.allocated_bytes(), 0u);
  // A write that straddles two pages takes both; everything else reads zero.
  const std::uint64_t at = 7 * SparseMemoryImage::kPageBytes - 3;
  std::vector<std::uint8_t> six{1, 2, 3, 4, 5, 6};
  image.write(at, six);
  EXPECT_EQ(image.allocated_bytes(), 2 * SparseMemoryImage::kPageBytes);
  std::vector<std::uint8_t> back(10);
  // Reading from two bytes earlier, ten bytes in all, gives two zeros, the six bytes, and then two
  // more zeros.
  image.read(at - 2, back);
  EXPECT_EQ(back, (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4, 5, 6, 0, 0}));
  // Six bytes written two bytes before the end would run past it.
  EXPECT_THROW(image.write(image.size() - 2, six), ImageError);
  SparseMemoryImage ro(4096, true);
  EXPECT_THROW(ro.write(0, six), ImageError);
}

TEST(Target, VpdPagesAndModeSenseTen) {
  Rig rig;
  rig.disk.set_serial("SN0042");
  rig.clear_ua();
  // Bit 0x01 of byte 1 is EVPD, and byte 2 names the page.
  auto vpd = [&](std::uint8_t page) { return rig.run({opcode::kInquiry, 0x01, page, 0, 255, 0}); };
  // Page 00 lists the supported pages: 3 of them, namely 00, 80 and 83.
  EXPECT_EQ(vpd(0x00).data_in, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 3, 0x00, 0x80, 0x83}));
  EXPECT_EQ(vpd(0x80).data_in, (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 6, 'S', 'N', '0', '0', '4', '2'}));
  Outcome id = vpd(0x83);
  // The 4-byte page header, the 4-byte descriptor header, then the identifier: an 8-byte vendor
  // field, a 16-byte product field and the 6-byte serial. The identifier's 30 bytes are 8 + 16 +
  // 6.
  ASSERT_EQ(id.data_in.size(), 4u + 4 + 8 + 16 + 6);
  EXPECT_EQ(std::vector<std::uint8_t>(id.data_in.begin() + 4, id.data_in.begin() + 8),
            (std::vector<std::uint8_t>{0x02, 0x01, 0x00, 30}));  // ASCII, LU, T10 vendor ID
  EXPECT_EQ(std::string(id.data_in.begin() + 8, id.data_in.end()), "CARDSCSISIM DISK        SN0042");
  // A page not kept, a page code without EVPD, and CmdDt: INVALID FIELD IN CDB.
  for (std::vector<std::uint8_t> cdb : {std::vector<std::uint8_t>{opcode::kInquiry, 0x01, 0x99, 0, 255, 0},
                                        std::vector<std::uint8_t>{opcode::kInquiry, 0x00, 0x80, 0, 255, 0},
                                        std::vector<std::uint8_t>{opcode::kInquiry, 0x02, 0x00, 0, 255, 0}}) {
    EXPECT_EQ(rig.run(cdb).status, 0x02);
    EXPECT_EQ(rig.sense(), kSenseInvalidField);
  }

  // MODE SENSE(10): an eight-byte header; page 08h alone; changeable values
  // are all zero; saved values are not kept.
  Outcome ms = rig.run({opcode::kModeSense10, 0, 0x08, 0, 0, 0, 0, 0, 255, 0});
  ASSERT_EQ(ms.status, 0x00);
  ASSERT_EQ(ms.data_in.size(), 8u + 8 + 12);
  // The mode data length of 26 leaves out its own two bytes. Byte 7 is the block descriptor
  // length, 8, and page 08h follows at offset 8 + 8 = 16.
  EXPECT_EQ(ms.data_in[1], 8 + 8 + 12 - 2);
  EXPECT_EQ(ms.data_in[7], 8);
  EXPECT_EQ(ms.data_in[16], 0x08);
  // Bit 0x08 of byte 1 is DBD, so no block descriptor is sent. The reply is the 8-byte header plus
  // the 8-byte page 0Ah, so its length field is 16 - 2 = 14.
  Outcome dbd = rig.run({opcode::kModeSense10, 0x08, 0x0A, 0, 0, 0, 0, 0, 255, 0});
  EXPECT_EQ(dbd.data_in, (std::vector<std::uint8_t>{0, 14, 0, 0, 0, 0, 0, 0, 0x0A, 0x06, 0, 0, 0, 0, 0, 0}));
  // 0xC8 sets the two page-control bits to 11, which asks for saved values of page 08h. ASC 0x39
  // answers that they are not kept.
  EXPECT_EQ(rig.run({opcode::kModeSense10, 0, 0xC8, 0, 0, 0, 0, 0, 255, 0}).status, 0x02);
  EXPECT_EQ(rig.sense(), (Sense{sense_key::kIllegalRequest, 0x39, 0x00}));
}

TEST(Target, CdromModePages) {
  Clock clock;
  ScsiBus bus{clock};
  BusMonitor monitor{bus};
  TestInitiator init{bus};
  MemoryImage image(64 * 2048, true);
  CdRom cd(image);
  Target target(bus, kDiskId);
  target.attach_lun(0, cd);
  auto run = [&](std::vector<std::uint8_t> cdb) {
    Request r;
    r.target = kDiskId;
    r.cdb = std::move(cdb);
    return init.run(r);
  };
  run(cdb6(opcode::kTestUnitReady));
  Outcome o = run({opcode::kModeSense6, 0, 0x3F, 0, 255, 0});
  ASSERT_EQ(o.status, 0x00);
  // Header (medium type 01h), block descriptor of 2048-byte blocks, read
  // error recovery, CD-ROM parameters.
  EXPECT_EQ(o.data_in, (std::vector<std::uint8_t>{27, 0x01, 0, 8, 0, 0, 0, 64, 0, 0, 0x08, 0, 0x01, 6, 0, 0, 0, 0,
                                                  0, 0, 0x0D, 6, 0, 0, 0, 60, 0, 75}));
  EXPECT_TRUE(monitor.unexpected_breaches().empty()) << monitor.report();
}
