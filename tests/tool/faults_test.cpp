// Inputs that once lost data or reported success falsely: numbers read as
// octal, outputs that were the image, unchecked writes, modes and links
// lost, bytes that ended the program, argument strings taken from the next
// word, lengths reported that never moved, a pulled card and dead targets
// shown as an empty bus, summaries mixed into the data, disks of 2 TiB and
// more, memory taken up front, and image sizes taken in silence.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <streambuf>

#include "cli_run.h"
#include "demo_iso.h"

namespace {

using nlohmann::json;
using tooltest::read_file;
using tooltest::with;
using tooltest::run;
using tooltest::ScratchDir;
using tooltest::write_file;

// Step 13 here, so byte i is i*13 + seed + i/512 modulo 256, which differs from the commands
// tests' data.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) { return tooltest::pattern(n, seed, 13); }

// Returns n bytes starting at offset at; the caller keeps at + n within the size of v.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t at, std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// Sorted so the list can be compared with a fixed one whatever order the directory yields.
std::vector<std::string> dir_entries(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ------------------------------------------------------------------ numbers

TEST(Numbers, DecimalOrHexNeverOctal) {
  ScratchDir dir;
  std::string image = dir.file("disk.img");
  std::vector<std::string> disk = {"--target", "0=disk,size=128K,disconnect=never,image=" + image};
  auto block = pattern(512, 5);
  write_file(dir.file("blk"), block);
  // 0100 is one hundred: the block lands at LBA 100, not 64.
  auto w = run(with({"write", "0", "--lba", "0100", "-i", dir.file("blk")}, disk));
  ASSERT_EQ(w.status, 0) << w.err;
  // The block sits at byte 100 * 512 = 51200 of the image.
  EXPECT_EQ(slice(read_file(image), 100 * 512, 512), block);

  struct Case {
    const char* lba;
    const char* blocks;
    std::uint64_t want_lba, want_blocks;
  };
  // "0x10" is 16. "010" is ten, not eight. "09" is nine, which octal would refuse. "10h" is 16 by
  // its suffix. "0X2" is 2, "00" is 0 and "0008" is 8.
  const Case cases[] = {{"0x10", "010", 16, 10}, {"09", "1", 9, 1}, {"10h", "0X2", 16, 2}, {"00", "0008", 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lba) + " " + c.blocks);
    auto r = run(with({"--json", "read", "0", "--lba", c.lba, "--blocks", c.blocks, "-o", dir.file("o")}, disk));
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["lba"], c.want_lba);
    EXPECT_EQ(j["blocks"], c.want_blocks);
    // bytes is blocks times 512, so "010" blocks report 5120.
    EXPECT_EQ(j["bytes"], c.want_blocks * 512);
  }

  // The same virtual cost for 0375 and 375.
  auto t = [&](const char* cycle) {
    auto r = run(with({"--json", "inquiry", "0", "--io-cycle-ns", cycle}, disk));
    EXPECT_EQ(r.status, 0) << r.err;
    // The inquiry's simulated time is the cost compared for the two spellings.
    return json::parse(r.out)["sim_time_ns"].get<std::uint64_t>();
  };
  EXPECT_EQ(t("0375"), t("375"));
}

