// The port-driver stand-in's request path, driven with a fake miniport whose
// behaviour each test scripts: queueing, NextRequest, one request per
// logical unit, completion, request sense, time-outs and the idle loop.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "port/port_driver.h"

namespace {

// The fake miniport. Its entry points forward to the current test.
struct FakeMiniport {
  // The test's handlers for each entry point, plus a record of every SRB passed to StartIo, in
  // order, and a count of bus resets.
  std::function<void(PSCSI_REQUEST_BLOCK)> start_io;
  std::function<void()> interrupt;
  std::function<void(ULONG)> reset_bus;
  std::vector<PSCSI_REQUEST_BLOCK> started;
  int resets = 0;
};
// Entry points are plain function pointers, so they reach the current test through this global,
// set in SetUp and cleared in TearDown.
FakeMiniport* g_fake = nullptr;
// Only its size is used, as the device extension size registered.
char g_ext[64];

BOOLEAN MPAPI FakeInitialize(PVOID) { return TRUE; }
// The SRB is recorded before the handler runs, so started keeps the order of starts even when the
// handler completes the request or asks for the next one; start_io is called unchecked and must be
// set before any submit.
BOOLEAN MPAPI FakeStartIo(PVOID, PSCSI_REQUEST_BLOCK srb) {
  g_fake->started.push_back(srb);
  g_fake->start_io(srb);
  return TRUE;
}
BOOLEAN MPAPI FakeInterrupt(PVOID) {
  if (g_fake->interrupt) g_fake->interrupt();
  return TRUE;
}
BOOLEAN MPAPI FakeResetBus(PVOID, ULONG path) {
  g_fake->resets++;
  if (g_fake->reset_bus) g_fake->reset_bus(path);
  return TRUE;
}
// Reports one adapter found and asks not to be called again.
ULONG MPAPI FakeFind(PVOID, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN again) {
  *again = FALSE;
  return SP_RETURN_FOUND;
}
// The registration fills the members the port driver checks on load: size, bus type, StartIo,
// FindAdapter and one access range.
ULONG MPAPI FakeEntry(PVOID object, PVOID path) {
  HW_INITIALIZATION_DATA hw{};
  hw.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_NO_CONTROL;
  hw.AdapterInterfaceType = PCMCIABus;
  hw.HwInitialize = FakeInitialize;
  hw.HwStartIo = FakeStartIo;
  hw.HwInterrupt = FakeInterrupt;
  hw.HwFindAdapter = FakeFind;
  hw.HwResetBus = FakeResetBus;
  hw.DeviceExtensionSize = sizeof g_ext;
  hw.SpecificLuExtensionSize = 16;
  hw.NumberOfAccessRanges = 1;
  return ScsiPortInitialize(object, path, &hw, nullptr);
}

struct RequestPath : ::testing::Test {
  sim::Clock clock;
  sim::IoSpace io{clock};
  host::PortDriver port{clock, io};
  FakeMiniport fake;
  void* ext = nullptr;

  // g_fake is set first so every entry point called during setup finds the test; the extension is
  // taken once load and find_adapter have both succeeded, for use in the notifications below.
  void SetUp() override {
    g_fake = &fake;
    ASSERT_EQ(port.load(FakeEntry), 0u);
    ASSERT_EQ(port.find_adapter({}, ""), static_cast<ULONG>(SP_RETURN_FOUND));
    ext = port.device_extension();
  }
  void TearDown() override { g_fake = nullptr; }

  // Sets both statuses before the notification, since the port driver takes the SRB back at
  // RequestComplete.
  void complete(PSCSI_REQUEST_BLOCK srb, UCHAR status, UCHAR scsi = 0) {
    srb->SrbStatus = status;
    srb->ScsiStatus = scsi;
    ScsiPortNotification(RequestComplete, ext, srb);
  }
  void next() { ScsiPortNotification(NextRequest, ext); }

  // Runs the adapter for one second of virtual time (well inside every
  // request's time-out).
  void run_a_while() {
    sim::Nanos until = clock.now() + sim::kSecond;
    // An empty event at the deadline gives the clock something to advance to, so the run ends
    // after exactly one second even with nothing else pending.
    clock.schedule(until, [] {});
    port.run_until([&] { return clock.now() >= until; });
  }

