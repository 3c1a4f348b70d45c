// The sg3_utils tasks: tur, sense, inquiry --vpd, modesense, raw, and dump
// and load with --skip, --seek and --count, on the disk and the CD-ROM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "cli_run.h"
#include "target_spec.h"

namespace {

using nlohmann::json;
using tooltest::read_file;
using tooltest::with;
using tooltest::run;
using tooltest::ScratchDir;
using tooltest::write_file;

// kBus puts a 64K disk at ID 0, which never disconnects, and a CD-ROM at ID 3. With no image key,
// the disk is held in memory. 64K is 128 blocks of 512 bytes, and the range tests below count
// against that.
const std::vector<std::string> kBus = {"--target", "0=disk,size=64K,disconnect=never", "--target", "3=cdrom"};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) { return tooltest::pattern(n, seed, 11); }

TEST(Tur, ReadyUnitsAreSilentRepeatsAreCountedAndAnAbsentLunFails) {
  for (const char* unit : {"0", "3"}) {
    // A ready unit answers with no output at all, and exit 0.
    auto r = run(with({"tur", unit}, kBus));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // With --number 3 the command is sent three times, and one summary line replaces the silence.
  auto n = run(with({"tur", "0", "--number", "3"}, kBus));
  EXPECT_EQ(n.out, "Completed 3 Test Unit Ready commands with 0 errors\n");
  // "0:1" is LUN 1 of ID 0, which kBus leaves empty. With --json the failed report still comes as
  // the JSON object on standard output, with its error count and sense, and the reason comes on
  // standard error.
  auto absent = run(with({"--json", "tur", "0:1"}, kBus));
  EXPECT_EQ(absent.status, 1);
  json j = json::parse(absent.out);
  EXPECT_EQ(j["errors"], 1);
  EXPECT_EQ(j["sense"]["asc"], 0x25);
  EXPECT_NE(absent.err.find("Logical unit not supported"), std::string::npos) << absent.err;
}

TEST(Sense, DecodesTheSenseAUnitHolds) {
  // Nothing has been sent since the bus reset: the unit attention is there.
  auto r = run(with({"--json", "sense", "3"}, kBus));
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["request_sense"]["key"], 6);
  EXPECT_EQ(j["request_sense"]["asc"], 0x29);
  // The whole sense buffer the unit returned is counted here: 18 bytes, and the key and ASC above
  // are decoded from it.
  EXPECT_EQ(j["bytes"], 18);
  auto text = run(with({"sense", "0"}, kBus));
  // The text form of the same query, on the disk this time.
  EXPECT_NE(text.out.find("Sense key: Unit Attention"), std::string::npos) << text.out;
}

