// Requests through the port-driver stand-in on the simulated machine:
// several targets and LUNs, concurrent disconnections, abort and reset,
// the card check, the start-up scan, the options as they show on the bus,
// recovery from a target that holds the bus, and a soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "adapter/sim_adapter.h"
#include "support/driver_under_test.h"
#include "state/records.h"

namespace {

using host::Direction;
using sim::Phase;

constexpr std::uint8_t kTestUnitReady = 0x00, kInquiry = 0x12, kReadCapacity = 0x25, kRead10 = 0x28,
                       kWrite10 = 0x2A, kReadToc = 0x43;

std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
          0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The targets a selection addressed (the data lines while the initiator
// holds SEL with BSY released and I/O clear), in order.
std::vector<int> selections(const sim::BusMonitor& monitor) {
  std::vector<int> out;
  bool in_selection = false;
  for (const auto& c : monitor.changes()) {
    const auto l = c.state.lines;
    bool sel = (l & sim::kSEL) && !(l & sim::kBSY) && !(l & sim::kIO) && (c.state.data & 0x80);
    if (sel && !in_selection) {
      // The adapter's own ID (7) is probed too; its selection shows our bit alone.
      std::uint8_t others = c.state.data & 0x7F;
      int id = 7;
      if (others) {
        id = 0;
        while (!(others & (1u << id))) ++id;
      }
      out.push_back(id);
      in_selection = true;
      continue;
    }
    if (!sel) in_selection = false;
  }
  return out;
}

struct Flow : ::testing::Test {
  std::unique_ptr<host::SimAdapter> a;
  bool check_breaches = true;

  sim::Machine& m() { return a->machine(); }
  host::PortDriver& port() { return a->port(); }
  // Members of the driver's device extension, read where the driver keeps them.
  std::uint8_t unit_byte(host::Miniport::ExtField table, int t, int l) {
    return support::unit_table_byte(port(), table, t, l);
  }
  std::uint64_t ext_value(host::Miniport::ExtField field, std::size_t size) {
    return support::ext_value(port(), field, size);
  }

  void make(std::string args = "/RESET=00", bool logs = true) {
    host::SimAdapterSettings s;
    s.driver_args = std::move(args);
    s.driver_image = support::driver_image_under_test();
    // The monitor checks every change either way; the logs of changes and
    // bytes are only kept where a test reads them.
    s.machine.record_bus_changes = logs;
    s.machine.record_bus_bytes = logs;
    a = std::make_unique<host::SimAdapter>(s);
  }
  sim::MemoryImage& disk(int id, unsigned lun = 0, std::size_t bytes = 1 << 20, sim::TargetSettings ts = {}) {
    auto& img = m().memory_image(bytes);
    m().add_disk(id, lun, img, ts);
    return img;
  }
  void start() { ASSERT_TRUE(a->start()) << "find " << a->find_result(); }

  host::CommandResult run(int t, int l, std::vector<std::uint8_t> cdb, void* buf = nullptr, ULONG n = 0,
                          Direction d = Direction::kNone, ULONG timeout_s = 10) {
    return port().execute(static_cast<UCHAR>(t), static_cast<UCHAR>(l), cdb, buf, n, d, timeout_s);
  }
  std::vector<std::uint8_t> msg_out_since(std::size_t from) {
    std::vector<std::uint8_t> out;
    const auto& bytes = m().monitor().bytes();
    for (std::size_t i = from; i < bytes.size(); ++i)
      if (bytes[i].phase == Phase::kMessageOut) out.push_back(bytes[i].value);
    return out;
  }

  void TearDown() override {
    if (a && check_breaches) {
      auto b = a->breaches();
      EXPECT_TRUE(b.empty()) << ::testing::PrintToString(b);
    }
  }
};

TEST_F(Flow, CommandsOnSeveralTargetsAndLuns) {
  make();
  auto& d0 = disk(0, 0, 1 << 20);
  disk(0, 1, 512 * 1024);
  auto& d5 = disk(5, 0, 2 << 20);
  auto iso = pattern(64 * 2048, 3);
  auto& cd_img = m().memory_image(iso.size(), true);
  std::copy(iso.begin(), iso.end(), cd_img.bytes().begin());
  m().add_cdrom(3, 0, cd_img);
  start();

  // The first command after power-on meets the unit attention, and the
  // sense comes back through the stand-in. With the retries of a class
  // driver the caller then sees success; one attempt shows the sense.
  SCSI_REQUEST_BLOCK srb{};
  std::uint8_t sense[18] = {};
  srb.Length = sizeof srb;
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.TargetId = 5;
  srb.CdbLength = 6;
  srb.TimeOutValue = 5;
  srb.SenseInfoBuffer = sense;
  srb.SenseInfoBufferLength = sizeof sense;
  port().submit(&srb);
  ASSERT_TRUE(port().run_until_idle());
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(srb.ScsiStatus, 0x02);
  EXPECT_EQ(sense[2] & 0x0F, 0x06);
  EXPECT_EQ(sense[12], 0x29);

  struct Unit {
    int t, l;
    std::uint32_t blocks;
  };
  for (const Unit& u : {Unit{0, 0, 2048}, Unit{0, 1, 1024}, Unit{5, 0, 4096}}) {
    EXPECT_EQ(run(u.t, u.l, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    std::uint8_t inq[36] = {};
    auto r = run(u.t, u.l, {kInquiry, 0, 0, 0, 36, 0}, inq, 36, Direction::kIn);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(inq[0], 0x00);  // direct-access device, connected
    std::uint8_t cap[8] = {};
    r = run(u.t, u.l, {kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap, 8, Direction::kIn);
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ((std::uint32_t(cap[0]) << 24 | cap[1] << 16 | cap[2] << 8 | cap[3]) + 1, u.blocks);
  }
  // Data on two disks, verified against the images.
  auto data = pattern(8192, 9);
  ASSERT_EQ(run(5, 0, rw10(kWrite10, 7, 16), data.data(), 8192, Direction::kOut).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), d5.bytes().begin() + 7 * 512));
  std::copy(data.begin(), data.end(), d0.bytes().begin() + 512);
  std::vector<std::uint8_t> back(8192);
  ASSERT_EQ(run(0, 0, rw10(kRead10, 1, 16), back.data(), 8192, Direction::kIn).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(back, data);

  // The CD-ROM: READ and READ TOC.
  std::vector<std::uint8_t> sector(4096);
  ASSERT_EQ(run(3, 0, rw10(kRead10, 10, 2), sector.data(), 4096, Direction::kIn).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), iso.begin() + 10 * 2048));
  std::uint8_t toc[12] = {};
  auto r = run(3, 0, {kReadToc, 0, 0, 0, 0, 0, 0, 0, 12, 0}, toc, 12, Direction::kIn);
  EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(toc[2], 1);  // first track
}

TEST_F(Flow, TwoDisconnectedTargetsReselectInEitherOrder) {
  for (bool first_slow : {true, false}) {
    make();
    sim::TargetSettings slow, fast;
    slow.disconnect = fast.disconnect = sim::DisconnectPolicy::kBeforeData;
    slow.seek_latency = 8 * sim::kMillisecond;
    fast.seek_latency = 1 * sim::kMillisecond;
    auto& d1 = disk(1, 0, 1 << 20, first_slow ? slow : fast);
    auto& d2 = disk(2, 0, 1 << 20, first_slow ? fast : slow);
    start();
    run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
    run(2, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
    auto p1 = pattern(16384, 1), p2 = pattern(16384, 2);
    std::copy(p1.begin(), p1.end(), d1.bytes().begin());
    std::copy(p2.begin(), p2.end(), d2.bytes().begin());

    std::vector<std::uint8_t> b1(16384), b2(16384);
    std::vector<PSCSI_REQUEST_BLOCK> order;
    port().on_handed_back = [&](PSCSI_REQUEST_BLOCK s) { order.push_back(s); };
    SCSI_REQUEST_BLOCK r1{}, r2{};
    for (auto [srb, t, buf] : {std::tuple{&r1, 1, &b1}, std::tuple{&r2, 2, &b2}}) {
      srb->Length = sizeof *srb;
      srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
      srb->TargetId = static_cast<UCHAR>(t);
      srb->CdbLength = 10;
      auto cdb = rw10(kRead10, 0, 32);
      std::copy(cdb.begin(), cdb.end(), srb->Cdb);
      srb->SrbFlags = SRB_FLAGS_DATA_IN;
      srb->DataBuffer = buf->data();
      srb->DataTransferLength = 16384;
      srb->TimeOutValue = 5;
      port().submit(srb);
    }
    ASSERT_TRUE(port().run_until_idle());
    EXPECT_EQ(r1.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r2.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(b1, p1);
    EXPECT_EQ(b2, p2);
    ASSERT_EQ(order.size(), 2u);
    // The target with the shorter seek reselects first.
    EXPECT_EQ(order[0], first_slow ? &r2 : &r1);
    EXPECT_GE(m().target(1).reselections() + m().target(2).reselections(), 2u);
    port().on_handed_back = nullptr;
    TearDown();
    a.reset();
  }
}

TEST_F(Flow, AResetBusRequestCompletesEveryOutstandingRequest) {
  make();
  sim::TargetSettings ts;
  ts.disconnect = sim::DisconnectPolicy::kBeforeData;
  ts.seek_latency = 50 * sim::kMillisecond;
  disk(0, 0, 1 << 20, ts);
  disk(1, 0, 1 << 20, ts);
  start();
  run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0});

  std::vector<std::uint8_t> b0(4096), b1(4096);
  SCSI_REQUEST_BLOCK r0{}, r1{}, reset{};
  for (auto [srb, t, buf] : {std::tuple{&r0, 0, &b0}, std::tuple{&r1, 1, &b1}}) {
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->TargetId = static_cast<UCHAR>(t);
    srb->CdbLength = 10;
    auto cdb = rw10(kRead10, 0, 8);
    std::copy(cdb.begin(), cdb.end(), srb->Cdb);
    srb->SrbFlags = SRB_FLAGS_DATA_IN;
    srb->DataBuffer = buf->data();
    srb->DataTransferLength = 4096;
    srb->TimeOutValue = 5;
    port().submit(srb);
  }
  // Both disconnect for their seek; then the reset request comes.
  ASSERT_TRUE(port().run_until([&] {
    return m().target(0).disconnected_commands() + m().target(1).disconnected_commands() == 2;
  }));
  port().clear_records();
  reset.Length = sizeof reset;
  reset.Function = SRB_FUNCTION_RESET_BUS;
  reset.TimeOutValue = 5;
  port().submit(&reset);
  ASSERT_TRUE(port().run_until_idle());
  EXPECT_EQ(reset.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(r0.SrbStatus, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(r1.SrbStatus, SRB_STATUS_BUS_RESET);
  int next = 0;
  for (const auto& n : port().notifications()) next += n.type == NextRequest;
  EXPECT_EQ(next, 2);
  // The adapter works again afterwards.
  EXPECT_EQ(run(0, 0, rw10(kRead10, 0, 8), b0.data(), 4096, Direction::kIn).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(Flow, AnAbortOffersIdentifyAndAbortAndReportsFailure) {
  make();
  disk(0);
  start();
  run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  std::size_t from = m().monitor().bytes().size();
  SCSI_REQUEST_BLOCK abort{};
  abort.Length = sizeof abort;
  abort.Function = SRB_FUNCTION_ABORT_COMMAND;
  abort.TimeOutValue = 5;
  port().submit(&abort);
  ASSERT_TRUE(port().run_until_idle());
  EXPECT_EQ(abort.SrbStatus, SRB_STATUS_ABORT_FAILED);
  auto msgs = msg_out_since(from);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], 0xC0);
  EXPECT_EQ(msgs[1], 0x06);
  EXPECT_EQ(run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(Flow, ACardThatLostItsStateIsReinitializedAndEveryUnitNegotiatesAgain) {
  make();
  disk(0);
  start();
  run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  ASSERT_EQ(unit_byte(host::Miniport::ExtField::kSdtrSent, 0, 0), 1);
  // The scratch register reads 0x00, as after a power loss of the card.
  m().io().write(m().settings().chip_base + 7, 1, 0x00);
  std::size_t resets_before = 0;
  for (const auto& n : port().notifications()) resets_before += n.type == ResetDetected;
  std::size_t from = m().monitor().bytes().size();
  EXPECT_EQ(run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
  std::size_t resets_after = 0;
  for (const auto& n : port().notifications()) resets_after += n.type == ResetDetected;
  EXPECT_EQ(resets_after, resets_before + 1);
  // The bus was reset, so the unit attention comes first (and is retried);
  // every selection after the re-initialization offered SDTR again.
  auto msgs = msg_out_since(from);
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(msgs.begin() + 1, msgs.begin() + 6),
            (std::vector<std::uint8_t>{0x01, 0x03, 0x01, 0x19, 0x10}));
}

TEST_F(Flow, TheCheckScanProbesEveryUnitAndKeepsNothing) {
  make("/CHECK /NS2 /RESET=01");
  sim::TargetSettings ts;
  ts.sdtr = sim::SdtrAnswer::kFixed;
  ts.sdtr_factor = 12;
  ts.sdtr_offset = 15;
  disk(4, 0, 1 << 20, ts);
  start();
  // Every target but NS2 and the present one: eight LUNs each, plus the
  // eight LUNs of target 4, which answer.
  auto sel = selections(m().monitor());
  EXPECT_EQ(sel.size(), 56u);
  EXPECT_EQ(std::count(sel.begin(), sel.end(), 2), 0);
  EXPECT_EQ(std::count(sel.begin(), sel.end(), 4), 8);
  EXPECT_EQ(std::count(sel.begin(), sel.end(), 7), 8);  // its own ID is probed too
  // The answers were taken and dropped: defaults everywhere.
  EXPECT_EQ(ext_value(host::Miniport::ExtField::kScanMode, 1), 0u);
  for (int t = 0; t < 8; ++t)
    for (int l = 0; l < 8; ++l) {
      EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSdtrSent, t, l), 0);
      EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSyncPeriodRequest, t, l), 25);
      EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSyncOffsetRequest, t, l), 16);
      EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSyncPeriodAgreed, t, l), 0);
      EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSyncOffsetAgreed, t, l), 0);
      EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSyncRegister, t, l), 0);
    }
  EXPECT_EQ(ext_value(host::Miniport::ExtField::kActiveUnit, 0), 0u);
  // The scan's probes of target 4 carried IDENTIFY without disconnect
  // privilege and the scan's SDTR offer.
  auto all = m().monitor().bytes_in(Phase::kMessageOut);
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 6),
            (std::vector<std::uint8_t>{0x80, 0x01, 0x03, 0x01, 0x01, 0xFE}));
  // The first real command negotiates afresh with the default offer.
  std::size_t from = m().monitor().bytes().size();
  run(4, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  auto msgs = msg_out_since(from);
  ASSERT_GE(msgs.size(), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(msgs.begin(), msgs.begin() + 6),
            (std::vector<std::uint8_t>{0xC0, 0x01, 0x03, 0x01, 0x19, 0x10}));
}

