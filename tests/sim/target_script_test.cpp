// The scripted target: reading and checking scripts, and what a scripted
// target puts on the bus.
#include <gtest/gtest.h>

#include "disk_bench.h"
#include "sim/target_script.h"

namespace {

using namespace sim;
using simtest::cdb10;
using simtest::cdb6;
using simtest::Outcome;
using simtest::Request;
using simtest::TestInitiator;

// One malformed script: its text, the line the error must name, and a piece of text the error
// message must contain.
struct BadScript {
  const char* text;
  unsigned line;
  const char* says;
};

TEST(TargetScriptText, MalformedScriptsNameTheLineAndTheFault) {
  const BadScript rows[] = {
      {"datain 4\nfrobnicate\n", 2, "unknown step \"frobnicate\""},
      {"datain\n", 1, "datain takes one argument"},
      {"datain 0\n", 1, "byte count"},
      {"dataout x12\n", 1, "byte count"},
      {"command 1 2\n", 1, "takes one argument"},
      {"status 100\n", 1, "\"100\" is not a hex byte"},
      {"status\n", 1, "status takes one argument"},
      {"# hello\n\nmsgin\n", 3, "at least one message byte"},
      {"msgin 00 zz\n", 1, "\"zz\" is not a hex byte"},
      {"msgout 07\n", 1, "msgout takes no argument"},
      {"wait 10\n", 1, "duration"},
      {"wait 0ms\n", 1, "duration"},
      {"wait 2h\n", 1, "duration"},
      {"repeat\n", 1, "repeat takes one argument"},
      {"repeat -1\ndatain 1\nend\n", 1, "a count or forever"},
      {"datain 1\nend\n", 2, "end without repeat"},
      {"repeat 2\ndatain 1\n", 1, "repeat without end"},
      {"repeat 2\nend\n", 2, "is empty"},
      {"msgin 04\ndisconnect\ndatain 1\n", 3, "needs the connection"},
      {"reselect\n", 1, "needs a disconnection first"},
      {"busfree\nwait 1ms\n", 2, "nothing can follow busfree"},
      {"repeat forever\nmsgin 04\ndisconnect\nend\n", 4, "leave the connection as they found it"},
  };
  for (const BadScript& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      // A parse that returns instead of throwing is recorded as a failure, and the loop goes on to
      // the next row.
      parse_target_script(row.text);
      ADD_FAILURE() << "accepted";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line(), row.line);
      // The match is on a substring, so the message can carry more text. The full message is
      // printed when the substring is missing.
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
    }
  }
}

TEST(TargetScriptText, EveryStepReads) {
  // Each line becomes one step, end lines included: 15 lines give 15 steps. Leading spaces and "#"
  // comments are ignored.
  const TargetScript s = parse_target_script(
      "  datain 512   # the data\n"
      "dataout 3\n"
      "repeat 2\n"
      "  command 2\n"
      "  repeat forever\n"
      "    msgin 01 03 01 19 08\n"
      "  end\n"
      "end\n"
      "msgout\n"
      "status 02\n"
      "msgin 04\n"
      "disconnect\n"
      "wait 1.5ms\n"
      "reselect\n"
      "busfree");
  ASSERT_EQ(s.steps.size(), 15u);
  using K = ScriptStep::Kind;
  EXPECT_EQ(s.steps[0].kind, K::kDataIn);
  EXPECT_EQ(s.steps[0].count, 512u);
  // A repeat and its end point at each other. Step 2, "repeat 2", matches the end at index 7, and
  // that end matches back to 2.
  EXPECT_EQ(s.steps[2].match, 7u);
  EXPECT_EQ(s.steps[7].match, 2u);
  EXPECT_EQ(s.steps[4].count, ScriptStep::kForever);
  EXPECT_EQ(s.steps[5].bytes, (std::vector<std::uint8_t>{0x01, 0x03, 0x01, 0x19, 0x08}));
  EXPECT_EQ(s.steps[9].bytes, std::vector<std::uint8_t>{0x02});
  // 1.5ms becomes 1500 µs in nanoseconds.
  EXPECT_EQ(s.steps[12].duration, 1500 * kMicrosecond);
  EXPECT_EQ(s.steps[14].kind, K::kBusFree);
  EXPECT_EQ(s.steps[14].line, 15u);
}

