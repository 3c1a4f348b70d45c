// The bus analyser: breaches it must catch, and its VCD read back by an
// independent reader (sigrok-cli).
#include "sim/bus_monitor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "sim/disk.h"
#include "test_initiator.h"

namespace {

using namespace sim;
using simtest::cdb6;
using simtest::Request;
using simtest::TestInitiator;

struct Bench {
  Bench() : image(std::vector<std::uint8_t>(16 * 512, 0x3C)), disk(image), target(bus, 1) {
    target.attach_lun(0, disk);
    // Cleared so that the first command of a test is answered normally and not with a pending unit
    // attention.
    disk.clear_unit_attention();
  }
  // Members are built in declaration order: the bus exists before the monitor, initiator and
  // target that take it, and the image exists before the disk that reads it.
  Clock clock;
  ScsiBus bus{clock};
  BusMonitor monitor{bus};
  TestInitiator init{bus};
  MemoryImage image;
  Disk disk;
  Target target;
};

TEST(BusMonitor, CleanExchangeHasNoBreachAndRecordsTheBytes) {
  Bench b;
  Request r;
  r.target = 1;
  r.cdb = cdb6(opcode::kInquiry, 0, 4);
  auto o = b.init.run(r);
  EXPECT_EQ(o.status, 0x00);
  EXPECT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
  // IDENTIFY (0xC0) is the only message out byte the initiator sends in a plain run.
  EXPECT_EQ(b.monitor.bytes_in(Phase::kMessageOut), (std::vector<std::uint8_t>{0xC0}));
  EXPECT_EQ(b.monitor.bytes_in(Phase::kCommand), r.cdb);
  EXPECT_EQ(b.monitor.bytes_in(Phase::kDataIn), o.data_in);
  EXPECT_EQ(b.monitor.bytes_in(Phase::kStatus), (std::vector<std::uint8_t>{0x00}));
  // All nine control letters are dashes and the data reads 00, so no device is still driving any
  // line when the exchange ends.
  EXPECT_EQ(b.monitor.signal_string(), "- - - - - - - - - db=00");
}

TEST(BusMonitor, CatchesAnInitiatorAckWithoutReq) {
  Bench b;
  ASSERT_TRUE(b.init.select(1, true));
  ASSERT_TRUE(b.init.wait_req(kMillisecond));
  b.init.send_byte(0xC0, true);  // IDENTIFY
  // The target now asks for the CDB. Injected fault: a second ACK pulse with
  // no REQ in front of it, right after a proper byte and short enough to be
  // over before the target asks for the next one.
  ASSERT_TRUE(b.init.wait_req(kMillisecond));
  // A proper byte first, so the stray pulse comes while REQ is already negated for it.
  b.init.send_byte(0x00);
  // ACK alone for 20 ns with no REQ; the pulse is short enough to end before the target raises REQ
  // for the next byte.
  b.init.set_lines(kACK);
  b.init.wait(20);
  b.init.set_lines(0);
  // Exactly one breach, so the proper handshakes around the pulse add none.
  ASSERT_EQ(b.monitor.count_breaches("ACK without REQ"), 1u) << b.monitor.report();
  EXPECT_FALSE(b.monitor.unexpected_breaches().empty());
  // Marking the breach as expected moves it out of unexpected_breaches without removing it from
  // the count.
  b.monitor.expect_breach("ACK without REQ");
  EXPECT_TRUE(b.monitor.unexpected_breaches().empty()) << b.monitor.report();
  // Ends the half-finished command so the target does not hold the bus.
  b.init.reset_bus();
}

TEST(BusMonitor, CatchesBusLevelBreaches) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> act;
    const char* breach;
  };
  const std::vector<Case> cases = {
      {"short reset", [](Bench& b) { b.init.reset_bus(10 * kMicrosecond); }, "less than the reset hold time"},
      {"selection without arbitration",
       [](Bench& b) {
         // SEL and two ID bits on the data lines with no arbitration phase before them.
         b.init.set(kSEL, 0x82);
         b.init.wait(kMicrosecond);
         b.init.set(0, 0);
       },
       "selection without a won arbitration"},
      {"SEL before the arbitration delay",
       [](Bench& b) {
         // A bus-free interval first, then SEL only 1 µs after BSY, which is shorter than the
         // arbitration delay.
         b.init.wait(kMicrosecond);
         b.init.set(kBSY, 0x80);
         b.init.wait(kMicrosecond);
         b.init.set(kBSY | kSEL, 0x80);
         b.init.wait(kMicrosecond);
         b.init.set(0, 0);
       },
       "before the arbitration delay"},
      {"ATN dropped during ACK in MESSAGE OUT",
       [](Bench& b) {
         ASSERT_TRUE(b.init.select(1, true));
         ASSERT_TRUE(b.init.wait_req(kMillisecond));
         // ATN is held with the first ACK and then dropped while ACK is still asserted.
         b.init.set(kATN | kACK, 0xC0);
         b.init.set(kACK, 0xC0);
         // Keeps ACK until the target negates REQ, so the breach happens inside a real handshake.
         b.init.wait_until([&] { return !(b.bus.lines() & kREQ); }, kMillisecond);
         b.init.set(0, 0);
         b.init.reset_bus();
       },
       "ATN negated while ACK asserted in MESSAGE OUT"},
      {"two data drivers",
       [](Bench& b) {
         ASSERT_TRUE(b.init.select(1, true));
         ASSERT_TRUE(b.init.wait_req(kMillisecond));
         b.init.send_byte(0xC0, true);
         // A second bus driver with no device behind it and no watched lines, used only to put
         // bits on the data lines.
         auto probe = b.bus.attach(nullptr, "probe", 0);
         b.bus.drive(probe, Drive{0, 0x10});
         // With the probe driving 0x10 and the initiator driving 0x01, two entries drive nonzero
         // data at the same time.
         b.init.set(0, 0x01);
         b.bus.drive(probe, Drive{});
         b.init.reset_bus();
       },
       "conflicting data drivers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.act(b);
    // At least one, because the same act may also trip other checks.
    EXPECT_GE(b.monitor.count_breaches(c.breach), 1u) << b.monitor.report();
  }
}