// The scan goes target by target, and LUN by LUN within each; its IDENTIFY
// carries the LUN. A target that rejects the scan's SDTR goes on with the
// command; a target marked AS gets IDENTIFY alone.
TEST_F(Flow, TheScanProbesInOrderWithTheLunInIdentify) {
  make("/CHECK /AS5");
  sim::TargetSettings reject;
  reject.sdtr = sim::SdtrAnswer::kReject;
  disk(4, 0, 1 << 20, reject);
  disk(5);
  start();
  std::vector<int> order;
  for (int t = 0; t < 8; ++t) order.insert(order.end(), 8, t);
  EXPECT_EQ(selections(m().monitor()), order);
  std::vector<std::uint8_t> expected;
  for (std::uint8_t l = 0; l < 8; ++l) expected.insert(expected.end(), {std::uint8_t(0x80 | l), 0x01, 0x03, 0x01, 0x01, 0xFE});
  for (std::uint8_t l = 0; l < 8; ++l) expected.push_back(std::uint8_t(0x80 | l));
  EXPECT_EQ(m().monitor().bytes_in(Phase::kMessageOut), expected);
  const auto msg_in = m().monitor().bytes_in(Phase::kMessageIn);
  EXPECT_EQ(std::count(msg_in.begin(), msg_in.end(), 0x07), 8);  // the rejections
  EXPECT_EQ(m().target(4).commands_completed(), 8u);
  EXPECT_EQ(m().target(5).commands_completed(), 8u);
  EXPECT_EQ(m().target(4).sync_offset(), 0);
}