TEST(InquiryVpd, PagesZeroSerialAndIdentificationOnDiskAndCdrom) {
  struct Case {
    const char* unit;
    const char* product;
    const char* serial;
  };
  const Case cases[] = {{"0", "SIM DISK", "CS00000001"}, {"3", "SIM CD-ROM", "CS30000002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    // The page number is written three ways across these runs: "0" in decimal, "0x80" with a
    // prefix and "83h" with a trailing h. The command accepts all three.
    auto pages = run(with({"--json", "inquiry", c.unit, "--vpd", "0"}, kBus));
    ASSERT_EQ(pages.status, 0) << pages.err;
    // The page list comes in decimal: 128 and 131 are 0x80 and 0x83, the two pages queried next.
    EXPECT_EQ(json::parse(pages.out)["pages"], json::parse("[0, 128, 131]"));
    auto serial = run(with({"--json", "inquiry", c.unit, "--vpd", "0x80"}, kBus));
    EXPECT_EQ(json::parse(serial.out)["serial"], c.serial);
    auto id = run(with({"--json", "inquiry", c.unit, "--vpd", "83h"}, kBus));
    json d = json::parse(id.out)["designators"].at(0);
    EXPECT_EQ(d["designator_type"], "T10 vendor identification");
    EXPECT_EQ(d["vendor_id"], "CARDSCSI");
    // The vendor-specific text is the product padded with spaces to 16 characters, then the
    // serial. For example, "SIM DISK" has 8 characters, gets 8 spaces, then "CS00000001".
    EXPECT_EQ(d["vendor_specific"], std::string(c.product) + std::string(16 - std::strlen(c.product), ' ') + c.serial);
    auto text = run(with({"inquiry", c.unit, "--vpd", "0x80"}, kBus));
    EXPECT_EQ(text.out, std::string("VPD INQUIRY: page 0x80, Unit serial number\n  Unit serial number: ") + c.serial + "\n");
  }
  // Page 0xb0 is not in the list that page 0 returned, so the unit refuses it and the command
  // exits 1.
  auto none = run(with({"inquiry", "0", "--vpd", "0xb0"}, kBus));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Invalid field in cdb"), std::string::npos) << none.err;
  // An absent LUN fails the VPD query just as it fails tur.
  EXPECT_EQ(run(with({"inquiry", "0:2", "--vpd", "0"}, kBus)).status, 1);
}

TEST(ModeSense, ThePagesEachDeviceKeeps) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> pages;
    int medium_type;
  };
  // "-6" is the short spelling of --six. Page control 1 on the CD-ROM lists the same pages as the
  // current values do.
  const Case cases[] = {
      {{"modesense", "0"}, {0x01, 0x08, 0x0A}, 0},
      {{"modesense", "0", "--six", "--page", "8"}, {0x08}, 0},
      {{"modesense", "3"}, {0x01, 0x0D}, 1},
      {{"modesense", "3", "-6", "--control", "1"}, {0x01, 0x0D}, 1},
  };
  for (const Case& c : cases) {
    auto r = run(with(with({"--json"}, c.args), kBus));
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    std::vector<int> got;
    for (auto& p : j["pages"]) got.push_back(p["page"]);
    EXPECT_EQ(got, c.pages);
    EXPECT_EQ(j["header"]["medium_type"], c.medium_type);
    // Each form, six-byte and ten-byte alike, returns exactly one block descriptor.
    EXPECT_EQ(j["block_descriptors"].size(), 1u);
  }
  auto text = run(with({"modesense", "0"}, kBus));
  // The text dump of the Caching page starts at offset 0000 with its page code 08.
  EXPECT_NE(text.out.find(">> Caching, page_control: current\n 0000  08 0a 00"), std::string::npos) << text.out;
  // Page control 3 asks for saved values, which these units refuse, so the command exits 1 with
  // the decoded reason.
  auto saved = run(with({"modesense", "0", "--control", "3"}, kBus));
  EXPECT_EQ(saved.status, 1);
  EXPECT_NE(saved.err.find("Saving parameters not supported"), std::string::npos) << saved.err;
}

TEST(Raw, AnyCdbWithDataInOrOutAndTheDecodedSense) {
  ScratchDir dir;
  std::string image = dir.file("disk.img");
  // With image= the disk lives in a file in the scratch directory. That is why a block written by
  // one run can be read back by the next run.
  std::vector<std::string> disk = {"--target", "0=disk,size=64K,image=" + image};
  // The fifth CDB byte, 0x24, is 36, the length that --in asks to receive.
  auto inq = run(with({"--json", "raw", "0", "12", "00", "00", "00", "24", "00", "--in", "36"}, disk));
  ASSERT_EQ(inq.status, 0) << inq.err;
  json j = json::parse(inq.out);
  EXPECT_EQ(j["bytes"], 36);
  // Each byte is two hex characters, so substr(16, 16) takes bytes 8 to 15 of the data.
  EXPECT_EQ(j["data"].get<std::string>().substr(16, 16), "4341524453435349");  // CARDSCSI

  // WRITE(10) of block 7 from a file, READ(10) of it into a file.
  auto block = pattern(512, 3);
  write_file(dir.file("blk"), block);
  // Each word is split into hex pairs: "2a00 0000 0007 00 0001 00" gives 2a 00 00 00 00 07 00 00
  // 01 00, ten bytes, with 00 00 00 07 as the block address.
  auto w = run(with({"raw", "0", "2a00", "0000", "0007", "00", "0001", "00", "--out", dir.file("blk")}, disk));
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find("SCSI Status: Good"), std::string::npos) << w.err;
  // The same READ(10) is spelled another way: "0x28" loses its prefix, and each single digit such
  // as "7" becomes "07".
  auto rd = run(with({"raw", "0", "0x28", "0", "0", "0", "0", "7", "0", "0", "1", "0", "--in", "512", "-o", dir.file("back")}, disk));
  ASSERT_EQ(rd.status, 0) << rd.err;
  EXPECT_EQ(read_file(dir.file("back")), block);
  EXPECT_NE(rd.err.find("Received 512 bytes of data"), std::string::npos) << rd.err;

  // A CHECK CONDITION: the status and the decoded sense, exit 1.
  auto past = run(with({"--json", "raw", "0", "28", "00", "00", "01", "00", "00", "00", "00", "01", "00", "--in", "512"}, disk));
  EXPECT_EQ(past.status, 1);
  json pj = json::parse(past.out);
  EXPECT_EQ(pj["scsi_status"], 2);
  EXPECT_EQ(pj["sense"]["asc"], 0x21);
  EXPECT_EQ(pj["bytes"], 0);
  // Without -o, the 8 received bytes are printed as a hex dump on standard output, and the row
  // starts at offset 0000.
  auto on_cd = run(with({"raw", "3", "25", "00", "00", "00", "00", "00", "00", "00", "00", "00", "--in", "8"}, kBus));
  ASSERT_EQ(on_cd.status, 0) << on_cd.err;
  EXPECT_NE(on_cd.out.find(" 0000  00 00 00 7f 00 00 08 00"), std::string::npos) << on_cd.out;

  struct Bad {
    std::vector<std::string> cdb;
    const char* says;
  };
  // Four refusals, each one matched by its message: only 5 bytes; --in with --out; a pair that is
  // not hex ("6g"); and an odd number of digits ("123").
  const Bad bad[] = {{{"12", "00", "00", "00", "24"}, "6 to 16 bytes"},
                     {{"12", "0", "0", "0", "24", "00", "--in", "36", "--out", dir.file("blk")}, "exclude"},
                     {{"1", "2", "3", "4", "5", "6g"}, "not a hexadecimal number"},
                     {{"123", "0", "0", "0", "0", "0"}, "hex pairs"}};
  for (const Bad& b : bad) {
    auto r = run(with(with({"raw", "0"}, b.cdb), disk));
    // Every one of these is a command-line error, so the exit status is 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
}

