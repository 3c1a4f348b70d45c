// Slow, non-conforming and hostile targets through the whole machine. In
// every row no driver call holds the processor beyond the connection's
// bound (the request's own time-out), the data that moved is the image's
// and nothing else of the buffer or its guard bytes changed, the request
// ends as decided, and the adapter works again afterwards.
#include <functional>

#include "flow_fixture.h"
#include "sim/target_script.h"

namespace flows {
namespace {

constexpr int kId = 2;
constexpr std::uint32_t kLba = 4;
constexpr std::size_t kBytes = 4 * kBlock;
constexpr std::uint8_t kFill = 0x5A;

const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};

// The buffer after a read: a prefix of `bytes` bytes of the image's data,
// the fill after it, and the guards intact.
void ExpectRead(const Guarded& buf, const sim::MemoryImage& image, std::size_t bytes) {
  EXPECT_TRUE(buf.guards_intact());
  const auto got = buf.contents();
  ASSERT_LE(bytes, got.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(bytes),
                         image.bytes().begin() + kLba * kBlock))
      << "the data that moved is not the image's";
  EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(bytes), got.end(),
                          [](std::uint8_t b) { return b == kFill; }))
      << "the buffer changed beyond the " << bytes << " bytes moved";
}

// The longest run of the buffer's start that holds the image's data.
std::size_t ImagePrefix(const Guarded& buf, const sim::MemoryImage& image) {
  const auto got = buf.contents();
  std::size_t n = 0;
  while (n < got.size() && got[n] == image.bytes()[kLba * kBlock + n]) ++n;
  return n;
}

// The target serves again once it behaves; the port driver's bus reset
// ends what the misbehaving one left.
void ExpectRecovery(Rig& rig, const sim::MemoryImage& image) {
  rig.m.target(kId).settings().faults = {};
  rig.m.target(kId).settings().latency = 0;
  EXPECT_TRUE(rig.port.call_reset_bus(0));
  rig.port.execute(kId, 0, kTestUnitReady, nullptr, 0, host::Direction::kNone);  // unit attention
  Guarded again(kBytes, kFill);
  auto r = rig.read(kId, 16, again);
  EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(again.data(), again.data() + kBytes, image.bytes().begin() + 16 * kBlock));
  EXPECT_TRUE(again.guards_intact());
}

// ---------------------------------------------------------------- slow targets

struct SlowRow {
  const char* name;
  sim::Nanos latency;   // the target's work before its data phase
  bool may_disconnect;  // else /ND for the target: it holds BSY without REQ
  ULONG timeout_s;      // the request's own time-out
  UCHAR want;
};
void PrintTo(const SlowRow& row, std::ostream* os) { *os << row.name; }
std::string SlowRowName(const ::testing::TestParamInfo<SlowRow>& row) { return row.param.name; }

class SlowTarget : public ::testing::TestWithParam<SlowRow> {};

