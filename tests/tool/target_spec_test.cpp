// --target specifications: what is accepted, and the one-line errors.
#include <gtest/gtest.h>

#include "cli_run.h"
#include "target_spec.h"

namespace {

using cardscsi::parse_target_spec;
using cardscsi::TargetType;
using cardscsi::UsageError;

TEST(TargetSpec, ParsesEveryKey) {
  // One spec sets every key. size=16M is 16 << 20, which is 16777216 bytes.
  auto s = parse_target_spec(
      "2:1=disk,image=/tmp/x.img,size=16M,ro,sync=12/8,disconnect=every:4096,vendor=ACME,"
      "product=Disk One,revision=1.0,fault=busfree:datain,fault=excessin:32");
  EXPECT_EQ(s.id, 2);
  EXPECT_EQ(s.lun, 1);
  EXPECT_EQ(s.type, TargetType::kDisk);
  EXPECT_EQ(s.image, "/tmp/x.img");
  EXPECT_EQ(*s.size, 16u << 20);
  EXPECT_TRUE(s.read_only);
  EXPECT_EQ(s.sync.kind, cardscsi::SyncAnswer::kFixed);
  EXPECT_EQ(s.sync.period, 12);
  EXPECT_EQ(s.sync.offset, 8);
  EXPECT_EQ(s.disconnect.kind, cardscsi::DisconnectPolicy::kEvery);
  EXPECT_EQ(s.disconnect.every, 4096u);
  EXPECT_EQ(s.product, "Disk One");
  // A repeated fault key keeps both entries, in order. The text after the colon stays as text, so
  // "32" is not turned into a number.
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].name, "busfree");
  EXPECT_EQ(s.faults[0].arg, "datain");
  EXPECT_EQ(s.faults[1].arg, "32");

  // With no ":LUN" in the spec, the LUN is 0.
  auto cd = parse_target_spec("3=cdrom");
  EXPECT_EQ(cd.type, TargetType::kCdrom);
  EXPECT_EQ(cd.lun, 0);
}

TEST(TargetSpec, RejectsBadSpecsWithAReason) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each spec must be refused with a UsageError whose message holds the given phrase.
  const Case cases[] = {
      {"0", "ID[:LUN]=TYPE"},
      {"7=disk", "7 is the adapter"},
      {"x=disk", "not a number"},
      {"0:8=disk", "LUN must be"},
      {"0=tape", "neither disk nor cdrom"},
      {"0=disk,size=0", "multiple of 512"},
      {"0=disk,size=1000", "multiple of 512"},
      {"0=disk,size=12Q", "not a number"},
      {"0=disk,sync=fast", "accept, async, reject or F/O"},
      {"0=disk,sync=300/8", "bytes"},
      {"0=disk,disconnect=every:0", "every:N"},
      {"0=disk,vendor=MUCHTOOLONG", "at most 8"},
      {"0=disk,fault=explode", "unknown fault"},
      {"0=disk,fault=busfree:sideways", "needs a phase"},
      {"0=disk,fault=longmsg", "not a number"},
      {"0=disk,colour=blue", "unknown key"},
      {"0=disk,image=", "needs a value"},
      {"3=cdrom,ro", "always read-only"},
      {"0=disk,latency=3", "latency needs a duration"},
      {"0=disk,latency=2h", "latency needs a duration"},
      {"0=disk,fault=script", "script needs a file"},
      {"0=disk,fault=script:/nonexistent/x.script", "cannot read script /nonexistent/x.script"},
  };
  for (const Case& c : cases) {
    try {
      parse_target_spec(c.text);
      // Reaching this line means no exception was thrown, so the spec was wrongly accepted.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.text << ": " << e.what();
      // Errors reach the user as one line, so no message may hold a newline.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

TEST(TargetSpec, LatencyAndAScriptFile) {
  tooltest::ScratchDir dir;
  const std::string path = dir.file("t.script");
  // The script has five lines, but the "#" line is a comment, so only four steps count.
  std::ofstream(path) << "# slow, then the data\nwait 2s\ndatain 512\nstatus 00\nmsgin 00\n";
  auto s = parse_target_spec("0=disk,latency=1.5s,fault=script:" + path);
  // 1.5s is read as 1500 milliseconds of simulated time.
  EXPECT_EQ(*s.latency, 1500 * sim::kMillisecond);
  ASSERT_EQ(s.faults.size(), 1u);
  ASSERT_NE(s.faults[0].script, nullptr);
  EXPECT_EQ(s.faults[0].script->steps.size(), 4u);
  EXPECT_EQ(s.faults[0].script->steps[0].duration, 2 * sim::kSecond);
}

// A malformed script stops the program before anything runs: exit 2 and
// the line it could not read.
TEST(TargetSpec, AMalformedScriptIsRefusedWithItsLine) {
  tooltest::ScratchDir dir;
  const std::string path = dir.file("bad.script");
  std::ofstream(path) << "datain 512\nstatus 00\nmsgin 00 0x\n";
  // The script is read while the options are parsed, so scan never runs and standard output stays
  // empty.
  auto r = tooltest::run({"--target", "0=disk,size=64K,fault=script:" + path, "scan"});
  EXPECT_EQ(r.status, 2);
  // The message names the file, the line (3) and the exact token ("0x") it could not read.
  EXPECT_NE(r.err.find("script " + path + ", line 3: \"0x\" is not a hex byte"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

// A scripted target through the whole program: every command (READ
// CAPACITY, then the READ) gets 8 bytes, so the read ends short.
TEST(TargetSpec, AScriptedTargetServesTheProgram) {
  tooltest::ScratchDir dir;
  const std::string path = dir.file("short.script");
  std::ofstream(path) << "datain 8\nstatus 00\nmsgin 00\n";
  // READ CAPACITY and the one-block READ each get only 8 bytes from the script, where the READ
  // expects 512.
  auto r = tooltest::run({"--json", "--target", "0=disk,size=64K,fault=script:" + path, "read", "0", "--lba",
                          "0", "--blocks", "1", "-o", dir.file("out.bin")});
  EXPECT_EQ(r.status, 1) << r.err;
  // The report counts the 8 bytes that did arrive, and the status it reports is DATA_OVERRUN.
  EXPECT_NE(r.out.find("\"bytes\":8,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"srb_status\":\"DATA_OVERRUN\""), std::string::npos) << r.out;
}

}  // namespace