// Only the first request to a unit offers SDTR; a request with
// SRB_FLAGS_DISABLE_SYNCH_TRANSFER offers none and leaves the next one to.
TEST_F(Flow, SdtrIsOfferedOnceAndNotWithTheFlag) {
  make();
  auto& img = m().memory_image(1 << 20);
  auto& unit = m().add_disk(1, 0, img);
  start();
  unit.clear_unit_attention();

  SCSI_REQUEST_BLOCK srb{};
  srb.Length = sizeof srb;
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.TargetId = 1;
  srb.CdbLength = 6;
  srb.TimeOutValue = 5;
  srb.SrbFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
  std::size_t from = m().monitor().bytes().size();
  port().submit(&srb);
  ASSERT_TRUE(port().run_until_idle());
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(msg_out_since(from), std::vector<std::uint8_t>{0xC0});
  EXPECT_EQ(unit_byte(host::Miniport::ExtField::kSdtrSent, 1, 0), 0);

  from = m().monitor().bytes().size();
  EXPECT_EQ(run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(msg_out_since(from), (std::vector<std::uint8_t>{0xC0, 0x01, 0x03, 0x01, 0x19, 0x10}));
  from = m().monitor().bytes().size();
  EXPECT_EQ(run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(msg_out_since(from), std::vector<std::uint8_t>{0xC0});
}

TEST_F(Flow, AnEmptyBusScanMakesSixtyFourSelections) {
  make("/CHECK");
  start();
  EXPECT_EQ(selections(m().monitor()).size(), 64u);
}

TEST_F(Flow, OptionsShowOnTheBus) {
  // NS: no selection at all.
  {
    make("/RESET=00 /NS1");
    disk(1);
    start();
    std::size_t before = selections(m().monitor()).size();
    EXPECT_EQ(run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(selections(m().monitor()).size(), before);
    TearDown();
  }
  // AS: IDENTIFY alone; ND: IDENTIFY without disconnect privilege, and the
  // target does not disconnect although it would.
  {
    make("/RESET=00 /AS1 /ND1");
    sim::TargetSettings ts;
    ts.disconnect = sim::DisconnectPolicy::kBeforeData;
    disk(1, 0, 1 << 20, ts);
    start();
    std::size_t from = m().monitor().bytes().size();
    std::vector<std::uint8_t> buf(4096);
    run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(1, 0, rw10(kRead10, 0, 8), buf.data(), 4096, Direction::kIn).srb_status, SRB_STATUS_SUCCESS);
    auto msgs = msg_out_since(from);
    EXPECT_TRUE(std::all_of(msgs.begin(), msgs.end(), [](std::uint8_t b) { return b == 0x80; }))
        << ::testing::PrintToString(msgs);
    EXPECT_EQ(m().target(1).reselections(), 0u);
    TearDown();
  }
  // RESET=: without it a bus reset is followed by a 1.5 s settle stall;
  // with RESET=05 initialization returns at once and the first request
  // waits out what is left of the five seconds, one millisecond per unit.
  {
    make("");
    disk(0);
    start();
    EXPECT_GE(m().clock().now(), 1500 * sim::kMillisecond);
    TearDown();
    make("/RESET=05");
    disk(0);
    start();
    EXPECT_LT(m().clock().now(), 10 * sim::kMillisecond);
    run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
    EXPECT_GE(m().clock().now(), 4900 * sim::kMillisecond);
    EXPECT_EQ(ext_value(host::Miniport::ExtField::kResetDelayRemaining, 4), 0u);
    TearDown();
  }
  // CDELAY: the time between CDB bytes grows by the delay.
  {
    auto gaps = [&](const char* args) {
      make(args);
      disk(0);
      start();
      run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
      std::size_t from = m().monitor().bytes().size();
      run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
      std::vector<sim::Nanos> t;
      const auto& bytes = m().monitor().bytes();
      for (std::size_t i = from; i < bytes.size(); ++i)
        if (bytes[i].phase == Phase::kCommand) t.push_back(bytes[i].time);
      EXPECT_EQ(t.size(), 6u);
      TearDown();
      return t.back() - t.front();
    };
    sim::Nanos plain = gaps("/RESET=00");
    sim::Nanos delayed = gaps("/RESET=00 /CDELAY=0010");
    EXPECT_GE(delayed, plain + 5 * 160 * sim::kMicrosecond);
  }
}

TEST_F(Flow, TransferWidthOptionsPickTheFifoAccessWidths) {
  struct Case {
    const char* args;
    bool uses8, uses16, uses32;
  };
  for (const Case& c : {Case{"/RESET=00 /8bit", true, true, false}, Case{"/RESET=00 /16bit", false, true, false},
                        Case{"/RESET=00 /32bit", false, false, true}}) {
    make(c.args);
    auto& img = disk(0, 0, 1 << 20);
    start();
    run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
    auto data = pattern(4096, 5);
    std::map<unsigned, std::uint64_t> out_accesses, in_accesses;
    std::uint16_t fifo = m().settings().chip_base + 12;
    std::map<unsigned, std::uint64_t>* counts = &out_accesses;
    m().io().set_observer([&](const sim::IoAccess& acc) {
      if (acc.port == fifo) (*counts)[acc.width]++;
    });
    ASSERT_EQ(run(0, 0, rw10(kWrite10, 0, 8), data.data(), 4096, Direction::kOut).srb_status, SRB_STATUS_SUCCESS);
    counts = &in_accesses;
    std::vector<std::uint8_t> back(4096);
    ASSERT_EQ(run(0, 0, rw10(kRead10, 0, 8), back.data(), 4096, Direction::kIn).srb_status, SRB_STATUS_SUCCESS);
    m().io().set_observer(nullptr);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), img.bytes().begin()));
    // DATA OUT: 8-bit option writes single bytes only; 16 and 32 as named.
    EXPECT_EQ(out_accesses[1] > 0, c.uses8) << c.args;
    EXPECT_EQ(out_accesses[4] > 0, c.uses32) << c.args;
    EXPECT_EQ(out_accesses[2] > 0, c.uses16 && !c.uses8) << c.args;
    // DATA IN reads 16 bits for blocks that do not go 32 bits wide.
    EXPECT_EQ(in_accesses[4] > 0, c.uses32) << c.args;
    EXPECT_EQ(in_accesses[2] > 0, !c.uses32) << c.args;
    TearDown();
  }
}

