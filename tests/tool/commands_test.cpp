// The commands against the simulated machine, in-process through run_cli:
// what they report, the JSON keys scripts rely on, exit statuses, and that
// a failing command leaves files alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "cli_run.h"
#include "commands.h"

namespace {

using nlohmann::json;
using tooltest::read_file;
using tooltest::with;
using tooltest::run;
using tooltest::ScratchDir;
using tooltest::write_file;

const std::vector<std::string> kSmallDisk = {"--target", "0=disk,size=64K,disconnect=never"};

// The commands tests use step 7, so byte i of pattern(n, seed) is i*7 + seed + i/512, modulo 256.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) { return tooltest::pattern(n, seed, 7); }

TEST(Scan, DefaultMachineListsTheDiskAndTheCdromWithTheAgreedTransfer) {
  auto r = run({"--json", "scan"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  ASSERT_EQ(j["devices"].size(), 2u) << r.out;
  json disk = j["devices"][0];
  EXPECT_EQ(disk["hctl"], "0:0:0:0");
  EXPECT_EQ(disk["type"], "disk");
  EXPECT_EQ(disk["peripheral_type"], 0);
  EXPECT_EQ(disk["vendor"], "CARDSCSI");
  // 131072 blocks of 512 bytes are 67,108,864 bytes, which the human line below shows as 67.1MB.
  EXPECT_EQ(disk["blocks"], 131072);
  EXPECT_EQ(disk["block_size"], 512);
  EXPECT_EQ(disk["sync"], json::parse(R"({"period_factor": 25, "offset": 8})"));
  json cd = j["devices"][1];
  EXPECT_EQ(cd["target"], 3);
  EXPECT_EQ(cd["type"], "cd/dvd");
  EXPECT_EQ(cd["block_size"], 2048);
  std::vector<std::string> keys;
  // nlohmann's default object keeps its keys sorted, so the expected list is alphabetical and
  // catches any key added or dropped.
  for (auto& [k, v] : disk.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"block_size", "blocks", "hctl", "lun", "peripheral_type", "product",
                                            "revision", "sync", "target", "type", "vendor"}));
  EXPECT_EQ(j["breaches"], json::array());
  EXPECT_TRUE(j["error_log"].is_array());
  EXPECT_GT(j["sim_time_ns"].get<std::uint64_t>(), 0u);

  auto human = run({"scan"});
  ASSERT_EQ(human.status, 0) << human.err;
  // A period factor of 25 is a 100 ns transfer period, which gives the 10.0 MB/s shown for one
  // byte per transfer.
  EXPECT_NE(human.out.find("[0:0:0:0]    disk    CARDSCSI SIM DISK         1.0    67.1MB  sync 10.0 MB/s "
                           "(factor 25, offset 8)"),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("[0:0:3:0]    cd/dvd"), std::string::npos) << human.out;
}

// Targets whose only setting the driver cannot meet: after one
// counter-proposal the driver rejects, and the scan shows what is in
// force, asynchronous transfer.
TEST(Scan, ReportsTheSettingInForceAfterARejectedNegotiation) {
  // Each target allows only the factor/offset pair given by sync= (255/255 and 1/8). Both end up
  // shown as async, with no capacity change: 64K prints as 65.5kB.
  auto r = run({"scan", "--target", "1=disk,size=64K,sync=255/255", "--target", "2=disk,size=64K,sync=1/8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[0:0:1:0]    disk    CARDSCSI SIM DISK         1.0    65.5kB  async"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[0:0:2:0]    disk    CARDSCSI SIM DISK         1.0    65.5kB  async"), std::string::npos)
      << r.out;
}

TEST(Scan, AsyncTargetsSilentTargetsAndLuns) {
  // Target 1 allows no sync, target 2 has only LUN 1, and target 4 has fault=noselect, so its LUN
  // 1 is never reached.
  auto r = run({"--json", "scan", "--target", "1=disk,size=64K,sync=async", "--target", "2:1=disk,size=64K",
                "--target", "4=disk,size=64K,fault=noselect", "--target", "4:1=disk,size=64K"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  ASSERT_EQ(j["devices"].size(), 2u) << r.out;
  EXPECT_EQ(j["devices"][0]["hctl"], "0:0:1:0");
  // A null sync is how JSON shows asynchronous transfer.
  EXPECT_TRUE(j["devices"][0]["sync"].is_null());
  // LUN 0 of target 2 is empty, LUN 1 answers; target 4 never answers selection.
  EXPECT_EQ(j["devices"][1]["hctl"], "0:0:2:1");
}

TEST(Scan, SkipsTheOtherLunsOfATargetThatDoesNotAnswer) {
  // An empty bus: one selection time-out per ID, not one per LUN. Eight
  // LUNs of seven IDs at the SCSI-2 recommended 250 ms would take 14 s.
  auto r = run({"--json", "scan", "--target", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_TRUE(j["devices"].empty());
  // One time-out per empty ID, seven at 250 ms, is 1.75 s, well under this 4 s bound; one per LUN
  // would pass it.
  EXPECT_LT(j["sim_time_ns"].get<std::uint64_t>(), 4'000'000'000u);
}

TEST(InquiryAndCapacity, ReportLikeSgInqAndSgReadcap) {
  auto inq = run(with({"inquiry", "0"}, {"--target", "0=disk,size=1M,vendor=ACME,product=Rocket"}));
  ASSERT_EQ(inq.status, 0) << inq.err;
  EXPECT_NE(inq.out.find("standard INQUIRY:"), std::string::npos);
  EXPECT_NE(inq.out.find(" Vendor identification: ACME\n"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find(" Product identification: Rocket\n"), std::string::npos) << inq.out;

  auto cap = run({"capacity", "0", "--target", "0=disk,size=1M"});
  ASSERT_EQ(cap.status, 0) << cap.err;
  // 1M in 512-byte blocks is 2048 blocks, so the last LBA is 2047, or 0x7ff.
  EXPECT_NE(cap.out.find("Last LBA=2047 (0x7ff), Number of logical blocks=2048"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("Logical block length=512 bytes"), std::string::npos);
  EXPECT_NE(cap.out.find("Device size: 1048576 bytes, 1.0 MiB"), std::string::npos);
}

TEST(ReadWrite, WriteThenReadBackThroughAnImageFile) {
  ScratchDir dir;
  std::string image = dir.file("disk.img");
  auto data = pattern(4 * 512, 3);
  write_file(dir.file("in.bin"), data);
  std::vector<std::string> target = {"--target", "0=disk,size=64K,image=" + image};

  // Four 512-byte blocks written at LBA 10 make the 2048 bytes reported.
  auto w = run(with({"--json", "write", "0", "--lba", "10", "-i", dir.file("in.bin")}, target));
  ASSERT_EQ(w.status, 0) << w.err;
  json wj = json::parse(w.out);
  EXPECT_EQ(wj["bytes"], 2048);
  EXPECT_EQ(wj["srb_status"], "SUCCESS");
  // The image file is the disk: created sparse at the size, written in place.
  auto img = read_file(image);
  // size=64K fixes the image at 65536 bytes, although only blocks 10 to 13 were written.
  ASSERT_EQ(img.size(), 65536u);
  // LBA 10 starts at byte 10 * 512 = 5120 of the image.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), img.begin() + 10 * 512));

  auto r = run(with({"--json", "read", "0:0", "--lba", "10", "--blocks", "4", "-o", dir.file("out.bin")}, target));
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  for (const char* key : {"target", "lun", "command", "bytes", "srb_status", "scsi_status", "sense", "sim_time_ns",
                          "port_accesses", "breaches", "error_log"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["command"], "read");
  EXPECT_EQ(j["sense"], nullptr);
  EXPECT_EQ(j["scsi_status"], 0);
  // Port accesses are counted separately for each access width in bits.
  for (const char* w2 : {"8", "16", "32"}) EXPECT_TRUE(j["port_accesses"][w2].is_number()) << w2;
  EXPECT_EQ(read_file(dir.file("out.bin")), data);

  auto hex = run(with({"read", "0", "--lba", "10", "--blocks", "1"}, target));
  ASSERT_EQ(hex.status, 0) << hex.err;
  // Without -o the block is printed as a hex dump. With seed 3 and step 7 the first bytes are 3,
  // 10, 17 and 24, that is 03 0a 11 18.
  EXPECT_EQ(hex.out.rfind(" 0000  03 0a 11 18", 0), 0u) << hex.out.substr(0, 200);

  auto summary = run(with({"read", "0", "--lba", "0", "--blocks", "8", "-o", dir.file("o2.bin")}, target));
  // The summary goes to standard error, as sg_dd's does.
  EXPECT_TRUE(summary.out.empty()) << summary.out;
  // 8+0 means eight whole blocks and no partial one, in and out.
  EXPECT_NE(summary.err.find("8+0 records in\n8+0 records out\ntime to transfer data: "), std::string::npos)
      << summary.err;
}

TEST(ReadWrite, AFifoOrDeviceIsWrittenInPlaceNotReplaced) {
  ScratchDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::uint8_t> got;
  // Opening a FIFO for reading blocks until a writer opens it, so the reader needs its own thread
  // while the command writes.
  std::thread reader([&] { got = read_file(fifo); });
  auto r = run({"read", "0", "--lba", "0", "--blocks", "2", "-o", fifo, "--target", "0=disk,size=64K"});
  // Should the command not have opened the FIFO, this lets the reader end.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Two blocks of 512 bytes reached the reader.
  EXPECT_EQ(got.size(), 1024u);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The path is still a FIFO, so the command opened it and wrote into it rather than putting a
  // regular file in its place.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(DumpLoadVerify, LoadDumpAndVerifyAWholeDevice) {
  ScratchDir dir;
  auto data = pattern(64 * 1024, 9);
  write_file(dir.file("in.img"), data);
  std::string image = dir.file("disk.img");
  std::vector<std::string> target = {"--target", "0=disk,size=64K,disconnect=every:8192,image=" + image};
  auto l = run(with({"load", "0", "-i", dir.file("in.img")}, target));
  ASSERT_EQ(l.status, 0) << l.err;
  // The 64K image is 128 blocks of 512 bytes, hence "128+0 records out".
  EXPECT_NE(l.err.find("128+0 records out"), std::string::npos) << l.err;
  auto v = run(with({"verify", "0", "-i", dir.file("in.img")}, target));
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("match"), std::string::npos) << v.out;
  auto d = run(with({"dump", "0", "-o", dir.file("out.img")}, target));
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(dir.file("out.img")), data);

  // A changed byte is a miscompare: exit 1, with where.
  data[5000] ^= 0x40;
  write_file(dir.file("changed.img"), data);
  auto bad = run(with({"--json", "verify", "0", "-i", dir.file("changed.img")}, target));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(json::parse(bad.out)["miscompare_offset"], 5000);
  // Byte 5000 lies in LBA 9, because block 9 covers bytes 4608 to 5119.
  EXPECT_NE(bad.err.find("miscompare at byte 5000 (LBA 9)"), std::string::npos) << bad.err;
}

// --signal-level moves every data byte with its edges: the same simulated
// time, port accesses and data as the fast path, which is the default.
TEST(DumpLoadVerify, SignalLevelGivesTheSameReport) {
  ScratchDir dir;
  write_file(dir.file("in.img"), pattern(96 * 1024, 4));
  std::map<std::string, json> reports;
  for (const char* how : {"fast", "signal"}) {
    // Each mode gets its own image file, so the second load cannot read data left by the first.
    std::vector<std::string> args = {"--json", "--target", "0=disk,size=96K,image=" + dir.file(std::string(how) + ".img")};
    if (std::string(how) == "signal") args.push_back("--signal-level");
    auto l = run(with({"load", "0", "-i", dir.file("in.img")}, args));
    ASSERT_EQ(l.status, 0) << l.err;
    auto d = run(with({"dump", "0", "-o", dir.file(std::string(how) + ".out")}, args));
    ASSERT_EQ(d.status, 0) << d.err;
    // Wall-clock time and file paths differ between the two modes by nature, so they are removed;
    // everything left must match.
    for (json j : {json::parse(l.out), json::parse(d.out)}) {
      j.erase("real_time_s");
      j.erase("output");
      j.erase("input");
      reports[how].push_back(j);
    }
  }
  // The vectors pair load with load and dump with dump, so simulated time and port access counts
  // are compared report by report.
  EXPECT_EQ(reports["fast"], reports["signal"]);
  EXPECT_EQ(read_file(dir.file("fast.out")), read_file(dir.file("in.img")));
  EXPECT_EQ(read_file(dir.file("signal.out")), read_file(dir.file("in.img")));
}

// Bad input: exit 2, one line on stderr, the JSON object with --json, and
// no file changed or left behind.
TEST(ErrorPaths, BadInputExitsWith2AndTouchesNoFile) {
  ScratchDir dir;
  const std::vector<std::uint8_t> keep = pattern(64 * 1024, 1);
  std::string image = dir.file("disk.img");
  write_file(image, keep);
  write_file(dir.file("existing.out"), keep);
  write_file(dir.file("big.img"), pattern(128 * 1024, 2));
  write_file(dir.file("odd.img"), pattern(1000, 2));
  // With no size=, the disk takes its size from the 65536-byte image.
  std::string disk = "0=disk,image=" + image;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // big.img is twice the disk's size and odd.img's 1000 bytes are not whole blocks. LBA 127 is the
  // last of 128 blocks, so writing 64K from there passes the end. A new image with no size= cannot
  // be sized.
  const Case cases[] = {
      {{"load", "0", "-i", dir.file("big.img"), "--target", disk}, "more than the 65536 bytes"},
      {{"load", "0", "-i", dir.file("odd.img"), "--target", disk}, "whole number"},
      {{"load", "0", "-i", dir.file("missing.img"), "--target", disk}, "cannot read"},
      {{"verify", "0", "-i", dir.path.string(), "--target", disk}, "not a regular file"},
      {{"write", "0", "--lba", "127", "-i", dir.file("existing.out"), "--target", disk}, "beyond the end"},
      {{"dump", "0", "-o", dir.file("no/such/dir/out.img"), "--target", disk}, "cannot create"},
      {{"dump", "0", "-o", dir.file("existing.out"), "--target", "0=disk,colour=blue"}, "unknown key"},
      {{"dump", "0", "-o", dir.file("existing.out"), "--target", "none", "--target", disk}, "none"},
      {{"dump", "0", "-o", dir.file("existing.out"), "--target", "0=disk,ro,image=" + dir.file("nope.img")},
       "does not exist"},
      {{"dump", "0", "-o", dir.file("existing.out"), "--target", "0=disk,image=" + dir.file("new.img")}, "size="},
      {{"dump", "0", "-o", dir.file("existing.out"), "--target", disk, "--target", disk}, "given twice"},
      {{"read", "7", "--lba", "0", "--blocks", "1", "--target", disk}, "7 is the adapter"},
      {{"read", "0", "--lba", "0", "--blocks", "1", "--target", disk, "--io-cycle-ns", "0"}, "--io-cycle-ns"},
      {{"read", "0", "--lba", "0", "--target", disk}, "--blocks"},
      {{"bench", "--trace-vcd", dir.file("b.vcd")}, "not available"},
      {{"scan", "--frobnicate"}, "frobnicate"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the command and the expected message, so the failing case can be told
    // apart.
    SCOPED_TRACE(c.args[0] + " " + c.says);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The same arguments again with --json must give exactly one JSON object carrying the error.
    auto rj = run(with({"--json"}, c.args));
    EXPECT_EQ(rj.status, 2);
    json j = json::parse(rj.out);  // exactly one object: parse rejects trailing text
    EXPECT_TRUE(j.contains("error"));
  }
  // After every case has run, the image and the existing output still hold their bytes, and no new
  // or temporary file is left in the directory.
  EXPECT_EQ(read_file(image), keep);
  EXPECT_EQ(read_file(dir.file("existing.out")), keep);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.img", "disk.img", "existing.out", "odd.img"}));
}

TEST(ErrorPaths, WorkThatFailsOnTheBusExitsWith1AndKeepsTheOutputFile) {
  ScratchDir dir;
  const auto keep = pattern(512, 4);
  write_file(dir.file("existing.out"), keep);
  // Only target 0 exists, so selecting target 5 times out. That is a failure on the bus (exit 1),
  // not a command-line error (exit 2).
  auto r = run({"--json", "dump", "5", "-o", dir.file("existing.out"), "--target", "0=disk,size=64K"});
  EXPECT_EQ(r.status, 1);
  json j = json::parse(r.out);
  EXPECT_EQ(j["srb_status"], "SELECTION_TIMEOUT");
  EXPECT_EQ(j["target"], 5);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("SELECTION_TIMEOUT"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("existing.out")), keep);
  // The directory still holds only existing.out, so no partial output was created next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);

  // A card pulled before anything runs: the driver finds no adapter.
  auto pulled = run({"--json", "inquiry", "0", "--card-pull-ns", "0", "--target", "0=disk,size=64K"});
  EXPECT_EQ(pulled.status, 1);
  EXPECT_TRUE(json::parse(pulled.out).contains("error"));
}

TEST(Reset, ResetBusRequestSucceeds) {
  auto r = run({"--json", "reset", "--target", "0=disk,size=64K"});
  json j = json::parse(r.out);
  EXPECT_EQ(j["command"], "reset");
  EXPECT_EQ(j["srb_status"], "SUCCESS");
  EXPECT_TRUE(j["target"].is_null());
  // Any breach recorded during the reset fails the command.
  EXPECT_EQ(r.status, j["breaches"].empty() ? 0 : 1) << r.err;
}

TEST(GlobalOptions, TracesArgsAndIoCycle) {
  ScratchDir dir;
  auto r = run({"--json", "inquiry", "0", "--target", "0=disk,size=64K", "--trace-regs", dir.file("regs.txt"),
                "--trace-vcd", dir.file("bus.vcd"), "--io-cycle-ns", "500", "--args", "-ND0"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto regs = read_file(dir.file("regs.txt"));
  std::string text(regs.begin(), regs.end());
  // Each register-trace line gives the direction, the width in bits, the register name and offset,
  // the value and a note.
  EXPECT_NE(text.find(" W  8  SCSI_MODE +0x4         0x04        arbitrate\n"), std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find("PCI_CONFIG_ADDRESS"), std::string::npos);
  auto vcd = read_file(dir.file("bus.vcd"));
  EXPECT_NE(std::string(vcd.begin(), vcd.end()).find("$timescale"), std::string::npos);
  // The same work costs more virtual time with slower port accesses.
  auto fast = run({"--json", "inquiry", "0", "--target", "0=disk,size=64K", "--io-cycle-ns", "100", "--args", "-ND0"});
  // The same inquiry with 100 ns port cycles must take less simulated time than with 500 ns.
  EXPECT_LT(json::parse(fast.out)["sim_time_ns"], json::parse(r.out)["sim_time_ns"]);
}

TEST(Demo, ReportsEverySectionAndNoBreach) {
  std::ostringstream out, err;
  json j = json::object();
  // Default global options, the two streams and the JSON object that the demo fills in are bound
  // together for cmd_demo.
  cardscsi::Context cx{{}, out, err, j};
  cx.g.targets = {"0=disk,size=64K", "3=cdrom"};
  cardscsi::DemoPlan plan;
  plan.disk_bytes = 16 * 1024;
  plan.cdrom_bytes = 36 * 1024;
  // Two widths, one value in each of the two flag lists and one size make the two rows checked at
  // the end.
  plan.bench = {{1, 4}, {true}, {false}, {4096}};
  ASSERT_EQ(cardscsi::cmd_demo(cx, plan), 0) << err.str();
  std::string o = out.str();
  // One heading or line from each demo section: adapter, bus scan, disk test, CD-ROM volume,
  // benchmark, time and breaches.
  for (const char* part : {"Adapter\n", "CardBus bridge 104C:AC56", "Bus scan\n", "[0:0:0:0]    disk",
                           "[0:0:3:0]    cd/dvd", "the data read back is the data written",
                           "volume \"CARDSCSI_DEMO\"", "Benchmark", "Time\n", "Protocol breaches: none\n"})
    EXPECT_NE(o.find(part), std::string::npos) << part << "\n" << o;
  EXPECT_EQ(j["disk_test"]["verified"], true);
  EXPECT_EQ(j["rows"].size(), 2u);
}

TEST(Bench, RowsCountPortAccessesByWidth) {
  std::ostringstream err;
  cardscsi::GlobalOptions g;
  auto rows = cardscsi::run_bench(g, {{1, 4}, {false, true}, {false, true}, {4096}}, err);
  // Two widths, two values in each flag list and one size give 2 * 2 * 2 * 1 = 8 rows.
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.size, 4096u);
    EXPECT_GT(r.sim_mb_s, 0);
    EXPECT_GT(r.host_mb_s, 0);
  }
  // With 8-bit width, DATA OUT goes a byte per access (DATA IN still reads
  // 16-bit units); 32-bit width needs far fewer.
  EXPECT_GE(rows[1].accesses_per_kib, 1024);
  EXPECT_LT(rows[0].accesses_per_kib, rows[1].accesses_per_kib);
  EXPECT_LT(rows[5].accesses_per_kib, rows[1].accesses_per_kib / 2);
  EXPECT_LT(rows[4].accesses_per_kib, rows[0].accesses_per_kib);
  auto table = cardscsi::bench_table(rows);
  EXPECT_NE(table.find("  8-bit  async  read     4 KiB"), std::string::npos) << table;
  // Each row becomes a JSON object of seven keys.
  EXPECT_EQ(cardscsi::bench_row_json(rows[0]).size(), 7u);
}

}  // namespace
