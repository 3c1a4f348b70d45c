// cardscsi args: the driver's own option code, shown as a table or JSON.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "cli.h"

namespace {

// Holds the result of one in-process run: the exit status, plus everything written to standard
// output and to standard error.
struct CliRun {
  int status;
  std::string out, err;
};

// Calls run_cli with string streams in place of the real outputs, so a test can inspect the status
// and both texts without starting a process.
CliRun run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = cardscsi::run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(ArgsCommand, JsonHasExactlyTheDocumentedKeys) {
  // Hex fields are read as hex: /IRQ=0B gives 11, /CDELAY=0010 gives 16 and /VID=1180 gives 4480.
  // /ND with no digit covers all eight IDs, 0 to 7.
  CliRun r = run({"args", "/RESET=05 /IRQ=0B /16bit /CDELAY=0010 /VID=1180 /NS3 /AS9 /ND /CHECK", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // Comparing whole JSON values fails on an extra or missing key as well as on a wrong value.
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "command": "args", "string": "/RESET=05 /IRQ=0B /16bit /CDELAY=0010 /VID=1180 /NS3 /AS9 /ND /CHECK",
    "reset_delay_enabled": true, "reset_delay": 5000, "interrupt_level": 11,
    "transfer_width": 2, "command_byte_delay": 16, "socket_vendor_id": 4480, "scan": true,
    "skip_target": [3], "async_only": [1], "no_disconnect": [0,1,2,3,4,5,6,7]})"));
}

TEST(ArgsCommand, AStringStartingWithAHyphenIsTheArgumentString) {
  // --json comes first here, so "-ND3" after "args" is the argument string, not an option, and its
  // digit names only ID 3.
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
  // The four lines in turn leave out the argument string, give an unknown option, name an unknown
  // command and add a word after the string.
  for (auto args : {std::vector<std::string>{"args"}, {"--bogus"}, {"nosuchcommand"},
                    {"args", "/ND", "extra"}}) {
    CliRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    // Exactly one newline means the error is one line and nothing else was written to standard
    // error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// A byte that is not UTF-8 in an error message (here the name of an
// unknown option) once made the JSON report throw and the program abort.
TEST(ArgsCommand, NonUtf8InAnErrorStillGivesOneJsonObject) {
  CliRun r = run({"--json", "--\x8D\x9A", "scan"});
  EXPECT_EQ(r.status, 2);
  // One newline on standard output means the report came out once, as a single JSON line.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_TRUE(j.contains("error"));
}

TEST(ArgsCommand, HelpAndVersion) {
  CliRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage"), std::string::npos);
  CliRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // the program name and a space.
  EXPECT_EQ(version.out.rfind("cardscsi ", 0), 0u);
}

}  // namespace

namespace {

TEST(Help, ListsTargetKeysFaultsPhasesExitCodesAndKeywords) {
  // The option and the command must both print the full listing.
  for (auto args : {std::vector<std::string>{"--help"}, {"help"}}) {
    CliRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part : {"image=PATH", "size=N[K|M|G|T]", "grow", "sync=accept|async|reject|F/O",
                             "disconnect=never|seek|every:N", "holdbsy", "busfree:PHASE", "longmsg:N",
                             "PHASE: dataout datain command status msgout msgin", "Exit status: 0", "2 a bad command line",
                             "/RESET=hh", "/CDELAY=hhhh", "/VID=hhhh", "/NSd /ASd /NDd", "/CHECK", "tur", "modesense", "raw"})
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  CliRun read = run({"help", "read"});
  ASSERT_EQ(read.status, 0);
  EXPECT_NE(read.out.find("--lba"), std::string::npos) << read.out;
  // A command's own --help must give exactly the text that help prints for that command.
  EXPECT_EQ(run({"read", "--help"}).out, read.out);
}

TEST(Help, AMistypedCommandGetsASuggestion) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The first three are a letter or two off a known command and get a guess; a word close to none
  // gets a pointer to the help instead.
  const Case cases[] = {
      {{"scna"}, "unknown command \"scna\"; did you mean \"scan\"?"},
      {{"--target", "0=disk", "inqiury", "0"}, "did you mean \"inquiry\"?"},
      {{"help", "dupm"}, "did you mean \"dump\"?"},
      {{"frobnicate"}, "unknown command \"frobnicate\" (cardscsi help lists the commands)"},
  };
  for (const Case& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Help, JsonIsOneObjectWithACommandForHelpVersionAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* command;
  };
  const Case cases[] = {
      {{"--json", "--help"}, 0, "help"},
      {{"--json", "help", "dump"}, 0, "help"},
      {{"--json", "--version"}, 0, "version"},
      {{"--json", "args", "/8bit"}, 0, "args"},
      {{"--json", "read", "0", "--lba", "x", "--blocks", "1"}, 2, "read"},
      {{"--json", "scna"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    auto j = nlohmann::json::parse(r.out);  // exactly one object
    if (c.command) EXPECT_EQ(j["command"], c.command) << r.out;
    else EXPECT_TRUE(j["command"].is_null()) << r.out;
    EXPECT_EQ(j.contains("error"), c.status != 0);
  }
}

}  // namespace