TEST(Numbers, NegativeMalformedAndOutOfRangeAreRefused) {
  const std::vector<std::string> disk = {"--target", "0=disk,size=64K"};
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // A leading sign, a malformed number or a value beyond 64 bits is refused. So is a value outside
  // a limit: a cycle over 1000000 ns, a time-out of 0 or 3601, LUN 8, VPD page 0x100, a negative
  // size, or a message length over 65535.
  const Case cases[] = {
      {{"read", "0", "--lba", "-1", "--blocks", "1"}, "negative"},
      {{"read", "0", "--lba", "+1", "--blocks", "1"}, "no sign"},
      {{"read", "0", "--lba", "0x", "--blocks", "1"}, "not a number"},
      {{"read", "0", "--lba", "12abc", "--blocks", "1"}, "not a number"},
      {{"read", "0", "--lba", "99999999999999999999999", "--blocks", "1"}, "out of range"},
      {{"inquiry", "0", "--card-pull-ns", "-1"}, "negative"},
      {{"inquiry", "0", "--io-cycle-ns", "1000001"}, "out of range"},
      {{"inquiry", "0", "--seed", "-5"}, "negative"},
      {{"inquiry", "0", "--timeout", "0"}, "out of range"},
      {{"inquiry", "0", "--timeout", "3601"}, "out of range"},
      {{"inquiry", "0:8"}, "out of range"},
      {{"inquiry", "-1"}, "negative"},
      {{"inquiry", "0", "--vpd", "0x100"}, "out of range"},
      {{"inquiry", "0", "--target", "0=disk,size=-1M"}, "negative"},
      {{"inquiry", "0", "--target", "0=disk,fault=longmsg:0x10000"}, "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.says);
    auto args = c.args;
    // Cases that bring no --target of their own get the 64K disk added.
    if (std::find(args.begin(), args.end(), "--target") == args.end()) args = with(args, disk);
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Every refusal is exit 2 with the reason in exactly one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// ------------------------------------------------------------------ outputs that are inputs

TEST(SameFile, AnOutputThatIsAnImageOrAnotherOutputIsRefusedBeforeAnythingIsTouched) {
  ScratchDir dir;
  std::string image = dir.file("disk.img");
  const auto keep = pattern(64 * 1024, 1);
  write_file(image, keep);
  // A symbolic link and a hard link give two more names for the image file.
  ASSERT_EQ(::symlink(image.c_str(), dir.file("link.img").c_str()), 0);
  ASSERT_EQ(::link(image.c_str(), dir.file("hard.img").c_str()), 0);
  write_file(dir.file("in.bin"), pattern(512, 2));
  const std::vector<std::string> disk = {"--target", "0=disk,image=" + image};
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each case would write to a file that is already in use: the image by any of its names, or one
  // file named by two outputs. The last case puts -o on the path the image would be created at.
  const Case cases[] = {
      {"-o the image", with({"dump", "0", "-o", image}, disk)},
      {"-o a symbolic link to it", with({"dump", "0", "-o", dir.file("link.img")}, disk)},
      {"-o a hard link to it", with({"read", "0", "--lba", "0", "--blocks", "1", "-o", dir.file("hard.img")}, disk)},
      {"--trace-vcd the image", with({"inquiry", "0", "--trace-vcd", image}, disk)},
      {"--trace-regs the image", with({"inquiry", "0", "--trace-regs", dir.file("link.img")}, disk)},
      {"both traces one new file",
       with({"inquiry", "0", "--trace-vcd", dir.file("t.out"), "--trace-regs", dir.file("./t.out")}, disk)},
      {"-o the input", with({"raw", "0", "12", "00", "00", "00", "24", "00", "--out", dir.file("in.bin"),
                             "--trace-regs", dir.file("in.bin")}, disk)},
      {"-o an image yet to be created",
       {"dump", "0", "-o", dir.file("new.img"), "--target", "0=disk,size=64K,image=" + dir.file("new.img")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("same file"), std::string::npos) << r.err;
  }
  // The refusals came before any file was opened: the image is unchanged, no t.out or new.img
  // exists, and link.img is still a symbolic link.
  EXPECT_EQ(read_file(image), keep);
  EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"disk.img", "hard.img", "in.bin", "link.img"}));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("link.img").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ------------------------------------------------------------------ write errors, modes, links

// A stream whose writes fail, as standard output on a full disk.
struct FullBuf : std::streambuf {
  // overflow refuses every single character and xsputn reports nothing written, so any write to
  // the stream sets its bad bit.
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Writes, EveryWriteIsCheckedAndAFailureNamesTheFile) {
  FullBuf full;
  std::ostream out(&full);
  std::ostringstream err;
  // The listing cannot be written, so the scan must fail with status 1 and name standard output.
  int status = cardscsi::run_cli({"scan", "--target", "0=disk,size=64K"}, out, err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.str().find("standard output"), std::string::npos) << err.str();

  // The rest needs /dev/full, whose writes fail with "No space left on device".
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const char* cmd : {"read", "dump"}) {
    SCOPED_TRACE(cmd);
    std::vector<std::string> args = {cmd, "0", "-o", "/dev/full", "--target", "0=disk,size=64K"};
    if (std::string(cmd) == "read") args = with(args, {"--lba", "0", "--blocks", "4"});
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // The message gives the path and the system's error text.
    EXPECT_NE(r.err.find("writing /dev/full: No space left on device"), std::string::npos) << r.err;
  }
}

TEST(Writes, AReplacedOutputKeepsItsModeAndALinkIsWrittenThrough) {
  ScratchDir dir;
  const std::vector<std::string> disk = {"--target", "0=disk,size=64K"};
  std::string secret = dir.file("secret.bin");
  write_file(secret, pattern(100, 1));
  // Mode 0600 on the old file is what the new output must keep.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  auto r = run(with({"read", "0", "--lba", "0", "--blocks", "2", "-o", secret}, disk));
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // Masking with 07777 keeps only the permission and special bits. 1024 bytes, two blocks, show
  // the old 100-byte content was replaced.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 1024);

  // Through a link, also one whose target does not exist yet.
  std::filesystem::create_directories(dir.path / "real");
  write_file(dir.file("real/target.bin"), pattern(10, 2));
  ASSERT_EQ(::symlink("real/target.bin", dir.file("link.bin").c_str()), 0);
  // This link points at a file that does not exist yet.
  ASSERT_EQ(::symlink("real/later.bin", dir.file("dangling.bin").c_str()), 0);
  for (const char* name : {"link.bin", "dangling.bin"}) {
    SCOPED_TRACE(name);
    auto l = run(with({"read", "0", "--lba", "0", "--blocks", "1", "-o", dir.file(name)}, disk));
    ASSERT_EQ(l.status, 0) << l.err;
    ASSERT_EQ(::lstat(dir.file(name).c_str(), &st), 0);
    // The name is still a link, so the data went through it instead of replacing the link with a
    // regular file.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir.file(name)).size(), 512u);
  }
  // Writing through the dangling link created its target, which holds one block.
  EXPECT_EQ(read_file(dir.file("real/later.bin")).size(), 512u);
}

// ------------------------------------------------------------------ text from outside

TEST(OutsideText, BytesThatAreNotUtf8OrAreControlsNeverEndTheProgram) {
  ScratchDir dir;
  // A path that is not UTF-8 reaches the JSON as "output".
  std::string odd = dir.file("out\xff\xfe.bin");
  auto r = run({"--json", "read", "0", "--lba", "0", "--blocks", "1", "-o", odd, "--target", "0=disk,size=64K"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The key still parses as JSON text, with a replacement sequence where the path's invalid bytes
  // were.
  EXPECT_NE(json::parse(r.out)["output"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);

  // So does a bad argument, in the error; the ESC is escaped on the terminal.
  auto bad = run({"--json", "scan", "--target", "0=disk,colour=\x1b[31m\xff"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(json::parse(bad.out).contains("error"));
  EXPECT_EQ(bad.err.find('\x1b'), std::string::npos) << bad.err;
  // On the terminal the escape byte is written as the four characters \x1b followed by the rest of
  // the text.
  EXPECT_NE(bad.err.find("\\x1b[31m"), std::string::npos) << bad.err;

  // And a volume label from an image, in both outputs of the demo.
  auto iso = cardscsi::make_demo_iso();
  const char label[] = "\x1b]0;owned\x07\xff\xfe";
  // Sector 16 of 2048 bytes, offset 40, is where ISO 9660 keeps the primary volume descriptor's
  // volume identifier. sizeof counts the terminating NUL, hence the - 1.
  std::copy(label, label + sizeof label - 1, iso.begin() + 16 * 2048 + 40);
  write_file(dir.file("odd.iso"), iso);
  std::vector<std::string> bus = {"--target", "0=disk,size=64K", "--target", "3=cdrom,image=" + dir.file("odd.iso")};
  auto text = run(with({"demo"}, bus));
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  // The text output shows the label with its control bytes escaped.
  EXPECT_NE(text.out.find("volume \"\\x1b]0;owned\\x07"), std::string::npos) << text.out;
  auto j = run(with({"--json", "demo"}, bus));
  EXPECT_EQ(j.status, 0) << j.err;
  // JSON keeps the label's bytes as they are, and the encoder escapes the controls itself.
  EXPECT_EQ(json::parse(j.out)["cdrom_test"]["volume"].get<std::string>().substr(0, 6), "\x1b]0;ow");
}

// ------------------------------------------------------------------ argument strings

TEST(ArgumentString, EmptyOrHyphenStringsAreValuesAndOptionsAfterThemStillWork) {
  // An empty value for --args still counts as its value, so "scan" after it remains the command.
  auto empty = run({"--json", "--args", "", "scan", "--target", "0=disk,size=64K"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out)["command"], "scan");

  struct Case {
    std::vector<std::string> args;
    std::string string;
    std::vector<int> no_disconnect;
  };
  // -ND3 after args is the string although it starts with a hyphen, and after "--" even "--json"
  // is. With --json taken as an option first, lower-case "-nd5" still names ID 5. An empty string
  // names none.
  const Case cases[] = {
      {{"args", "-ND3", "--json"}, "-ND3", {3}},
      {{"--json", "args", "--", "--json"}, "--json", {}},
      {{"args", "--json", "-nd5"}, "-nd5", {5}},
      {{"args", "", "--json"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.string);
    auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["command"], "args");
    EXPECT_EQ(j["string"], c.string);
    // json(vector) makes a JSON array, empty in the second and fourth cases.
    EXPECT_EQ(j["no_disconnect"], json(c.no_disconnect));
  }
}

// ------------------------------------------------------------------ bytes moved

TEST(BytesMoved, AFailedCommandReportsWhatCrossedTheBusNotWhatWasAsked) {
  ScratchDir dir;
  write_file(dir.file("in.bin"), pattern(4096, 3));
  write_file(dir.file("ro.img"), pattern(65536, 4));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each case fails after the command reached the target: a bus free in DATA IN or in DATA OUT, or
  // a write refused by a read-only disk.
  const Case cases[] = {
      {"inquiry, bus free in DATA IN", {"inquiry", "0", "--target", "0=disk,size=64K,fault=busfree:datain"}},
      {"write, bus free in DATA OUT",
       {"write", "0", "--lba", "0", "-i", dir.file("in.bin"), "--target", "0=disk,size=64K,fault=busfree:dataout"}},
      {"load, bus free in DATA OUT",
       {"load", "0", "-i", dir.file("in.bin"), "--target", "0=disk,size=64K,fault=busfree:dataout"}},
      {"write to a read-only disk",
       {"write", "0", "--lba", "0", "-i", dir.file("in.bin"), "--target", "0=disk,ro,image=" + dir.file("ro.img")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(with({"--json"}, c.args));
    EXPECT_EQ(r.status, 1) << r.err;
    // bytes counts what crossed the bus, which is 0 in every case, not the length asked for.
    EXPECT_EQ(json::parse(r.out)["bytes"], 0) << r.out;
  }
}

// ------------------------------------------------------------------ a pulled card

TEST(CardPull, AGoneCardIsReportedAsSuch) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{"scan"}}, {{"capacity", "0"}}, {{"reset"}}, {{"tur", "0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // With the card pulled at 0 ns, each of the four commands must report the removal and exit 1.
    auto r = run(with(c.args, {"--json", "--card-pull-ns", "0", "--target", "0=disk,size=64K"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("card removed at 0 ns"), std::string::npos) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["card_removed_ns"], 0);
    EXPECT_EQ(j["breaches"], json::array()) << r.out;  // what the removal caused is not the driver's
  }

  // Pulled in the middle of a dump: no output file, the removal as the reason.
  ScratchDir dir;
  std::vector<std::string> disk = {"--target", "0=disk,size=4M,disconnect=never"};
  auto whole = run(with({"--json", "dump", "0", "-o", dir.file("whole.img")}, disk));
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The simulated time a whole dump takes sets the pull point below.
  auto end = json::parse(whole.out)["sim_time_ns"].get<std::uint64_t>();
  // Pulling the card 200 ms of simulated time before a whole dump would end stops this one part
  // way.
  auto r = run(with({"--json", "dump", "0", "-o", dir.file("cut.img"), "--card-pull-ns", std::to_string(end - 200'000'000)},
                    disk));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("card removed at"), std::string::npos) << r.err;
  json j = json::parse(r.out);
  // 4u << 20 is 4 MiB, the whole disk, so fewer bytes means the dump was cut short.
  EXPECT_LT(j["bytes"].get<std::uint64_t>(), 4u << 20);
  EXPECT_EQ(j["breaches"], json::array()) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("cut.img")));
}

// ------------------------------------------------------------------ dead targets

// A target that holds the bus is given up when the command's time-out runs
// out, and --timeout sets that time-out.
TEST(Timeout, AHeldBusIsGivenUpWhenTheCommandsTimeOutRunsOut) {
  auto at = [](const char* seconds) {
    // The holdbsy target keeps the bus, so the inquiry ends on the time-out and reports TIMEOUT.
    auto r = run({"--json", "--timeout", seconds, "--target", "0=disk,size=64K,fault=holdbsy", "inquiry", "0"});
    EXPECT_EQ(r.status, 1) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["srb_status"], "TIMEOUT");
    return j["sim_time_ns"].get<std::uint64_t>();
  };
  // The run also holds the start-up and the recovery, the same in both.
  const std::uint64_t one = at("1"), three = at("3");
  // With a 1 s time-out the run takes at least 1 s. Going to 3 s adds at least 2 s but under 3 s,
  // since start-up and recovery cost the same in both runs.
  EXPECT_GE(one, 1'000'000'000u);
  EXPECT_GE(three - one, 2'000'000'000u);
  EXPECT_LT(three - one, 3'000'000'000u);
}

TEST(Scan, UnitsThatCannotBeReadAreReportedNotHidden) {
  // Each fault makes target 2's INQUIRY fail while target 0 stays readable.
  for (const char* fault : {"holdbsy", "stuckreq", "busfree:command", "busfree:datain"}) {
    SCOPED_TRACE(fault);
    auto r = run({"--json", "scan", "--target", "0=disk,size=64K", "--target",
                  std::string("2=disk,size=64K,fault=") + fault});
    // One unit that could not be read fails the scan with status 1, even though another unit was
    // listed.
    EXPECT_EQ(r.status, 1);
    json j = json::parse(r.out);
    ASSERT_EQ(j["devices"].size(), 1u) << r.out;
    EXPECT_EQ(j["devices"][0]["hctl"], "0:0:0:0");
    ASSERT_GE(j["failures"].size(), 1u);
    EXPECT_EQ(j["failures"][0]["hctl"], "0:0:2:0");
    EXPECT_NE(r.err.find("[0:0:2:0] INQUIRY failed: "), std::string::npos) << r.err;
  }
  // A target that never answers selection is an empty ID, not a failure.
  auto quiet = run({"scan", "--target", "0=disk,size=64K", "--target", "2=disk,size=64K,fault=noselect"});
  // Unlike the faults above, noselect gives a clean scan: status 0 and nothing on standard error.
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
}

// ------------------------------------------------------------------ standard output holds the data

TEST(StandardStreams, DataOnStandardOutputSummaryOnStandardErrorAndStandardInputAsAFile) {
  ScratchDir dir;
  std::string image = dir.file("disk.img");
  std::vector<std::string> disk = {"--target", "0=disk,size=64K,image=" + image};
  auto data = pattern(2048, 7);
  // "-" as the input reads the given string in place of a file: 2048 bytes, four blocks written at
  // LBA 3.
  auto w = tooltest::run_with_input(with({"write", "0", "--lba", "3", "-i", "-"}, disk),
                                    std::string(data.begin(), data.end()));
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(w.out.empty()) << w.out;
  auto r = run(with({"read", "0", "--lba", "3", "--blocks", "4", "-o", "-"}, disk));
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output holds exactly the data and nothing else, since the summary went to standard
  // error.
  EXPECT_EQ(std::vector<std::uint8_t>(r.out.begin(), r.out.end()), data);
  EXPECT_NE(r.err.find("4+0 records in\n4+0 records out\n"), std::string::npos) << r.err;
  // "-" means standard output, so no file named "-" appears in the working directory.
  EXPECT_FALSE(std::filesystem::exists("-"));
  // Standard output cannot hold both the data and the JSON report.
  EXPECT_EQ(run(with({"--json", "dump", "0", "-o", "-"}, disk)).status, 2);
}

// ------------------------------------------------------------------ 2 TiB and more

TEST(LargeDisks, TwoTiBAndMoreUseTheSixteenByteCommands) {
  ScratchDir dir;
  struct Case {
    std::uint64_t bytes;
    std::uint64_t lba;  // the last block
  };
  // 2 TiB / 512 is 2^32 blocks, last LBA 0xFFFFFFFF, the top 32-bit value. 3 TiB is 3 * 2^31 =
  // 0x180000000 blocks, last 0x17FFFFFFF, which needs more than 32 bits.
  const Case cases[] = {{std::uint64_t{2} << 40, 0xFFFFFFFFull}, {std::uint64_t{3} << 40, 0x17FFFFFFFull}};
  auto block = pattern(512, 9);
  write_file(dir.file("blk"), block);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string image = dir.file("big.img");
    // The file is removed first so that O_EXCL can create a fresh one for each case.
    std::filesystem::remove(image);
    {
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      // ftruncate makes the file that large without writing data; a file system that refuses the
      // size skips the test.
      if (::ftruncate(fd, static_cast<off_t>(c.bytes)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the file system holds no sparse file this large";
      }
      ::close(fd);
    }
    // With no size=, the disk's size comes from the image file.
    std::vector<std::string> disk = {"--target", "0=disk,disconnect=never,image=" + image};
    auto cap = run(with({"--json", "capacity", "0"}, disk));
    ASSERT_EQ(cap.status, 0) << cap.err;
    json cj = json::parse(cap.out);
    EXPECT_EQ(cj["blocks"], c.lba + 1);
    EXPECT_EQ(cj["last_lba"], c.lba);
    auto text = run(with({"capacity", "0"}, disk));
    EXPECT_NE(text.out.find(fmt::format("Number of logical blocks={}", c.lba + 1)), std::string::npos) << text.out;

    // The last two blocks, written and read back through the image file.
    auto two = pattern(1024, 4);
    write_file(dir.file("two"), two);
    // Starting at c.lba - 1, the 1024 bytes cover exactly the last two blocks.
    auto w = run(with({"write", "0", "--lba", std::to_string(c.lba - 1), "-i", dir.file("two")}, disk));
    ASSERT_EQ(w.status, 0) << w.err;
    auto r = run(with({"read", "0", "--lba", std::to_string(c.lba - 1), "--blocks", "2", "-o", dir.file("back")}, disk));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("back")), two);
    int fd = ::open(image.c_str(), O_RDONLY);
    std::vector<std::uint8_t> at(1024);
    // pread reads from byte (c.lba - 1) * 512, so the check does not go through the program under
    // test.
    ASSERT_EQ(::pread(fd, at.data(), at.size(), static_cast<off_t>((c.lba - 1) * 512)), 1024);
    ::close(fd);
    EXPECT_EQ(at, two);
    std::filesystem::remove(image);
  }
}

TEST(LargeDisks, InMemoryDisksTakeNoMemoryUpFront) {
  // 16 TiB could not be allocated; untouched blocks cost nothing.
  auto r = run({"--json", "capacity", "0", "--target", "0=disk,size=16T"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 16 TiB / 512 is 2^44 / 2^9 = 2^35 blocks.
  EXPECT_EQ(json::parse(r.out)["blocks"], std::uint64_t{1} << 35);
  // 0x7FFFFFFFF is 2^35 - 1, the very last block.
  auto read = run({"--json", "read", "0", "--lba", "0x7FFFFFFFF", "--blocks", "1", "--target", "0=disk,size=16T"});
  ASSERT_EQ(read.status, 0) << read.err;
  // Without -o the JSON gives the data as hex. 512 unwritten bytes read as zero give 1024 '0'
  // digits.
  EXPECT_EQ(json::parse(read.out)["data"], std::string(1024, '0'));
}

// ------------------------------------------------------------------ image sizes

TEST(ImageSizes, ASizeThatDiffersIsRefusedUnlessTheImageIsGrownOnPurpose) {
  ScratchDir dir;
  const auto data = pattern(64 * 1024, 6);
  struct Case {
    const char* name;
    std::size_t have;  // bytes in the image before (of data)
    std::string keys;
    int status;
    const char* says;          // on refusal
    std::uint64_t size_after;  // of the file
  };
  // 1000 bytes with size=1K,grow become 1024 bytes, or 2 blocks. size=1M on an empty image gives 1
  // << 20 bytes, or 2048 blocks.
  const Case cases[] = {
      {"larger size=", 65536, ",size=128K", 2, "add grow", 65536},
      {"smaller size=", 65536, ",size=32K", 2, "never shrunk", 65536},
      {"smaller size= with grow", 65536, ",size=32K,grow", 2, "never shrunk", 65536},
      {"a part block", 1000, "", 2, "whole number of 512-byte blocks", 1000},
      {"an empty image without size=", 0, "", 2, "give size=", 0},
      {"size= as it is", 65536, ",size=64K", 0, "", 65536},
      {"grow", 65536, ",size=128K,grow", 0, "", 131072},
      {"a part block grown", 1000, ",size=1K,grow", 0, "", 1024},
      {"an empty image with size=", 0, ",size=1M", 0, "", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = dir.file("disk.img");
    // Each case rewrites disk.img with the first have bytes of the data.
    write_file(image, slice(data, 0, c.have));
    auto r = run({"--json", "capacity", "0", "--target", "0=disk,image=" + image + c.keys});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status) EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    else EXPECT_EQ(json::parse(r.out)["blocks"], c.size_after / 512);
    auto after = read_file(image);
    EXPECT_EQ(after.size(), c.size_after);
    // The bytes present before the run are unchanged, so growing only appends and a refusal
    // changes nothing.
    EXPECT_EQ(slice(after, 0, std::min<std::size_t>(c.have, after.size())), slice(data, 0, std::min<std::size_t>(c.have, after.size())));
  }
  // A CD-ROM image of a part sector is refused too.
  write_file(dir.file("odd.iso"), pattern(2048 * 3 + 5, 1));
  // 2048 * 3 + 5 = 6149 bytes: three sectors and 5 bytes more.
  auto cd = run({"capacity", "3", "--target", "3=cdrom,image=" + dir.file("odd.iso")});
  EXPECT_EQ(cd.status, 2);
  EXPECT_NE(cd.err.find("whole number of 2048-byte blocks"), std::string::npos) << cd.err;
}

}  // namespace