TEST_F(Flow, ATargetThatHoldsTheBusTimesOutAndTheAdapterRecovers) {
  make();
  sim::TargetSettings bad;
  bad.faults.hold_bsy = true;
  disk(0, 0, 1 << 20, bad);
  auto& good = disk(1);
  start();
  run(1, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  // The connection is bound by the request's own time-out; a short one keeps
  // the driver's polling of the held bus short.
  auto r = run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0}, nullptr, 0, Direction::kNone, 2);
  EXPECT_EQ(r.srb_status, SRB_STATUS_TIMEOUT);
  // The stand-in reset the bus; the next requests succeed.
  m().target(0).settings().faults.hold_bsy = false;
  auto data = pattern(2048, 8);
  EXPECT_EQ(run(1, 0, rw10(kWrite10, 3, 4), data.data(), 2048, Direction::kOut).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), good.bytes().begin() + 3 * 512));
  EXPECT_EQ(run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
}

// Many random requests, several outstanding at once across four targets
// with different disconnect behaviour, every byte checked against a shadow
// of each image.
TEST_F(Flow, Soak) {
  make("/RESET=00", false);
  constexpr std::size_t kDiskBytes = 256 * 1024;
  sim::TargetSettings never, seek, every;
  seek.disconnect = sim::DisconnectPolicy::kBeforeData;
  seek.seek_latency = 300 * sim::kMicrosecond;
  every.disconnect = sim::DisconnectPolicy::kEveryN;
  every.disconnect_every = 1536;
  sim::TargetSettings async = seek;
  async.sdtr = sim::SdtrAnswer::kAsync;
  std::vector<sim::MemoryImage*> images = {&disk(0, 0, kDiskBytes, never), &disk(1, 0, kDiskBytes, seek),
                                           &disk(2, 0, kDiskBytes, every), &disk(4, 0, kDiskBytes, async)};
  const int ids[] = {0, 1, 2, 4};
  start();
  for (int id : ids) run(id, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  std::vector<std::vector<std::uint8_t>> shadow;
  for (auto* img : images) shadow.emplace_back(img->bytes().begin(), img->bytes().end());

  struct Req {
    SCSI_REQUEST_BLOCK srb{};
    std::vector<std::uint8_t> buf;
    int disk = 0;
    std::uint32_t lba = 0;
    bool write = false;
  };
  std::mt19937 rng(20261214);
  constexpr int kRequests = 2000;
  std::vector<std::unique_ptr<Req>> live;
  int done = 0, mismatches = 0, busy = 0;
  std::vector<PSCSI_REQUEST_BLOCK> retry;
  port().on_handed_back = [&](PSCSI_REQUEST_BLOCK s) {
    auto it = std::find_if(live.begin(), live.end(), [&](auto& r) { return &r->srb == s; });
    ASSERT_NE(it, live.end());
    Req& r = **it;
    // A request that meets a reselection in progress finds the bus busy;
    // like a class driver, the soak sends it again.
    if (SRB_STATUS(r.srb.SrbStatus) == SRB_STATUS_BUSY && r.srb.ScsiStatus == 0) {
      ++busy;
      r.srb.DataTransferLength = static_cast<ULONG>(r.buf.size());
      retry.push_back(&r.srb);
      return;
    }
    EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_SUCCESS)
        << "target " << int(r.srb.TargetId) << (r.write ? " write " : " read ") << r.buf.size() << " bytes at "
        << r.lba << ", scsi status " << int(r.srb.ScsiStatus) << ", at " << m().clock().now() << " ns, done " << done;
    EXPECT_EQ(r.srb.DataTransferLength, r.buf.size());
    auto& sh = shadow[r.disk];
    if (r.write)
      std::copy(r.buf.begin(), r.buf.end(), sh.begin() + r.lba * 512);
    else if (!std::equal(r.buf.begin(), r.buf.end(), sh.begin() + r.lba * 512))
      ++mismatches;
    ++done;
    live.erase(it);
  };
  for (int i = 0; i < kRequests; ++i) {
    // Up to four requests outstanding.
    port().run_until([&] {
      for (auto* s : retry) port().submit(s);
      retry.clear();
      return live.size() < 4;
    });
    auto r = std::make_unique<Req>();
    r->disk = static_cast<int>(rng() % 4);
    std::uint16_t blocks = static_cast<std::uint16_t>(1 + rng() % 16);
    r->lba = rng() % (kDiskBytes / 512 - blocks);
    r->write = rng() % 2;
    r->buf = r->write ? pattern(blocks * 512u, static_cast<unsigned>(i)) : std::vector<std::uint8_t>(blocks * 512u);
    auto cdb = rw10(r->write ? kWrite10 : kRead10, r->lba, blocks);
    r->srb.Length = sizeof r->srb;
    r->srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    r->srb.TargetId = static_cast<UCHAR>(ids[r->disk]);
    r->srb.CdbLength = 10;
    std::copy(cdb.begin(), cdb.end(), r->srb.Cdb);
    r->srb.SrbFlags = r->write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r->srb.DataBuffer = r->buf.data();
    r->srb.DataTransferLength = static_cast<ULONG>(r->buf.size());
    r->srb.TimeOutValue = 10;
    port().submit(&r->srb);
    live.push_back(std::move(r));
  }
  ASSERT_TRUE(port().run_until([&] {
    for (auto* s : retry) port().submit(s);
    retry.clear();
    return live.empty();
  }));
  port().on_handed_back = nullptr;
  EXPECT_EQ(done, kRequests);
  RecordProperty("busy_retries", busy);
  EXPECT_EQ(mismatches, 0);
  for (std::size_t d = 0; d < images.size(); ++d)
    EXPECT_TRUE(std::equal(shadow[d].begin(), shadow[d].end(), images[d]->bytes().begin())) << "disk " << d;
}

}  // namespace

