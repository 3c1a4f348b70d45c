// cardscsi with tools from outside the project: a FAT file system made by
// mkfs.fat and mtools goes onto a disk and back; an ISO made by xorriso is
// read back from a CD-ROM; sigrok-cli decodes the CDB of a READ from the
// bus trace.
#include <gtest/gtest.h>

#include <sstream>

#include "cli_run.h"

namespace {

using tooltest::have;
using tooltest::read_file;
using tooltest::run;
using tooltest::ScratchDir;
using tooltest::shell;

TEST(RoundTrip, FatFileSystemLoadedAndDumpedStaysValid) {
  if (!have("mkfs.fat") || !have("mcopy") || !have("mdir") || !have("fsck.fat"))
    GTEST_SKIP() << "dosfstools or mtools are not installed";
  ScratchDir dir;
  std::string fat = dir.file("fat.img");
  std::string env = "MTOOLS_SKIP_CHECK=1 ";
  ASSERT_EQ(shell("mkfs.fat -C -n CARDSCSI " + fat + " 64 >/dev/null 2>&1").first, 0);
  {
    std::ofstream(dir.file("HELLO.TXT")) << "hello from the simulated disk\n";
    std::ofstream(dir.file("NOTES.TXT")) << std::string(3000, 'n');
  }
  ASSERT_EQ(shell(env + "mcopy -i " + fat + " " + dir.file("HELLO.TXT") + " " + dir.file("NOTES.TXT") + " ::/").first, 0);

  // Each run is a new machine: an image file keeps the disk between them.
  std::vector<std::string> target = {"--target", "0=disk,size=64K,image=" + dir.file("disk.img")};
  auto load = run({"load", "0", "-i", fat, target[0], target[1]});
  ASSERT_EQ(load.status, 0) << load.err;
  std::string back = dir.file("back.img");
  auto dump = run({"dump", "0", "-o", back, target[0], target[1]});
  ASSERT_EQ(dump.status, 0) << dump.err;

  auto fsck = shell("fsck.fat -n " + back + " 2>&1");
  EXPECT_EQ(fsck.first, 0) << fsck.second;
  auto mdir = shell(env + "mdir -b -i " + back + " ::/ 2>&1");
  EXPECT_EQ(mdir.first, 0) << mdir.second;
  EXPECT_NE(mdir.second.find("HELLO.TXT"), std::string::npos) << mdir.second;
  EXPECT_NE(mdir.second.find("NOTES.TXT"), std::string::npos) << mdir.second;
  auto type = shell(env + "mtype -i " + back + " ::/HELLO.TXT");
  EXPECT_EQ(type.second, "hello from the simulated disk\n");
}

TEST(RoundTrip, IsoFromXorrisoReadBackByteForByte) {
  if (!have("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  std::ofstream(dir.path / "tree" / "README.TXT") << "a file on the simulated CD-ROM\n";
  std::string iso = dir.file("x.iso");
  ASSERT_EQ(shell("xorriso -as mkisofs -quiet -no-pad -V CARDSCSI_TEST -o " + iso + " " + (dir.path / "tree").string() +
                  " >/dev/null 2>&1").first,
            0);
  auto r = run({"dump", "2", "-o", dir.file("back.iso"), "--target", "2=cdrom,image=" + iso});
  ASSERT_EQ(r.status, 0) << r.err;
  auto original = read_file(iso);
  ASSERT_GT(original.size(), 16u * 2048);
  EXPECT_EQ(read_file(dir.file("back.iso")), original);
}

TEST(RoundTrip, SigrokDecodesTheReadCdbFromTheBusTrace) {
  if (!have("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
  ScratchDir dir;
  std::string vcd = dir.file("read.vcd");
  // No disconnection and a single block keep the trace short.
  auto r = run({"read", "0", "--lba", "5", "--blocks", "1", "-o", dir.file("blk.bin"), "--target",
                "0=disk,size=64K,disconnect=never", "--trace-vcd", vcd});
  ASSERT_EQ(r.status, 0) << r.err;
  // The trace spans the bus reset's settle time: compress idle stretches.
  auto out = shell("sigrok-cli -I vcd:compress=1000 -i " + vcd +
                   " -P parallel:clk=ACK:d0=DB0:d1=DB1:d2=DB2:d3=DB3:d4=DB4:d5=DB5:d6=DB6:d7=DB7:clock_edge=rising"
                   " -A parallel=items 2>/dev/null")
                 .second;  // sigrok-cli may abort at exit after printing: its output is what counts
  std::vector<std::uint8_t> decoded;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    decoded.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(space + 1), nullptr, 16)));
  }
  const std::vector<std::uint8_t> cdb = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  EXPECT_NE(std::search(decoded.begin(), decoded.end(), cdb.begin(), cdb.end()), decoded.end())
      << "decoded " << decoded.size() << " bytes:\n" << out.substr(0, 4000);
}

}  // namespace
