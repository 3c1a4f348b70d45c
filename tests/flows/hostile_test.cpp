// Hostile targets. In every row the driver's calls end within their bound,
// the guard bytes around the request buffer stay intact, the request ends
// as decided, and the adapter works again after a bus reset.
#include <functional>
#include <optional>

#include "flow_fixture.h"

namespace flows {
namespace {

constexpr int kId = 2;
constexpr ULONG kTimeoutS = 1;  // the request's own time-out, which bounds its connections
// No call holds the processor longer: the bound, and the I/O cycles of the
// polls that the driver's account does not count (engine/connection.h).
constexpr sim::Nanos kHoldLimit = kTimeoutS * sim::kSecond * 5 / 4;

struct HostileRow {
  const char* name;
  std::function<void(sim::TargetFaults&)> fault;
  bool write;
  std::size_t bytes;
  UCHAR want_status;       // SRB status of the request
  bool data_intact;        // what was read (or written) is the image's
};

// Parameterized tests print the row by its name.
void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

class HostileTest : public ::testing::TestWithParam<HostileRow> {};

TEST_P(HostileTest, DriverEndsWithinItsBoundAndRecovers) {
  const HostileRow& row = GetParam();
  Rig rig("/RESET=00");  // no settle wait: a bus reset returns at once
  sim::MemoryImage& image = rig.disk(kId, 128);
  rig.port.execute(kId, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);  // unit attention
  row.fault(rig.m.target(kId).settings().faults);
  rig.port.reset_longest_call();

  Guarded buf(row.bytes);
  const auto pattern = Pattern(row.bytes, 11);
  host::CommandResult r;
  if (row.write) {
    std::copy(pattern.begin(), pattern.end(), buf.data());
    r = rig.write(kId, 4, buf, kTimeoutS);
  } else {
    r = rig.read(kId, 4, buf, kTimeoutS);
  }

  EXPECT_LT(rig.port.longest_call(), kHoldLimit);
  EXPECT_TRUE(buf.guards_intact());
  EXPECT_EQ(r.srb_status, row.want_status) << "bytes " << r.bytes;
  if (row.data_intact) {
    if (row.write)
      EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), image.bytes().begin() + 4 * kBlock));
    else
      EXPECT_TRUE(std::equal(buf.data(), buf.data() + row.bytes, image.bytes().begin() + 4 * kBlock));
  }

  // The target behaves again; after a bus reset (the port driver's own,
  // through HwResetBus) the adapter serves it.
  rig.m.target(kId).settings().faults = {};
  EXPECT_TRUE(rig.port.call_reset_bus(0));
  rig.port.execute(kId, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);  // unit attention
  Guarded again(4 * kBlock);
  auto ok = rig.read(kId, 8, again);
  EXPECT_EQ(ok.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(again.data(), again.data() + 4 * kBlock, image.bytes().begin() + 8 * kBlock));
  rig.expect_clean();
}

std::string RowName(const ::testing::TestParamInfo<HostileRow>& info) { return info.param.name; }

using F = sim::TargetFaults;
using sim::Phase;