// A sound target may keep the bus for any time up to the request's own
// time-out, with or without disconnection; beyond it the request times
// out, and no call holds the processor much past the time-out.
TEST_P(SlowTarget, IsServedUpToTheRequestsTimeOut) {
  const SlowRow& row = GetParam();
  Rig rig(row.may_disconnect ? "/RESET=00" : "/RESET=00 /ND2");
  sim::TargetSettings s;
  s.disconnect = sim::DisconnectPolicy::kBeforeData;
  sim::MemoryImage& image = rig.disk(kId, 64, s);
  rig.port.execute(kId, 0, kTestUnitReady, nullptr, 0, host::Direction::kNone);  // unit attention
  rig.m.target(kId).settings().latency = row.latency;
  rig.port.reset_longest_call();
  const std::uint64_t reselections = rig.m.target(kId).reselections();

  Guarded buf(kBytes, kFill);
  auto r = rig.read(kId, kLba, buf, row.timeout_s);

  EXPECT_EQ(r.srb_status, row.want);
  const sim::Nanos bound = row.timeout_s * sim::kSecond;
  EXPECT_LT(rig.port.longest_call(), bound + bound / 4);
  if (row.want == SRB_STATUS_SUCCESS) {
    EXPECT_EQ(r.bytes, kBytes);
    ExpectRead(buf, image, kBytes);
    EXPECT_EQ(rig.m.target(kId).reselections() - reselections, row.may_disconnect ? 1u : 0u);
    if (!row.may_disconnect) {
      EXPECT_GE(rig.port.longest_call(), row.latency);
    }
  } else {
    ExpectRead(buf, image, 0);
  }
  ExpectRecovery(rig, image);
  rig.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SlowTarget,
    ::testing::Values(SlowRow{"HeldSixHundredMs", 600 * sim::kMillisecond, false, 10, SRB_STATUS_SUCCESS},
                      SlowRow{"HeldThreeSeconds", 3 * sim::kSecond, false, 10, SRB_STATUS_SUCCESS},
                      SlowRow{"HeldNearlyTheTimeOut", 1800 * sim::kMillisecond, false, 2, SRB_STATUS_SUCCESS},
                      SlowRow{"HeldBeyondTheTimeOut", 3 * sim::kSecond, false, 2, SRB_STATUS_TIMEOUT},
                      SlowRow{"DisconnectedThreeSeconds", 3 * sim::kSecond, true, 10, SRB_STATUS_SUCCESS},
                      SlowRow{"DisconnectedBeyondTheTimeOut", 3 * sim::kSecond, true, 2, SRB_STATUS_TIMEOUT}),
    SlowRowName);

// ---------------------------------------------------------------- scripted targets

struct ScriptRow {
  const char* name;
  const char* script;
  bool write;
  ULONG timeout_s;
  UCHAR want;
  // The request's DataTransferLength afterwards; a read's buffer then
  // holds that many bytes of the image. Unset: the request timed out, and
  // the buffer holds some prefix of the image's data.
  std::optional<ULONG> bytes;
  sim::Nanos call_limit;  // 0: the request's time-out
  std::function<void(Rig&)> more = nullptr;
};
void PrintTo(const ScriptRow& row, std::ostream* os) { *os << row.name; }
std::string ScriptRowName(const ::testing::TestParamInfo<ScriptRow>& row) { return row.param.name; }

class ScriptedTarget : public ::testing::TestWithParam<ScriptRow> {};

TEST_P(ScriptedTarget, EndsWithinItsBoundAsDecided) {
  const ScriptRow& row = GetParam();
  Rig rig("/RESET=00");
  sim::MemoryImage& image = rig.disk(kId, 64);
  rig.port.execute(kId, 0, kTestUnitReady, nullptr, 0, host::Direction::kNone);  // unit attention
  rig.m.target(kId).settings().faults.script =
      std::make_shared<const sim::TargetScript>(sim::parse_target_script(row.script));
  rig.port.reset_longest_call();

  Guarded buf(kBytes, kFill);
  const auto before = image.bytes();
  host::CommandResult r;
  if (row.write) {
    const auto pattern = Pattern(kBytes, 7);
    std::copy(pattern.begin(), pattern.end(), buf.data());
    r = rig.write(kId, kLba, buf, row.timeout_s);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), buf.data()));  // the caller's data untouched
    EXPECT_TRUE(buf.guards_intact());
    EXPECT_EQ(image.bytes(), before);  // a scripted target keeps nothing
  } else {
    r = rig.read(kId, kLba, buf, row.timeout_s);
    ExpectRead(buf, image, row.bytes ? *row.bytes : ImagePrefix(buf, image));
  }

  EXPECT_EQ(r.srb_status, row.want);
  if (row.bytes) {
    EXPECT_EQ(r.bytes, *row.bytes);
  }
  // The bound is the driver's own account of the connection; the I/O
  // cycles of its polls come on top (engine/connection.h).
  const sim::Nanos limit = row.call_limit ? row.call_limit : 2 * row.timeout_s * sim::kSecond;
  EXPECT_LT(rig.port.longest_call(), limit);
  if (row.more) row.more(rig);
  ExpectRecovery(rig, image);
  rig.expect_clean();
}