TEST(TargetScriptText, Durations) {
  // 3600s is the longest duration taken, and 3601s is refused. A fraction must come to whole
  // nanoseconds: 1.25s does, 1.5ns does not. A number needs a unit, a unit needs a number, a
  // decimal point needs digits after it, and "m" is not a unit.
  const std::pair<const char*, std::optional<Nanos>> rows[] = {
      {"20us", 20 * kMicrosecond}, {"400ms", 400 * kMillisecond}, {"2s", 2 * kSecond},
      {"1.25s", 1250 * kMillisecond}, {"7ns", 7}, {"3600s", 3600 * kSecond},
      {"3601s", std::nullopt}, {"1.5ns", std::nullopt}, {"5", std::nullopt}, {"ms", std::nullopt},
      {"1.s", std::nullopt}, {"1..2s", std::nullopt}, {"2m", std::nullopt},
  };
  for (auto [text, want] : rows) EXPECT_EQ(parse_duration(text), want) << text;
}

// A disk at ID 3 whose every command follows a script.
struct Bench : simtest::DiskBench {
  explicit Bench(const char* script) : DiskBench(Settings(script), Pattern()) {}
  static std::vector<std::uint8_t> Pattern() {
    std::vector<std::uint8_t> v(16 * 512);
    // Byte i holds i × 7 + 1 mod 256, so a block at the wrong offset shows up. For example, byte
    // 512 is 3585 mod 256 = 1.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
  }
  static TargetSettings Settings(const char* script) {
    TargetSettings s;
    // The script is parsed once and shared as const by every command the target runs.
    s.faults.script = std::make_shared<const TargetScript>(parse_target_script(script));
    return s;
  }
};

TEST(ScriptedTarget, FollowsTheScriptAfterTheCdb) {
  // 100 + 28 = 128 bytes of data in two DATA IN phases, with a SAVE DATA POINTERS message (0x02)
  // between them. READ LBA 1 starts at image offset 512.
  Bench b("datain 100\nmsgin 02\ndatain 28\nstatus 02\nmsgin 00\n");
  Outcome o = b.run(cdb10(opcode::kRead10, 1, 1));
  EXPECT_TRUE(o.completed);
  EXPECT_EQ(o.status, 0x02);
  // The command's own data, from its start, in two phases.
  ASSERT_EQ(o.data_in.size(), 128u);
  EXPECT_TRUE(std::equal(o.data_in.begin(), o.data_in.end(), b.image.bytes().begin() + 512));
  EXPECT_EQ(b.phases(), (std::vector<Phase>{Phase::kMessageOut, Phase::kCommand, Phase::kDataIn, Phase::kMessageIn,
                                            Phase::kDataIn, Phase::kStatus, Phase::kMessageIn}));
  EXPECT_FALSE(b.target.connected());
  EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
}

TEST(ScriptedTarget, RestorePointersAndReselectionSendTheSameDataAgain) {
  // Each 8-byte pass ends in RESTORE POINTERS (0x03). Then 4 bytes go out, followed by SAVE DATA
  // POINTERS and DISCONNECT (0x02 0x04), a 1 ms wait, the reselection, and the last 4 bytes.
  Bench b(
      "repeat 2\n  datain 8\n  msgin 03\nend\n"
      "datain 4\nmsgin 02 04\ndisconnect\nwait 1ms\nreselect\n"
      "datain 4\nstatus 00\nmsgin 00\n");
  const Nanos start = b.clock.now();
  Outcome o = b.run(cdb10(opcode::kRead10, 0, 1));
  EXPECT_TRUE(o.completed);
  EXPECT_EQ(o.status, 0x00);
  EXPECT_EQ(o.reselections, 1);
  // The scripted 1 ms wait runs on the virtual clock, so at least that much virtual time passes.
  EXPECT_GE(b.clock.now() - start, kMillisecond);
  // Bytes 0-7 twice (each pass restored to the start), bytes 0-3, then
  // after the reselection bytes 4-7 from the pointer saved before the
  // disconnection.
  const auto sent = b.monitor.bytes_in(Phase::kDataIn);
  std::vector<std::uint8_t> want;
  for (int pass = 0; pass < 3; ++pass) want.insert(want.end(), b.image.bytes().begin(), b.image.bytes().begin() + 8);
  EXPECT_EQ(sent, want);
  // The initiator keeps only bytes 0-7, because each restore rewinds its own data pointer too.
  EXPECT_EQ(o.data_in, std::vector<std::uint8_t>(b.image.bytes().begin(), b.image.bytes().begin() + 8));
  EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
}