// The request that a target leaves hanging stays outstanding until the port
// driver's time-out resets the bus: SRB_STATUS_TIMEOUT.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileTest,
    ::testing::Values(
        HostileRow{"OverLongExtendedMessage", [](F& f) { f.long_message_length = 40; }, false, 2048,
                   SRB_STATUS_SUCCESS, true},
        HostileRow{"ExtendedMessageOf256", [](F& f) { f.long_message_length = 300; }, false, 2048,
                   SRB_STATUS_SUCCESS, true},
        HostileRow{"ExcessDataIn", [](F& f) { f.extra_data_in = 100; }, false, 2048, SRB_STATUS_DATA_OVERRUN, true},
        HostileRow{"ExcessDataInBeyondTheFifo", [](F& f) { f.extra_data_in = 10000; }, false, 2048,
                   SRB_STATUS_DATA_OVERRUN, true},
        HostileRow{"DataOutAsksForMore", [](F& f) { f.extra_data_out = 100; }, true, 2048, SRB_STATUS_TIMEOUT, false},
        HostileRow{"ReqStuckInMessageOut", [](F& f) { f.stuck_req = Phase::kMessageOut; }, false, 2048,
                   SRB_STATUS_TIMEOUT, false},
        HostileRow{"ReqStuckInCommand", [](F& f) { f.stuck_req = Phase::kCommand; }, false, 2048, SRB_STATUS_TIMEOUT,
                   false},
        HostileRow{"ReqStuckInDataIn", [](F& f) { f.stuck_req = Phase::kDataIn; }, false, 2048, SRB_STATUS_TIMEOUT,
                   false},
        HostileRow{"ReqStuckInDataOut", [](F& f) { f.stuck_req = Phase::kDataOut; }, true, 2048, SRB_STATUS_TIMEOUT,
                   false},
        HostileRow{"ReqStuckInStatus", [](F& f) { f.stuck_req = Phase::kStatus; }, false, 2048, SRB_STATUS_TIMEOUT,
                   false},
        // The first MESSAGE IN byte is COMMAND COMPLETE: the message is
        // whole once read, and the request completes; BSY held afterwards
        // ends the connection by its own short bound.
        HostileRow{"ReqStuckInMessageIn", [](F& f) { f.stuck_req = Phase::kMessageIn; }, false, 2048,
                   SRB_STATUS_SUCCESS, true},
        HostileRow{"BsyHeld", [](F& f) { f.hold_bsy = true; }, false, 2048, SRB_STATUS_TIMEOUT, false},
        HostileRow{"BusFreeInMessageOut", [](F& f) { f.bus_free_in = Phase::kMessageOut; }, false, 2048,
                   SRB_STATUS_TIMEOUT, false},
        HostileRow{"BusFreeInCommand",
                   [](F& f) {
                     f.bus_free_in = Phase::kCommand;
                     f.bus_free_after_bytes = 3;
                   },
                   false, 2048, SRB_STATUS_TIMEOUT, false},
        HostileRow{"BusFreeInDataIn",
                   [](F& f) {
                     f.bus_free_in = Phase::kDataIn;
                     f.bus_free_after_bytes = 700;
                   },
                   false, 2048, SRB_STATUS_TIMEOUT, false},
        HostileRow{"BusFreeInDataOut",
                   [](F& f) {
                     f.bus_free_in = Phase::kDataOut;
                     f.bus_free_after_bytes = 700;
                   },
                   true, 2048, SRB_STATUS_TIMEOUT, false},
        HostileRow{"BusFreeInStatus", [](F& f) { f.bus_free_in = Phase::kStatus; }, false, 2048, SRB_STATUS_TIMEOUT,
                   false},
        HostileRow{"BusFreeInMessageIn", [](F& f) { f.bus_free_in = Phase::kMessageIn; }, false, 2048,
                   SRB_STATUS_TIMEOUT, false}),
    RowName);

// A target reselects for a command it never had: the driver aborts it and
// completes nothing; the next request is served.
TEST(HostileFlow, ReselectionWithNothingPendingIsAborted) {
  Rig rig;
  sim::MemoryImage& image = rig.disk(kId, 64);
  rig.port.execute(kId, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  const auto completions = rig.port.notifications().size();
  rig.m.target(kId).reselect_without_command(rig.m.clock().now() + 100 * sim::kMicrosecond, 1);
  rig.port.reset_longest_call();
  rig.port.idle_for(10 * sim::kMillisecond);
  EXPECT_GE(rig.port.interrupt_calls(), 1);
  EXPECT_LT(rig.port.longest_call(), 10 * sim::kMillisecond);
  EXPECT_FALSE(rig.m.target(kId).connected());
  EXPECT_EQ(rig.m.target(kId).disconnected_commands(), 0u);
  EXPECT_EQ(rig.m.bus().lines(), 0);
  // The last MESSAGE OUT byte on the bus was ABORT.
  const auto out = rig.m.monitor().bytes_in(sim::Phase::kMessageOut);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), 0x06);
  for (std::size_t i = completions; i < rig.port.notifications().size(); ++i)
    EXPECT_NE(rig.port.notifications()[i].type, RequestComplete);
  Guarded buf(2 * kBlock);
  EXPECT_EQ(rig.read(kId, 0, buf).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(buf.data(), buf.data() + 2 * kBlock, image.bytes().begin()));
  rig.expect_clean();
}

// The card is pulled in the middle of a transfer: the connection ends at
// once, no call spins on the card, and the request ends by its time-out.
TEST(HostileFlow, CardPulledInTheMiddleOfATransfer) {
  Rig rig("/RESET=00");
  rig.disk(kId, 512);
  rig.port.execute(kId, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  rig.port.reset_longest_call();
  rig.m.remove_card_at(rig.m.clock().now() + 2 * sim::kMillisecond);
  Guarded buf(128 * kBlock);
  auto r = rig.read(kId, 0, buf, kTimeoutS);
  EXPECT_EQ(r.srb_status, SRB_STATUS_TIMEOUT);
  EXPECT_LT(rig.port.longest_call(), 10 * sim::kMillisecond);
  EXPECT_TRUE(buf.guards_intact());
}

}  // namespace
}  // namespace flows