// The SDTR exchange ended asynchronous on both sides: the driver's setting
// and the target's, and the driver's answer was MESSAGE REJECT.
void BothAsynchronous(Rig& rig) {
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncRegister, kId), 0);
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncPeriodAgreed, kId), 0);
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncOffsetAgreed, kId), 0);
  EXPECT_EQ(rig.m.target(kId).sync_offset(), 0);
  const auto out = rig.m.monitor().bytes_in(sim::Phase::kMessageOut);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), 0x07);
}

constexpr sim::Nanos kShortCall = 10 * sim::kMillisecond;

INSTANTIATE_TEST_SUITE_P(
    Hostile, ScriptedTarget,
    ::testing::Values(
        // Progress repeated without end: each round moves data or CDB bytes
        // again, and the driver call still ends by its bound.
        ScriptRow{"DataInThenRestorePointersForever", "repeat forever\n datain 8\n msgin 03\nend\n", false, 1,
                  SRB_STATUS_TIMEOUT, std::nullopt, 0},
        ScriptRow{"CommandBytesThenRestorePointersForever", "repeat forever\n command 1\n msgin 03\nend\n", false,
                  1, SRB_STATUS_TIMEOUT, std::nullopt, 0},
        ScriptRow{"DataOutThenRestorePointersForever", "repeat forever\n dataout 8\n msgin 03\nend\n", true, 1,
                  SRB_STATUS_TIMEOUT, std::nullopt, 0},
        ScriptRow{"OneDataByteEveryHalfSecond", "repeat forever\n wait 500ms\n datain 1\nend\n", false, 2,
                  SRB_STATUS_TIMEOUT, std::nullopt, 0},
        ScriptRow{"SaveDataPointersForever", "repeat forever\n msgin 02\nend\n", false, 1, SRB_STATUS_TIMEOUT,
                  std::nullopt, 0},
        ScriptRow{"StatusForever", "repeat forever\n status 00\nend\n", false, 1, SRB_STATUS_TIMEOUT, std::nullopt,
                  0},
        ScriptRow{"MessageOutForever", "repeat forever\n msgout\nend\n", false, 1, SRB_STATUS_TIMEOUT, std::nullopt,
                  0},
        // Each connection is short; the port driver's time-out ends it.
        ScriptRow{"DisconnectAndReselectForever", "repeat forever\n msgin 04\n disconnect\n wait 1ms\n reselect\nend\n", false,
                  1, SRB_STATUS_TIMEOUT, std::nullopt, kShortCall}),
    ScriptRowName);

