// The shipped image and the host build of the driver behave identically:
// for the same command line, the same bus waveform, the same register
// trace, the same data and the same JSON report (apart from the figures
// only the image has: which driver ran, its instructions and its stack).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_run.h"

namespace {

using tooltest::read_file;
using tooltest::run;
using tooltest::ScratchDir;

struct Row {
  std::string name;
  std::vector<std::string> args;  // global options and the command; FILE names the row's data file
  bool writes = false;            // the data file is a disk image the command writes
  int status = 0;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Disks that disconnect every 4 KiB, so every transfer is reselected.
const std::string kDisk = "0=disk,size=1M,disconnect=every:4096";
const std::string kAsyncDisk = "0=disk,size=1M,disconnect=every:4096,sync=async";

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"Scan", {"scan"}},
      // Every target present: the start-up scan probes every LUN of each,
      // without the selection time-outs an absent target costs.
      {"ScanWithCheck",
       {"--args", "/CHECK", "--target", kDisk, "--target", "1=disk,size=64K", "--target", "2=disk,size=64K,sync=async",
        "--target", "3=cdrom", "--target", "4=disk,size=64K", "--target", "5=disk,size=64K", "--target", "6=disk,size=64K",
        "scan"}},
      {"CheckConditionWithSense", {"--target", kDisk, "capacity", "0:1"}, false, 1},
      {"BusReset", {"--target", kDisk, "reset"}},
      {"CardPulledDuringARead",
       {"--target", kDisk, "--card-pull-ns", "1510000000", "read", "0", "--lba", "0", "--blocks", "64", "-o", "FILE"}, false, 1},
  };
  for (const char* width : {"8", "16", "32"}) {
    for (bool sync : {true, false}) {
      const std::string disk = sync ? kDisk : kAsyncDisk;
      const std::string mode = sync ? "Sync" : "Async";
      rows.push_back({"Read" + std::string(width) + "Bit" + mode,
                      {"--args", std::string("/") + width + "bit", "--target", disk, "read", "0", "--lba", "3",
                       "--blocks", "24", "-o", "FILE"}});
      rows.push_back({"Write" + std::string(width) + "Bit" + mode,
                      {"--args", std::string("/") + width + "bit", "--target", disk + ",image=FILE", "write", "0",
                       "--lba", "5", "-i", "INPUT"},
                      true});
    }
  }
  // Every misbehaviour a target can be given. A target that holds the bus
  // is given up when the command's time-out runs out, polled all the while:
  // a short time-out keeps the traces of that polling short.
  const std::pair<const char*, const char*> faults[] = {
      {"FaultNoSelect", "noselect"},       {"FaultHoldBsy", "holdbsy"},       {"FaultStuckReq", "stuckreq"},
      {"FaultBusFreeInDataIn", "busfree:datain"}, {"FaultLongMessage", "longmsg:40"}, {"FaultExcessDataIn", "excessin:64"},
      {"FaultOverOut", "overout"},         {"FaultBadPhase", "badphase"},     {"FaultOrphanReselection", "orphanresel"},
  };
  for (const auto& [name, fault] : faults)
    rows.push_back({name, {"--timeout", "1", "--target", "0=disk,size=64K,fault=" + std::string(fault), "read", "0", "--lba", "0",
                           "--blocks", "4", "-o", "FILE"}, false, -1});
  return rows;
}

struct Outcome {
  int status;
  nlohmann::json report;
  std::vector<std::uint8_t> vcd, regs, data;
};

Outcome RunWith(const Row& row, const std::string& driver, const ScratchDir& dir, const std::string& tag) {
  const std::string data = dir.file(tag + ".data"), vcd = dir.file(tag + ".vcd"), regs = dir.file(tag + ".regs");
  std::vector<std::uint8_t> input(16 * 512);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
  tooltest::write_file(dir.file("input"), input);
  std::vector<std::string> args = {"--json", "--driver", driver, "--trace-vcd", vcd, "--trace-regs", regs};
  for (std::string a : row.args) {
    for (auto [word, with] : {std::pair<std::string, std::string>{"FILE", data}, {"INPUT", dir.file("input")}}) {
      if (auto at = a.find(word); at != std::string::npos) a.replace(at, word.size(), with);
    }
    args.push_back(a);
  }
  auto r = run(args);
  Outcome o{r.status, nlohmann::json::parse(r.out, nullptr, false), read_file(vcd), read_file(regs), read_file(data)};
  return o;
}

class IdenticalBehaviour : public ::testing::TestWithParam<Row> {};

TEST_P(IdenticalBehaviour, HostBuildAndImageMatchOnTheBusInTheRegistersAndInTheReport) {
  const Row& row = GetParam();
  ScratchDir dir;
  Outcome host = RunWith(row, "host", dir, "host");
  Outcome image = RunWith(row, std::string("image=") + CARDSCSI_TEST_IMAGE, dir, "image");

  ASSERT_FALSE(host.report.is_discarded());
  ASSERT_FALSE(image.report.is_discarded());
  if (row.status >= 0) {
    EXPECT_EQ(host.status, row.status) << host.report.dump();
  }
  EXPECT_EQ(image.status, host.status);
  EXPECT_TRUE(host.report["breaches"].empty()) << host.report["breaches"].dump();

  // The figures only the image has, and then nothing else differs.
  EXPECT_EQ(host.report["driver"], "host");
  EXPECT_EQ(image.report["driver"], "image");
  EXPECT_GT(image.report["instructions"].get<std::uint64_t>(), 0u);
  EXPECT_GT(image.report["stack_bytes"].get<std::uint32_t>(), 0u);
  // (and the names of the files each run wrote)
  for (const char* key : {"driver", "instructions", "stack_bytes", "stack_bytes_by_entry", "output", "input"}) {
    host.report.erase(key);
    image.report.erase(key);
  }
  EXPECT_EQ(image.report, host.report) << "host:  " << host.report.dump() << "\nimage: " << image.report.dump();
  EXPECT_FALSE(host.vcd.empty());
  EXPECT_FALSE(host.regs.empty());
  EXPECT_TRUE(image.vcd == host.vcd) << "bus waveforms differ";
  EXPECT_TRUE(image.regs == host.regs) << "register traces differ";
  EXPECT_TRUE(image.data == host.data) << (row.writes ? "the disk images differ" : "the data read differs");
}

INSTANTIATE_TEST_SUITE_P(Commands, IdenticalBehaviour, ::testing::ValuesIn(Rows()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
