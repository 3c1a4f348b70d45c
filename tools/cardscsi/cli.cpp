#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "commands.h"
#include "serve.h"
#include "settings.h"

namespace cardscsi {

namespace {

constexpr const char* kVersion = CARDSCSI_VERSION;

// Options whose next word is their value (so it is never taken for a command).
bool takes_value(const std::string& w) {
  static const char* const kValued[] = {"--target", "--trace-vcd", "--trace-regs", "--io-cycle-ns", "--seed",
                                        "--card-pull-ns", "--args", "--driver", "--lba", "--blocks", "-o", "-i",
                                        "--output", "--input", "--socket", "--tcp", "--run"};
  return std::any_of(std::begin(kValued), std::end(kValued), [&](const char* v) { return w == v; });
}

// An argument string may itself begin with a hyphen ("-ND3"), which the
// parser would take for an option: the value of --args is joined to it
// ("--args=-ND3"), and a hyphen word right after the args command that is
// none of ours is the string.
std::vector<std::string> prepare(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  bool command_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--args" && i + 1 < args.size()) {
      words.push_back("--args=" + args[++i]);
      continue;
    }
    if (takes_value(w) && i + 1 < args.size()) {
      words.push_back(w);
      words.push_back(args[++i]);
      continue;
    }
    words.push_back(w);
    if (command_seen || w.empty() || w[0] == '-') continue;
    command_seen = true;
    if (w == "args" && i + 1 < args.size()) {
      const std::string& next = args[i + 1];
      if (next.size() > 1 && next[0] == '-' && next != "--" && next != "--json" && next != "--help" && next != "-h")
        words.push_back("--");
    }
  }
  return words;
}