  // A six-byte CDB left all zero, addressed to one target and LUN, with a time-out in whole
  // seconds.
  static SCSI_REQUEST_BLOCK request(UCHAR target, UCHAR lun, ULONG timeout_s = 10) {
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.TargetId = target;
    srb.Lun = lun;
    srb.CdbLength = 6;
    srb.TimeOutValue = timeout_s;
    return srb;
  }
};

TEST_F(RequestPath, StartsOneAtATimeAndOnlyAfterNextRequest) {
  // The miniport keeps each request (a disconnect) and does not ask for more.
  fake.start_io = [](PSCSI_REQUEST_BLOCK) {};
  // Neither handler calls NextRequest, so after a is started the port driver holds b back even
  // with a second to spare.
  auto a = request(0, 0), b = request(1, 0);
  port.submit(&a);
  port.submit(&b);
  run_a_while();
  ASSERT_EQ(fake.started.size(), 1u);  // no NextRequest: b waits
  // Now the miniport asks for more: b starts while a is still outstanding.
  fake.start_io = [&](PSCSI_REQUEST_BLOCK) { next(); };
  next();
  port.run_until([&] { return fake.started.size() >= 2; });
  EXPECT_EQ(fake.started.size(), 2u);
  EXPECT_EQ(fake.started[1], &b);
  EXPECT_TRUE(port.breaches().empty());
}

TEST_F(RequestPath, NeverStartsTwoRequestsForOneUnit) {
  fake.start_io = [&](PSCSI_REQUEST_BLOCK) { next(); };  // disconnects, invites more
  // a and b address the same unit 2:1 and c addresses 2:2; NextRequest after a lets the port
  // driver start c but not b.
  auto a = request(2, 1), b = request(2, 1), c = request(2, 2);
  for (auto* r : {&a, &b, &c}) port.submit(r);
  run_a_while();
  ASSERT_EQ(fake.started.size(), 2u);
  EXPECT_EQ(fake.started[0], &a);
  EXPECT_EQ(fake.started[1], &c);  // another LUN may start; b waits for a
  // Completing a frees unit 2:1, so b starts next.
  complete(&a, SRB_STATUS_SUCCESS);
  port.run_until([&] { return fake.started.size() >= 3; });
  EXPECT_EQ(fake.started.back(), &b);
}

TEST_F(RequestPath, AfterCheckConditionTheUnitGetsRequestSenseFirst) {
  // Sense key 0x06 (unit attention) with ASC 0x29, eighteen bytes long.
  const std::uint8_t sense[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00};
  std::vector<std::pair<UCHAR, UCHAR>> cdbs;  // opcode and allocation length of each start
  // The READ(10) fails with CHECK CONDITION, which makes the port driver issue REQUEST SENSE to
  // the same unit before anything else; that request receives the canned sense.
  fake.start_io = [&](PSCSI_REQUEST_BLOCK srb) {
    cdbs.emplace_back(srb->Cdb[0], srb->Cdb[4]);
    if (srb->Cdb[0] == 0x03) {
      // Copies no more than the request asked for, at most 18 bytes.
      std::memcpy(srb->DataBuffer, sense, std::min<ULONG>(srb->DataTransferLength, sizeof sense));
      complete(srb, SRB_STATUS_SUCCESS);
    } else if (srb->Cdb[0] == 0x28) {
      complete(srb, SRB_STATUS_ERROR, 0x02);
    } else {
      complete(srb, SRB_STATUS_SUCCESS);
    }
    next();
  };
  std::uint8_t sense_buffer[18] = {};
  auto failing = request(3, 0);
  failing.Cdb[0] = 0x28;
  failing.SenseInfoBuffer = sense_buffer;
  failing.SenseInfoBufferLength = sizeof sense_buffer;
  auto other = request(3, 0);
  port.submit(&failing);
  port.submit(&other);
  ASSERT_TRUE(port.run_until_idle());
  ASSERT_EQ(fake.started.size(), 3u);
  // The REQUEST SENSE allocation length is the failing request's SenseInfoBufferLength, and it
  // starts before the other request for the same unit.
  EXPECT_EQ(cdbs[1], std::make_pair(UCHAR{0x03}, UCHAR{18}));  // REQUEST SENSE before the other request
  EXPECT_EQ(fake.started[2], &other);
  // The sense data lands in the failing request's own buffer, and its status gains the autosense
  // flag.
  EXPECT_EQ(failing.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(std::memcmp(sense_buffer, sense, sizeof sense), 0);
}

TEST_F(RequestPath, ATimeOutResetsTheBusAndHandsBackWhatTheResetCompleted) {
  // Two requests disconnect and are never reselected.
  fake.start_io = [&](PSCSI_REQUEST_BLOCK) { next(); };
  fake.reset_bus = [&](ULONG path) {
    ScsiPortCompleteRequest(ext, static_cast<UCHAR>(path), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    next();
  };
  // slow times out after 2 seconds and other after 30; both disconnect and are never reselected.
  auto slow = request(0, 0, 2), other = request(1, 0, 30);
  port.submit(&slow);
  port.submit(&other);
  // At 2 seconds the port driver calls reset_bus once; the handler completes everything with
  // BUS_RESET, yet slow is reported as timed out while other keeps BUS_RESET.
  ASSERT_TRUE(port.run_until_idle());
  EXPECT_EQ(fake.resets, 1);
  EXPECT_EQ(slow.SrbStatus, SRB_STATUS_TIMEOUT);
  EXPECT_EQ(other.SrbStatus, SRB_STATUS_BUS_RESET);
  // The time-out came at the slow request's own deadline, in virtual time.
  EXPECT_EQ(clock.now() / sim::kSecond, 2u);
}

TEST_F(RequestPath, ATimedOutRequestTheMiniportForgetsIsCompletedByThePortDriver) {
  // No reset handler completes the request here, so the port driver must hand it back itself with
  // TIMEOUT.
  fake.start_io = [&](PSCSI_REQUEST_BLOCK) { next(); };
  auto r = request(0, 0, 1);
  port.submit(&r);
  ASSERT_TRUE(port.run_until_idle());
  EXPECT_EQ(r.SrbStatus, SRB_STATUS_TIMEOUT);
}

TEST_F(RequestPath, DeliversTheInterruptWhenTheLineIsAsserted) {
  // The miniport disconnects; an event on the clock later raises the line,
  // and the interrupt completes the request.
  bool line = false;
  SCSI_REQUEST_BLOCK* pending = nullptr;
  // The port driver polls the line through this callback to decide when to call the interrupt
  // handler.
  port.set_interrupt_line([&] { return line; });
  fake.start_io = [&](PSCSI_REQUEST_BLOCK srb) {
    pending = srb;
    next();
    // Raised 5 ms after the start; the interrupt handler lowers it before completing, so the
    // interrupt is delivered once.
    clock.schedule_in(5 * sim::kMillisecond, [&] { line = true; });
  };
  fake.interrupt = [&] {
    line = false;
    complete(pending, SRB_STATUS_SUCCESS);
  };
  auto r = request(0, 0);
  port.submit(&r);
  ASSERT_TRUE(port.run_until_idle());
  EXPECT_EQ(r.SrbStatus, SRB_STATUS_SUCCESS);
  // Nothing else advanced the clock, so it stops exactly at the line's rise.
  EXPECT_EQ(clock.now(), 5 * sim::kMillisecond);
}

TEST_F(RequestPath, ExecuteRetriesUnitAttentionAndBusy) {
  int calls = 0;
  // Starts in order: 1, the READ(10) fails with CHECK CONDITION; 2, the port's REQUEST SENSE
  // returns unit attention; 3, the retried READ is busy; 4, the READ succeeds. Three READ
  // attempts, with only the sense in between not counted.
  fake.start_io = [&](PSCSI_REQUEST_BLOCK srb) {
    ++calls;
    if (srb->Cdb[0] == 0x03) {
      const std::uint8_t ua[14] = {0x70, 0, 0x06, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0x29, 0};
      std::memcpy(srb->DataBuffer, ua, sizeof ua);
      // Fourteen bytes of sense are reported as transferred, fewer than the request allowed.
      srb->DataTransferLength = sizeof ua;
      complete(srb, SRB_STATUS_SUCCESS);
    } else if (calls == 1) {
      complete(srb, SRB_STATUS_ERROR, 0x02);  // unit attention
    } else if (calls == 3) {
      complete(srb, SRB_STATUS_BUSY, 0x08);
    } else {
      complete(srb, SRB_STATUS_SUCCESS);
    }
    next();
  };
  std::uint8_t data[512];
  auto result = port.execute(0, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, data, sizeof data,
                             host::Direction::kIn);
  EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(result.attempts, 3);
  EXPECT_EQ(result.bytes, 512u);
}

TEST_F(RequestPath, ACompletionOfARequestNotActiveIsABreach) {
  fake.start_io = [&](PSCSI_REQUEST_BLOCK srb) {
    complete(srb, SRB_STATUS_SUCCESS);
    // The second completion of the same SRB is recorded as a breach rather than acted on, and only
    // one breach results.
    complete(srb, SRB_STATUS_SUCCESS);  // twice
    next();
  };
  auto r = request(0, 0);
  port.submit(&r);
  port.run_until_idle();
  ASSERT_EQ(port.breaches().size(), 1u);
  EXPECT_NE(port.breaches()[0].find("already handed back"), std::string::npos);
}

TEST_F(RequestPath, TheTimerRunsAtItsRoundedDueTimeAndANewRequestReplacesIt) {
  // PHW_TIMER is a plain function pointer, so the captureless lambda counts through a static.
  static int fired;
  fired = 0;
  PHW_TIMER timer = [](PVOID) { fired++; };
  ScsiPortNotification(RequestTimerCall, ext, timer, ULONG{1});
  ASSERT_TRUE(port.timer_due().has_value());
  EXPECT_EQ(*port.timer_due(), host::PortDriver::kTimerResolutionUs * sim::kMicrosecond);
  // A new request replaces the due time: 25000 µs becomes 30 ms; 0 cancels, and a 10 µs request
  // fires at 10 ms of virtual time.
  ScsiPortNotification(RequestTimerCall, ext, timer, ULONG{25000});  // replaces
  EXPECT_EQ(*port.timer_due(), 30 * sim::kMillisecond);
  ScsiPortNotification(RequestTimerCall, ext, timer, ULONG{0});  // cancels
  EXPECT_FALSE(port.timer_due().has_value());
  ScsiPortNotification(RequestTimerCall, ext, timer, ULONG{10});
  port.run_until([&] { return fired > 0; });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.now(), 10 * sim::kMillisecond);
}

// The string forms of the port services, as the driver moves FIFO data:
// one access per element, in order, each charged its I/O cycle, the values
// packed into an unaligned buffer; a port outside the I/O space is recorded
// at every access and reads all ones.
TEST_F(RequestPath, StringPortServicesMakeOneAccessPerElement) {
  // Logs every access with the clock's time; reads return a value that rises by one each time,
  // starting at 0x11223344, so their order shows in the data.
  struct Recorder : sim::IoDevice {
    std::vector<sim::IoAccess> seen;
    sim::Clock* clock = nullptr;
    std::uint32_t next = 0x11223344;
    std::uint32_t io_read(std::uint16_t offset, unsigned width) override {
      seen.push_back({clock->now(), false, width, offset, next});
      return next++;
    }
    void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override {
      seen.push_back({clock->now(), true, width, offset, value});
    }
  } dev;
  dev.clock = &clock;
  // Sixteen ports from 0x340, so port 0x34C reaches the device as offset 0xC.
  ASSERT_TRUE(io.attach(0x340, 16, &dev));
  // The buffers start one byte in so each element sits at an unaligned address.
  unsigned char in[1 + 3 * 2] = {};
  unsigned char out[1 + 2 * 4] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char bad[2 * 2] = {};
  fake.start_io = [&](PSCSI_REQUEST_BLOCK srb) {
    ScsiPortReadPortBufferUshort(reinterpret_cast<PUSHORT>(0x34C), reinterpret_cast<PUSHORT>(in + 1), 3);
    ScsiPortWritePortBufferUlong(reinterpret_cast<PULONG>(0x34C), reinterpret_cast<PULONG>(out + 1), 2);
    // A count of zero makes no access, and port 0xFFFF lies outside the I/O space, so neither
    // reaches the device.
    ScsiPortReadPortBufferUchar(reinterpret_cast<PUCHAR>(0x340), in, 0);
    ScsiPortReadPortBufferUshort(reinterpret_cast<PUSHORT>(0xFFFF), reinterpret_cast<PUSHORT>(bad), 2);
    complete(srb, SRB_STATUS_SUCCESS);
    next();
  };
  auto a = request(0, 0);
  port.submit(&a);
  port.run_until([&] { return a.SrbStatus != SRB_STATUS_PENDING; });

  ASSERT_EQ(dev.seen.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(dev.seen[i].write);
    EXPECT_EQ(dev.seen[i].width, 2u);
    EXPECT_EQ(dev.seen[i].port, 0xC);
    std::uint16_t v;
    std::memcpy(&v, in + 1 + 2 * i, 2);
    // Each 16-bit read keeps the low half of the counter: 0x3344, 0x3345, 0x3346.
    EXPECT_EQ(v, static_cast<std::uint16_t>(0x3344 + i));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& w = dev.seen[3 + i];
    EXPECT_TRUE(w.write);
    EXPECT_EQ(w.width, 4u);
    std::uint32_t v;
    std::memcpy(&v, out + 1 + 4 * i, 4);
    EXPECT_EQ(w.value, v);
  }
  // 16-bit accesses cost one cycle, 32-bit ones two.
  EXPECT_EQ(dev.seen[1].time - dev.seen[0].time, io.cycle_ns());
  EXPECT_EQ(dev.seen[4].time - dev.seen[3].time, 2 * io.cycle_ns());
  // Both out-of-range elements read all ones, and each records its own breach.
  EXPECT_EQ(bad[0] & bad[1] & bad[2] & bad[3], 0xFF);
  ASSERT_EQ(port.breaches().size(), 2u);
  for (const auto& b : port.breaches()) EXPECT_NE(b.find("outside the I/O port space"), std::string::npos) << b;
  // The device is local to the test, so it is detached before it goes out of scope.
  io.detach(&dev);
}

}  // namespace