TEST(ScriptedTarget, PatternBeyondTheDataAndOutputTakenAndThrownAway) {
  // A TEST UNIT READY has no data of its own, so "datain 4" sends pattern bytes. "command 2" asks
  // for two bytes beyond the CDB, and "dataout 3" takes the three bytes passed as output.
  Bench b("datain 4\ncommand 2\ndataout 3\nmsgout\nstatus 00\nmsgin 00\n");
  Outcome o = b.run(cdb6(opcode::kTestUnitReady), {0x11, 0x22, 0x33});
  EXPECT_TRUE(o.completed);
  // No data of its own: byte P of the data is P mod 256.
  EXPECT_EQ(o.data_in, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(o.data_out_taken, 3u);
  // Six CDB bytes, two more asked for; NO OPERATION answered the msgout.
  EXPECT_EQ(b.monitor.bytes_in(Phase::kCommand).size(), 8u);
  EXPECT_EQ(b.monitor.bytes_in(Phase::kMessageOut).back(), 0x08);
  EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
}

TEST(ScriptedTarget, WaitHoldsBsyWithoutReqAndTheEndFreesTheBus) {
  // The target holds BSY through the 3 ms wait, sends one byte, and then runs off the end of its
  // script.
  Bench b("wait 3ms\ndatain 1\n");
  const Nanos start = b.clock.now();
  Outcome o = b.run(cdb10(opcode::kRead10, 0, 1));
  EXPECT_GE(b.clock.now() - start, 3 * kMillisecond);
  EXPECT_EQ(o.data_in.size(), 1u);
  // Ran off its end: bus free without COMMAND COMPLETE, the command gone.
  EXPECT_TRUE(o.bus_free_unexpected);
  EXPECT_FALSE(o.completed);
  EXPECT_FALSE(b.target.connected());
  EXPECT_EQ(b.target.disconnected_commands(), 0u);
  // The next command follows the script from its start.
  EXPECT_EQ(b.run(cdb10(opcode::kRead10, 0, 1)).data_in.size(), 1u);
}

TEST(ScriptedTarget, LatencyDisconnectsWhereAllowedAndHoldsTheBusOtherwise) {
  for (bool disc : {true, false}) {
    SCOPED_TRACE(disc ? "disconnect allowed" : "no disconnect privilege");
    Clock clock;
    ScsiBus bus{clock};
    BusMonitor monitor{bus};
    TestInitiator init{bus};
    MemoryImage image(std::vector<std::uint8_t>(8 * 512, 0x3C));
    Disk disk(image);
    TargetSettings s;
    // The default is no disconnection. Only the first pass switches to kEveryN.
    s.disconnect = DisconnectPolicy::kNever;
    s.latency = 40 * kMillisecond;
    if (disc) s.disconnect = DisconnectPolicy::kEveryN;
    Target target(bus, 3, s);
    target.attach_lun(0, disk);
    disk.clear_unit_attention();
    Request r;
    r.target = 3;
    r.cdb = cdb6(opcode::kTestUnitReady);
    r.disc_priv = true;
    // The 100 ms time-out is longer than the 40 ms latency, so both passes can complete.
    r.timeout = 100 * kMillisecond;
    const Nanos start = clock.now();
    Outcome o = init.run(r);
    EXPECT_TRUE(o.completed);
    EXPECT_GE(clock.now() - start, 40 * kMillisecond);
    // With kEveryN, the latency is spent disconnected. Under kNever the target holds the bus for
    // the whole 40 ms.
    EXPECT_EQ(o.disconnects, disc ? 1 : 0);
    EXPECT_TRUE(monitor.breaches().empty()) << monitor.report();
  }
}

}  // namespace