INSTANTIATE_TEST_SUITE_P(
    WrongResults, ScriptedTarget,
    ::testing::Values(
        // A data command that moves nothing and reports GOOD is a short
        // transfer of 0 bytes, never its full length.
        ScriptRow{"NothingMovedGoodStatus", "status 00\nmsgin 00\n", false, 10, SRB_STATUS_DATA_OVERRUN, 0u,
                  kShortCall},
        ScriptRow{"NothingMovedGoodStatusAfterReselection",
                  "msgin 04\ndisconnect\nwait 1ms\nreselect\nstatus 00\nmsgin 00\n", false, 10,
                  SRB_STATUS_DATA_OVERRUN, 0u, kShortCall},
        ScriptRow{"NothingWrittenGoodStatus", "status 00\nmsgin 00\n", true, 10, SRB_STATUS_DATA_OVERRUN, 0u,
                  kShortCall},
        ScriptRow{"ShortRead", "datain 1000\nstatus 00\nmsgin 00\n", false, 10, SRB_STATUS_DATA_OVERRUN, 1000u,
                  kShortCall},
        ScriptRow{"ShortWrite", "dataout 700\nstatus 00\nmsgin 00\n", true, 10, SRB_STATUS_DATA_OVERRUN, 700u,
                  kShortCall},
        // A data phase against the request's direction finds no buffer: a
        // WRITE's data is never overwritten by what the target sends (it is
        // thrown away, an overrun), and a READ's buffer is never sent.
        ScriptRow{"DataInOnAWrite", "dataout 512\ndatain 1024\nstatus 00\nmsgin 00\n", true, 10,
                  SRB_STATUS_DATA_OVERRUN, 512u, 0},
        ScriptRow{"DataOutOnARead", "dataout 512\ndatain 1024\nstatus 00\nmsgin 00\n", false, 1, SRB_STATUS_TIMEOUT,
                  std::nullopt, 0},
        // COMMAND COMPLETE without a STATUS phase: a clear error, never a
        // request handed back pending.
        ScriptRow{"CompleteWithoutStatus", "datain 2048\nmsgin 00\n", false, 10,
                  SRB_STATUS_PHASE_SEQUENCE_FAILURE, 2048u, kShortCall},
        ScriptRow{"CompleteWithoutStatusAfterReselection", "msgin 04\ndisconnect\nreselect\ndatain 2048\nmsgin 00\n",
                  false, 10, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 2048u, kShortCall},
        // One counter-proposal: an answer outside the limits again is
        // rejected, and both sides run asynchronously.
        ScriptRow{"SdtrOutsideTheLimitsAfterTheCounterProposal",
                  "msgin 01 03 01 FF FF\nmsgout\nmsgin 01 03 01 FF FF\nmsgout\ndatain 2048\nstatus 00\nmsgin 00\n",
                  false, 10, SRB_STATUS_SUCCESS, 2048u, kShortCall, BothAsynchronous},
        ScriptRow{"SdtrFactorOneAfterTheCounterProposal",
                  "msgin 01 03 01 0C 08\nmsgout\nmsgin 01 03 01 01 08\nmsgout\ndatain 2048\nstatus 00\nmsgin 00\n",
                  false, 10, SRB_STATUS_SUCCESS, 2048u, kShortCall, BothAsynchronous},
        // The target rejects the counter-proposal: asynchronous as well.
        ScriptRow{"CounterProposalRejected",
                  "msgin 01 03 01 0C 08\nmsgout\nmsgin 07\ndatain 2048\nstatus 00\nmsgin 00\n", false, 10,
                  SRB_STATUS_SUCCESS, 2048u, kShortCall,
                  [](Rig& rig) {
                    EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncRegister, kId), 0);
                    EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncOffsetAgreed, kId), 0);
                    EXPECT_EQ(rig.m.target(kId).sync_offset(), 0);
                  }}),
    ScriptRowName);

// A target whose only setting is beyond the driver's limits answers every
// SDTR with it. After one counter-proposal the driver rejects it: the
// transfer runs asynchronously on both sides, and the scan reports that.
TEST(Negotiation, ATargetThatCannotMeetTheLimitsEndsAsynchronous) {
  for (auto [factor, offset] : {std::pair<std::uint8_t, std::uint8_t>{255, 255}, {1, 8}}) {
    SCOPED_TRACE(testing::Message() << "target's only setting " << int(factor) << "/" << int(offset));
    Rig rig("/RESET=00");
    sim::TargetSettings s;
    s.sdtr = sim::SdtrAnswer::kFixed;
    s.sdtr_factor = factor;
    s.sdtr_offset = offset;
    sim::MemoryImage& image = rig.disk(kId, 64, s);
    rig.port.execute(kId, 0, kTestUnitReady, nullptr, 0, host::Direction::kNone);  // unit attention
    Guarded buf(kBytes, kFill);
    auto r = rig.read(kId, kLba, buf);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ExpectRead(buf, image, kBytes);
    EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncRegister, kId), 0);
    EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncPeriodAgreed, kId), 0);
    EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncOffsetAgreed, kId), 0);
    EXPECT_EQ(rig.m.target(kId).sync_offset(), 0);
    EXPECT_EQ(rig.m.monitor().sync_offset(kId), 0);
    rig.expect_clean();
  }
}

}  // namespace
}  // namespace flows