namespace {

// Regression: after a bus reset a unit kept pointing at its request, which
// the reset had handed back to the port driver; a target reselecting with
// that unit's IDENTIFY afterwards was taken for the request's own and the
// driver wrote its status into the handed-back request.
TEST_F(Flow, AReselectionAfterABusResetFindsNoHandedBackRequest) {
  make();
  sim::TargetSettings ts;
  ts.disconnect = sim::DisconnectPolicy::kBeforeData;
  ts.seek_latency = 50 * sim::kMillisecond;
  disk(0, 0, 1 << 20, ts);
  start();
  run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0});
  std::vector<std::uint8_t> buf(4096);
  SCSI_REQUEST_BLOCK r{};
  r.Length = sizeof r;
  r.Function = SRB_FUNCTION_EXECUTE_SCSI;
  r.CdbLength = 10;
  auto cdb = rw10(kRead10, 0, 8);
  std::copy(cdb.begin(), cdb.end(), r.Cdb);
  r.SrbFlags = SRB_FLAGS_DATA_IN;
  r.DataBuffer = buf.data();
  r.DataTransferLength = 4096;
  r.TimeOutValue = 5;
  port().submit(&r);
  port().clear_records();
  ASSERT_TRUE(port().run_until([&] { return m().target(0).disconnected_commands() == 1; }));
  // Disconnected: still pending, not completed, the next request invited,
  // the chip re-armed for the reselection.
  EXPECT_EQ(r.SrbStatus, SRB_STATUS_PENDING);
  for (const auto& n : port().notifications()) EXPECT_NE(n.type, RequestComplete);
  EXPECT_EQ(port().notifications().back().type, NextRequest);
  EXPECT_EQ(m().chip().mode(), 0x10);
  ASSERT_EQ(port().reset_bus_request(), SRB_STATUS_SUCCESS);
  ASSERT_EQ(r.SrbStatus, SRB_STATUS_BUS_RESET);
  auto* unit = static_cast<UnitExtension*>(port().unit_extension(0, 0, 0));
  EXPECT_EQ(unit->Srb, nullptr);
  EXPECT_EQ(ext_value(host::Miniport::ExtField::kActiveUnit, 0), 0u);
  // A target that reselects anyway is sent away, and the handed-back
  // request is left as the reset left it.
  r.ScsiStatus = 0xEE;
  m().target(0).reselect_without_command(m().clock().now() + sim::kMillisecond, 0);
  port().idle_for(20 * sim::kMillisecond);
  EXPECT_EQ(r.ScsiStatus, 0xEE);
  EXPECT_EQ(r.SrbStatus, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(run(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
}

}  // namespace
