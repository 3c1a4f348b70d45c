#include "cli.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "settings.h"

namespace cardscsi {

namespace {
constexpr const char* kVersion = CARDSCSI_VERSION;
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"cardscsi: runs the PC Card SCSI miniport driver on a simulated adapter"};
  app.name("cardscsi");
  app.set_version_flag("--version", std::string("cardscsi ") + kVersion);
  app.require_subcommand(0, 1);
  app.fallthrough();  // global options may also follow the command

  bool json = false;
  app.add_flag("--json", json, "Print exactly one JSON object on standard output");

  auto* args_cmd = app.add_subcommand("args", "Show the settings an argument string gives the driver");
  std::string arg_string;
  args_cmd->add_option("STRING", arg_string, "The driver's argument string, e.g. \"/RESET=05 /ND3\"")->required();

  // An argument string may itself begin with a hyphen ("-ND3"), which the
  // parser would take for an option: a hyphen word right after "args" that
  // is none of ours is the string.
  std::vector<std::string> words = args;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "args") continue;
    const std::string& next = words[i + 1];
    if (next.size() > 1 && next[0] == '-' && next != "--" && next != "--json" && next != "--help" &&
        next != "-h")
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, "--");
    break;
  }
  std::vector<std::string> argv(words.rbegin(), words.rend());
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << "cardscsi " << kVersion << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "cardscsi: " << e.what() << '\n';
    return 2;
  }

  if (args_cmd->parsed()) {
    DriverSettings s = parse_driver_settings(arg_string);
    if (json)
      out << settings_json(s).dump() << '\n';
    else
      out << "Driver settings for \"" << arg_string << "\":\n" << settings_table(s);
    return 0;
  }
  out << app.help();
  return 0;
}

}  // namespace cardscsi