TEST(DumpLoad, SkipSeekAndCountInBlocksAsSgDd) {
  ScratchDir dir;
  std::string image = dir.file("disk.img");
  std::vector<std::string> disk = {"--target", "0=disk,size=64K,image=" + image};
  // The source file is 8 blocks, that is 4096 bytes.
  auto src = pattern(8 * 512, 5);
  write_file(dir.file("src"), src);
  // Blocks 2-4 of the file onto LBA 10-12 of the device.
  auto l = run(with({"--json", "load", "0", "-i", dir.file("src"), "--skip", "2", "--seek", "10", "--count", "3"}, disk));
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(json::parse(l.out)["bytes"], 3 * 512);
  auto img = read_file(image);
  EXPECT_TRUE(std::equal(src.begin() + 2 * 512, src.begin() + 5 * 512, img.begin() + 10 * 512));
  // Block 13, the first block past the copy, is still zero, so the load wrote no more than 3
  // blocks.
  EXPECT_TRUE(std::all_of(img.begin() + 13 * 512, img.begin() + 14 * 512, [](std::uint8_t b) { return b == 0; }));

  // LBA 10-12 into an existing file from its block 1 on: block 0 is kept.
  auto keep = pattern(4 * 512, 9);
  write_file(dir.file("out"), keep);
  // --skip counts device blocks and --seek counts file blocks, the other way round from load.
  auto d = run(with({"dump", "0", "-o", dir.file("out"), "--skip", "10", "--count", "3", "--seek", "1"}, disk));
  ASSERT_EQ(d.status, 0) << d.err;
  auto out = read_file(dir.file("out"));
  // The file keeps its size: seek 1 plus 3 blocks ends at block 4, exactly its old length.
  ASSERT_EQ(out.size(), 4u * 512);
  EXPECT_TRUE(std::equal(keep.begin(), keep.begin() + 512, out.begin()));
  EXPECT_TRUE(std::equal(src.begin() + 2 * 512, src.begin() + 5 * 512, out.begin() + 512));
  // The count on standard error is in sg_dd's form: whole records plus partial records.
  EXPECT_NE(d.err.find("3+0 records in"), std::string::npos) << d.err;

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  // The arithmetic, on a 128-block device with an 8-block file: skip 128 is past the last block
  // (127); 100 + 29 = 129 blocks; skip 9 is past the end of the file; skip 6 leaves 2 blocks,
  // fewer than 3; seek 125 needs room for 8 blocks but only 3 remain.
  const Bad bad[] = {
      {{"dump", "0", "-o", dir.file("x"), "--skip", "128"}, "beyond the end"},
      {{"dump", "0", "-o", dir.file("x"), "--skip", "100", "--count", "29"}, "beyond the end"},
      {{"load", "0", "-i", dir.file("src"), "--skip", "9"}, "beyond the end"},
      {{"load", "0", "-i", dir.file("src"), "--skip", "6", "--count", "3"}, "fewer than"},
      {{"load", "0", "-i", dir.file("src"), "--seek", "125"}, "more than"},
      {{"dump", "0", "-o", "/dev/null", "--seek", "1"}, "not a regular file"},
  };
  // The image is kept before the refusals so the test can show that none of them wrote a byte.
  const auto before = read_file(image);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.says);
    auto r = run(with(b.args, disk));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(image), before);
  // "x" is never created, so the range checks run before any output file is opened.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

}  // namespace