// The JSON report as text. Strings from outside (paths, argument strings,
// error messages quoting them, labels read from images) need not be UTF-8:
// invalid bytes become U+FFFD instead of ending the program.
std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool stderr_is_terminal) {
  CLI::App app{"cardscsi: runs the PC Card SCSI miniport driver on a simulated adapter"};
  app.name("cardscsi");
  app.set_version_flag("--version", std::string("cardscsi ") + kVersion);
  app.require_subcommand(0, 1);
  app.fallthrough();  // global options may also follow the command

  GlobalOptions g;
  app.add_flag("--json", g.json, "Print exactly one JSON object on standard output");
  app.add_option("--target", g.targets,
                 "ID[:LUN]=TYPE[,key=value...], repeatable; \"none\" for an empty bus (default: a 64 MiB disk at 0 "
                 "and a CD-ROM at 3)")
      ->allow_extra_args(false);
  app.add_option("--args", g.driver_args, "The driver's argument string, e.g. \"/16bit /ND3\"");
  app.add_option("--card-pull-ns", g.card_pull_ns, "Pull the card out of its socket at this virtual time (ns)");
  app.add_option("--trace-vcd", g.trace_vcd, "Write the bus waveform to FILE (VCD)");
  app.add_option("--trace-regs", g.trace_regs, "Write one line per port access to FILE");
  app.add_option("--io-cycle-ns", g.io_cycle_ns, "Virtual time of one port access (default 375)");
  app.add_option("--seed", g.seed, "Seed for the generated data (default 1)");
  app.add_option("--driver", g.driver,
                 "host (the default): the driver built for this machine; image[=PATH]: the driver image "
                 "cardscsi.mpd, run instruction by instruction in an emulated x86 machine");
  app.add_flag("--signal-level", g.signal_level,
               "Move every data byte with its bus edges (slower; the reference the fast path must equal)");
  bool progress = false;
  auto* progress_opt = app.add_flag("--progress,!--no-progress", progress,
                                    "Progress bar on standard error (default: when it is a terminal)");

  auto* demo = app.add_subcommand("demo", "A short report of one session (the default command)");
  auto* args_cmd = app.add_subcommand("args", "Show the settings an argument string gives the driver");
  std::string arg_string;
  args_cmd->add_option("STRING", arg_string, "The driver's argument string, e.g. \"/RESET=05 /ND3\"")->required();
  auto* scan = app.add_subcommand("scan", "Find the devices on the bus (lsscsi-like)");
  std::string address;
  auto* inquiry = app.add_subcommand("inquiry", "INQUIRY of a unit (sg_inq-like)");
  inquiry->add_option("T[:L]", address, "Target ID and LUN")->required();
  auto* capacity = app.add_subcommand("capacity", "READ CAPACITY of a unit (sg_readcap-like)");
  capacity->add_option("T[:L]", address, "Target ID and LUN")->required();
  std::uint64_t lba = 0, blocks = 0;
  std::string output, input;
  auto* read = app.add_subcommand("read", "Read blocks (to FILE, or shown in hex)");
  read->add_option("T[:L]", address, "Target ID and LUN")->required();
  read->add_option("--lba", lba, "First block")->required();
  read->add_option("--blocks", blocks, "Number of blocks")->required();
  read->add_option("-o,--output", output, "Write the blocks to FILE");
  auto* write = app.add_subcommand("write", "Write the blocks of FILE");
  write->add_option("T[:L]", address, "Target ID and LUN")->required();
  write->add_option("--lba", lba, "First block")->required();
  write->add_option("-i,--input", input, "The data, a whole number of blocks")->required();
  auto* dump = app.add_subcommand("dump", "Copy a whole device to FILE (sg_dd-like)");
  dump->add_option("T[:L]", address, "Target ID and LUN")->required();
  dump->add_option("-o,--output", output, "The image file")->required();
  auto* load = app.add_subcommand("load", "Copy FILE onto a device from block 0");
  load->add_option("T[:L]", address, "Target ID and LUN")->required();
  load->add_option("-i,--input", input, "The image file, at most the device's size")->required();
  auto* verify = app.add_subcommand("verify", "Compare a device with FILE");
  verify->add_option("T[:L]", address, "Target ID and LUN")->required();
  verify->add_option("-i,--input", input, "The image file")->required();
  auto* reset = app.add_subcommand("reset", "Send a reset-bus request");
  auto* bench = app.add_subcommand("bench", "Transfer rates by FIFO width, transfer mode, direction and size");
  ServeOptions serve_options;
  auto* serve = app.add_subcommand("serve", "Serve each unit over NBD with nbdkit and print the URIs");
  serve->add_option("--socket", serve_options.socket, "Unix socket (default: one in a fresh private directory)");
  serve->add_option("--tcp", serve_options.tcp, "Serve on 127.0.0.1:PORT instead of a Unix socket");
  serve->add_option("--run", serve_options.run, "Serve while this command runs (nbdkit's --run: $uri, $unixsocket)");

  std::vector<std::string> words = prepare(args);
  std::vector<std::string> argv(words.rbegin(), words.rend());
  const bool wants_json = std::find(args.begin(), args.end(), "--json") != args.end();
  nlohmann::json j = nlohmann::json::object();
  auto report = [&](int status, const std::string& message) {
    err << "cardscsi: " << message << '\n';
    if (wants_json || g.json) {
      j["error"] = message;
      out << json_text(j) << '\n';
    }
    return status;
  };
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
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    return report(2, what);
  }
  g.progress = progress_opt->count() ? progress : stderr_is_terminal;

  if (args_cmd->parsed()) {
    DriverSettings s = parse_driver_settings(arg_string);
    if (g.json)
      out << json_text(settings_json(s)) << '\n';
    else
      out << "Driver settings for \"" << arg_string << "\":\n" << settings_table(s);
    return 0;
  }

  Context cx{g, out, err, j};
  int status = 0;
  try {
    if (scan->parsed()) status = cmd_scan(cx);
    else if (inquiry->parsed()) status = cmd_inquiry(cx, parse_address(address));
    else if (capacity->parsed()) status = cmd_capacity(cx, parse_address(address));
    else if (read->parsed()) status = cmd_read(cx, parse_address(address), lba, blocks, output);
    else if (write->parsed()) status = cmd_write(cx, parse_address(address), lba, input);
    else if (dump->parsed()) status = cmd_dump(cx, parse_address(address), output);
    else if (load->parsed()) status = cmd_load(cx, parse_address(address), input);
    else if (verify->parsed()) status = cmd_verify(cx, parse_address(address), input);
    else if (reset->parsed()) status = cmd_reset(cx);
    else if (bench->parsed()) status = cmd_bench(cx);
    else if (serve->parsed()) status = cmd_serve(cx, serve_options);
    else if (demo->parsed() || app.get_subcommands().empty()) status = cmd_demo(cx);
  } catch (const UsageError& e) {
    return report(2, e.what());
  } catch (const WorkFailed& e) {
    return report(1, e.what());
  } catch (const std::exception& e) {
    return report(1, e.what());
  }
  if (g.json) out << json_text(j) << '\n';
  return status;
}

}  // namespace cardscsi