TEST(BusMonitor, VcdHasTheDeclaredWiresAndTimes) {
  Bench b;
  Request r;
  r.target = 1;
  r.cdb = cdb6(opcode::kTestUnitReady);
  b.init.run(r);
  std::ostringstream vcd;
  // data_vector adds the 8-bit data bus as one vector wire next to the single DB wires.
  b.monitor.write_vcd(vcd, VcdOptions{.data_vector = true});
  std::string s = vcd.str();
  EXPECT_NE(s.find("$timescale 1ns $end"), std::string::npos);
  EXPECT_NE(s.find("$scope module scsi $end"), std::string::npos);
  // The names are padded with spaces so that each one matches a whole wire name, not part of a
  // longer name.
  for (const char* w : {" BSY ", " SEL ", " RST ", " ATN ", " ACK ", " REQ ", " MSG ", " CD ", " IO ", " DB0 ", " DB7 "})
    EXPECT_NE(s.find(w), std::string::npos) << w;
  EXPECT_NE(s.find("$var wire 8 "), std::string::npos);
  // Every change is at its virtual time: the time of the last change appears.
  EXPECT_NE(s.find("#" + std::to_string(b.monitor.changes().back().time) + "\n"), std::string::npos);
}

TEST(BusMonitor, SigrokReadsTheBytesBackFromTheVcd) {
  // The test is skipped rather than failed on hosts without sigrok-cli.
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
  Bench b;
  Request r;
  r.target = 1;
  r.cdb = cdb6(opcode::kInquiry, 0, 6);
  b.init.run(r);
  ASSERT_TRUE(b.monitor.breaches().empty()) << b.monitor.report();
  // The process ID in the file name keeps parallel test runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("cardscsi_sigrok_" + std::to_string(::getpid()) + ".vcd");
  b.monitor.write_vcd_file(path.string());
  // The parallel decoder latches DB0 to DB7 on each rising edge of ACK.
  std::string cmd = "sigrok-cli -I vcd -i " + path.string() +
                    " -P parallel:clk=ACK:d0=DB0:d1=DB1:d2=DB2:d3=DB3:d4=DB4:d5=DB5:d6=DB6:d7=DB7:clock_edge=rising"
                    " -A parallel=items 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);  // sigrok-cli may abort at exit after printing: its output is what counts
  }
  std::filesystem::remove(path);
  std::vector<std::uint8_t> decoded;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each annotation line ends in the hex word after its last space.
    auto colon = line.rfind(' ');
    if (colon == std::string::npos) continue;
    decoded.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(colon + 1), nullptr, 16)));
  }
  // Every byte was on the data lines when the initiator asserted ACK. The
  // decoder reports a word at the next clock edge, so the last is missing.
  std::vector<std::uint8_t> crossed;
  for (const BusByte& x : b.monitor.bytes()) crossed.push_back(x.value);
  // At least two bytes, so that one byte is still compared after the last one is dropped.
  ASSERT_GE(crossed.size(), 2u);
  crossed.pop_back();
  EXPECT_EQ(decoded, crossed) << out;
}

}  // namespace
