// cardscsi args: the driver's own option code, shown as a table or JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "cli.h"

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

CliRun run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = cardscsi::run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(ArgsCommand, JsonHasExactlyTheDocumentedKeys) {
  CliRun r = run({"args", "/RESET=05 /IRQ=0B /16bit /CDELAY=0010 /VID=1180 /NS3 /AS9 /ND /CHECK", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "command": "args", "string": "/RESET=05 /IRQ=0B /16bit /CDELAY=0010 /VID=1180 /NS3 /AS9 /ND /CHECK",
    "reset_delay_enabled": true, "reset_delay": 5000, "interrupt_level": 11,
    "transfer_width": 2, "command_byte_delay": 16, "socket_vendor_id": 4480, "scan": true,
    "skip_target": [3], "async_only": [1], "no_disconnect": [0,1,2,3,4,5,6,7]})"));
}

TEST(ArgsCommand, AStringStartingWithAHyphenIsTheArgumentString) {
  CliRun r = run({"--json", "args", "-ND3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["no_disconnect"], nlohmann::json::array({3}));
}

TEST(ArgsCommand, HumanOutputIsATable) {
  CliRun r = run({"args", "/8bit"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("transfer width"), std::string::npos);
  EXPECT_NE(r.out.find("8-bit"), std::string::npos);
}

TEST(ArgsCommand, BadCommandLinesExitWith2AndOneLine) {
  for (auto args : {std::vector<std::string>{"args"}, {"--bogus"}, {"nosuchcommand"},
                    {"args", "/ND", "extra"}}) {
    CliRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(ArgsCommand, HelpAndVersion) {
  CliRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage"), std::string::npos);
  CliRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("cardscsi ", 0), 0u);
}

}  // namespace
