/*
 * Runs the cardscsi command line, turning a list of words into an exit status: 0 for success, 1
 * when the work fails and 2 for bad input. prepare() first walks the words by hand. It takes out
 * the driver's argument string (from --args or the args command), notes --json and the command,
 * and refuses an unknown command with a close match found by edit_distance. The remaining words go
 * to CLI11 in reverse order. Help, version, the help command and the args command are answered
 * without a machine. Otherwise the numeric options are parsed, every file named is checked, and
 * one cmd_* function runs; failures go through the report lambda.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>

#include "commands.h"
#include "serve.h"
#include "file_checks.h"
#include "numbers.h"
#include "settings.h"

namespace cardscsi {

namespace {

constexpr const char* kVersion = CARDSCSI_VERSION;

struct CommandInfo {
  const char* name;
  const char* what;
};
// The table drives three things: is_command, the suggestions of unknown_command, and one CLI11
// subcommand per entry. A name added here but not in the dispatch chain of run_cli falls through
// to cmd_demo.
const CommandInfo kCommands[] = {
    {"demo", "A short report of one session (the default command)"},
    {"args", "Show the settings an argument string gives the driver"},
    {"scan", "Find the devices on the bus (lsscsi-like)"},
    {"inquiry", "INQUIRY of a unit, standard data or a VPD page (sg_inq-like)"},
    {"capacity", "READ CAPACITY of a unit (sg_readcap-like)"},
    {"tur", "TEST UNIT READY (sg_turs-like)"},
    {"sense", "REQUEST SENSE, decoded (sg_requests-like)"},
    {"modesense", "MODE SENSE: the mode pages a unit keeps (sg_modes-like)"},
    {"raw", "Send any CDB, with data in or out (sg_raw-like)"},
    {"read", "Read blocks (to FILE, or shown in hex)"},
    {"write", "Write the blocks of FILE"},
    {"dump", "Copy a device to FILE (sg_dd-like)"},
    {"load", "Copy FILE onto a device (sg_dd-like)"},
    {"verify", "Compare a device with FILE"},
    {"reset", "Send a reset-bus request"},
    {"bench", "Transfer rates by FIFO width, transfer mode, direction and size"},
    {"serve", "Serve each unit over NBD with nbdkit and print the URIs"},
    {"help", "Show the help of cardscsi or of one command"},
};

// Only an exact, case-sensitive match counts as a command.
bool is_command(const std::string& w) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const CommandInfo& c) { return w == c.name; });
}

// Options whose next word is their value (so it is never taken for a command).
const char* const kGlobalValued[] = {"--target", "--trace-vcd", "--trace-regs", "--io-cycle-ns", "--seed",
                                     "--card-pull-ns", "--driver", "--timeout"};
// These lists must name every option that takes a value. If one is missing, prepare would read its
// value as the command name, or as the args string.
const char* const kCommandValued[] = {"--lba",  "--blocks", "-o",     "--output", "-i",        "--input",
                                      "--skip", "--seek",   "--count", "--vpd",   "--page",    "--control",
                                      "--number", "--in",   "--out", "--socket", "--tcp", "--run"};
// The flags are listed only so global_option can keep them out of the args command's string.
const char* const kGlobalFlags[] = {"--json", "--help", "-h", "--version", "--progress", "--no-progress",
                                    "--signal-level"};

template <std::size_t N>
bool one_of(const std::string& w, const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* v) { return w == v; });
}
bool takes_value(const std::string& w) { return one_of(w, kGlobalValued) || one_of(w, kCommandValued); }
// The text from "=" on is ignored, so "--target=0=disk" is recognised as "--target".
bool global_option(const std::string& w) {
  std::string name = w.substr(0, w.find('='));
  return one_of(name, kGlobalValued) || one_of(name, kGlobalFlags) || name == "--args";
}

// Levenshtein distance kept in one row. diag holds the previous row's value at j-1. For example,
// "tru" against "tur" gives 2, because the last two letters are two substitutions; a transposition
// is not counted as one edit.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string unknown_command(const std::string& w) {
  std::string best;
  // Only a distance of 2 or less is suggested. Because the comparison is strict, on a tie the
  // earlier command in kCommands wins. So "tru" suggests "tur", and anything further away gets the
  // pointer to help instead.
  std::size_t best_d = 3;  // at most two edits away
  for (const auto& c : kCommands) {
    std::size_t d = edit_distance(w, c.name);
    if (d < best_d) best_d = d, best = c.name;
  }
  std::string text = fmt::format("unknown command \"{}\"", printable(w));
  return best.empty() ? text + " (cardscsi help lists the commands)" : text + fmt::format("; did you mean \"{}\"?", best);
}

// The words as CLI11 should see them, and what is taken out before it does.
// The driver's argument string is any text: after --args it is the next
// word whatever it holds (even "" or a word starting with a hyphen), and
// after the args command it is the first word that is none of our options
// (or the word after --).
struct Prepared {
  // The words CLI11 will parse, still in their original order. --args and its value are never in
  // it, and neither is the args command's string.
  std::vector<std::string> words;
  std::string command;
  // Set only when --args was given; "--args=" gives an empty string, which is not the same as no
  // --args at all.
  std::optional<std::string> driver_args;
  std::optional<std::string> arg_string;
  bool json = false;
};

Prepared prepare(const std::vector<std::string>& args) {
  Prepared p;
  bool options_ended = false;
  // This is true only after the args command, and only until its string has been taken; it is the
  // one place where a bare word or an option is diverted from CLI11.
  auto takes_string = [&] { return p.command == "args" && !p.arg_string; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (options_ended) {
      // After "--", a word is still recognised as the command if none has been seen yet. Every
      // other word goes to the args string or to CLI11, with no check for options.
      if (p.command.empty() && is_command(w)) {
        p.command = w;
        p.words.push_back(w);
      } else if (takes_string()) {
        p.arg_string = w;
      } else {
        p.words.push_back(w);
      }
      continue;
    }
    if (w == "--") {
      options_ended = true;
      // "--" is passed on only after a command other than args, so it stops CLI11's option parsing
      // there. Otherwise it is dropped.
      if (!p.command.empty() && p.command != "args") p.words.push_back(w);
      continue;
    }
    if (w == "--args") {
      // --args takes the next word whatever it holds, even "" or a word starting with "-". A
      // missing value is a usage error, exit 2.
      if (i + 1 >= args.size()) throw UsageError("--args needs a value (\"\" for none)");
      p.driver_args = args[++i];
      continue;
    }
    if (w.rfind("--args=", 0) == 0) {
      p.driver_args = w.substr(7);
      continue;
    }
    // --json is noted here but still goes on to CLI11, through the option branch below, where it
    // also sets g.json.
    if (w == "--json") p.json = true;
    // The value goes with its option, so "--target 0=disk" never makes "0=disk" the command. A
    // valued option at the very end is passed alone, and CLI11 reports the missing value.
    if (takes_value(w) && i + 1 < args.size()) {
      p.words.push_back(w);
      p.words.push_back(args[++i]);
      continue;
    }
    // A lone "-" is not an option; it is a positional word, standing for standard input or output.
    // After args, an option that is not global, such as "-ND3", becomes the string itself.
    if (w.size() > 1 && w[0] == '-') {
      if (takes_string() && !global_option(w)) {
        p.arg_string = w;
        continue;
      }
      p.words.push_back(w);
      continue;
    }
    if (p.command.empty()) {
      p.command = w;
      // p.command is set before the check, but the throw goes straight back to run_cli's catch,
      // which reports with exit 2.
      if (!is_command(w)) throw UsageError(unknown_command(w));
      p.words.push_back(w);
      continue;
    }
    if (takes_string()) {
      p.arg_string = w;
      continue;
    }
    p.words.push_back(w);
  }
  return p;
}

// The help's own notes on units, numbers, target keys, the argument string and exit statuses. The
// fault and phase lists come from fault_names() and phase_names(), so the help follows them.
std::string help_footer() {
  std::string t;
  t += "\nUnits: T[:L], target ID 0-6 (7 is the adapter) and LUN 0-7 (default 0).\n";
  t += "Numbers: decimal, or hexadecimal with 0x or a trailing h (0x1f, 1fh); a leading zero changes\n";
  t += "  nothing (0100 is one hundred); negative numbers are refused. \"-\" as a file is standard\n";
  t += "  input or standard output.\n";
  t += "\nTargets: --target ID[:LUN]=TYPE[,KEY=VALUE...] (repeatable; \"none\" for an empty bus).\n";
  t += "  TYPE is disk or cdrom. Keys:\n";
  t += "    image=PATH        the image file; a disk's is created sparse at size= when missing\n";
  t += "                      (in-memory without image=; a CD-ROM's is read-only)\n";
  t += "    size=N[K|M|G|T]   a disk's size in bytes, a multiple of 512 (default 64M); an existing\n";
  t += "                      image of another size is refused unless grow is given\n";
  t += "    grow              extend an existing disk image to size=\n";
  t += "    ro                a read-only disk\n";
  t += "    sync=accept|async|reject|F/O   the answer to SDTR (F/O: period factor/offset)\n";
  t += "    disconnect=never|seek|every:N  disconnect never, for a seek, or every N bytes\n";
  t += "    vendor=, product=, revision=   INQUIRY strings (8, 16, 4 printable characters)\n";
  t += "    fault=NAME[:ARG]  a misbehaving target (repeatable):\n";
  for (const FaultInfo& f : fault_names())
    t += fmt::format("      {:<16}{}\n", f.name + f.arg, f.what);
  std::string phases;
  for (const std::string& p : phase_names()) phases += (phases.empty() ? "" : " ") + p;
  t += "      PHASE: " + phases + "\n";
  t += "\nDriver argument string (--args, and the args command): options after / or -, letters in any\n";
  t += "  case; values are fixed-width hexadecimal; text that is no option is skipped:\n";
  t += "    /RESET=hh   after a bus reset, wait up to hh (hex) seconds before the first command\n";
  t += "    /IRQ=hh     the interrupt level (hex; 00 or FF: as assigned)\n";
  t += "    /8bit /16bit /32bit   the widest FIFO access (default 32bit)\n";
  t += "    /CDELAY=hhhh   a delay of hhhh (hex) x 10 us before each command byte\n";
  t += "    /VID=hhhh   set up only a CardBus bridge of this PCI vendor ID\n";
  t += "    /NSd /ASd /NDd   for target d (a digit; anything else: all targets): skip it (selection\n";
  t += "                time-out), asynchronous only, no disconnection\n";
  t += "    /CHECK      scan the bus during discovery\n";
  t += "    /PCIC= /PARITYOFF   accepted without effect\n";
  t += "\nExit status: 0 success; 1 the work failed (a status other than success, a miscompare, a\n";
  t += "  protocol breach, a unit that could not be read, the card removed, an output that could not\n";
  t += "  be written); 2 a bad command line or bad input. The reason is one line on standard error.\n";
  return t;
}

// The program's help: CLI11's for the app itself (app.help() would show
// the help command's, once that is parsed), then ours.
std::string main_help(CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal) + help_footer();
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool stderr_is_terminal,
            std::istream* in) {
  nlohmann::json j = nlohmann::json::object();
  // Until prepare succeeds, any word equal to "--json" asks for a JSON report, so even prepare's
  // own errors can arrive as JSON. From then on prep.json decides.
  bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  std::string command_name;
  // Every failure ends here: one line on standard error; with --json the
  // report (with its error) is the one object on standard output.
  auto report = [&](int status, const std::string& message) {
    // Newlines become spaces so the reason on standard error is exactly one line. The JSON "error"
    // keeps the message unchanged.
    std::string line = message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    err << "cardscsi: " << printable(line) << '\n';
    if (json) {
      // j may already hold part of a report that a command wrote before it failed. "command" is
      // added only if missing, and it is null when no command was found.
      if (!j.contains("command")) j["command"] = command_name.empty() ? nlohmann::json(nullptr) : nlohmann::json(command_name);
      j["error"] = message;
      out << json_text(j) << '\n';
    }
    out.flush();
    return status;
  };
  // Standard output is checked like every other file: a full disk or a
  // closed pipe is a failure, not silence.
  auto checked = [&](int status) {
    // errno is cleared so an old value is not reported. If the failed flush sets no errno, EIO is
    // reported in its place.
    errno = 0;
    if (!out.flush()) {
      err << "cardscsi: writing standard output: " << std::strerror(errno ? errno : EIO) << '\n';
      // A usage error stays 2; any other status, success included, becomes 1 when standard output
      // could not be written.
      return status == 2 ? 2 : 1;
    }
    return status;
  };

  Prepared prep;
  try {
    prep = prepare(args);
  } catch (const UsageError& e) {
    return checked(report(2, e.what()));
  }
  json = prep.json;
  command_name = prep.command;

  CLI::App app{"cardscsi: runs the PC Card SCSI miniport driver on a simulated adapter"};
  app.name("cardscsi");
  app.set_version_flag("--version", std::string("cardscsi ") + kVersion);
  // At most one subcommand is allowed. None at all runs the demo, through the final else of the
  // dispatch.
  app.require_subcommand(0, 1);
  app.fallthrough();  // global options may also follow the command

  GlobalOptions g;
  // These are kept as text and read later by parse_number. That way they accept the tool's own
  // number forms (0x, trailing h) and ranges, and fail with its own messages.
  std::string io_cycle, seed, card_pull, timeout;
  app.add_flag("--json", g.json, "Print exactly one JSON object on standard output");
  app.add_option("--target", g.targets, "ID[:LUN]=TYPE[,key=value...], repeatable; \"none\" for an empty bus "
                                        "(default: a 64 MiB disk at 0 and a CD-ROM at 3)")
      ->allow_extra_args(false);
  app.add_option("--card-pull-ns", card_pull, "Pull the card out of its socket at this virtual time (ns)");
  app.add_option("--trace-vcd", g.trace_vcd, "Write the bus waveform to FILE (VCD)");
  app.add_option("--trace-regs", g.trace_regs, "Write one line per port access to FILE");
  app.add_option("--io-cycle-ns", io_cycle, "Virtual time of one port access, 1 to 1000000 (default 375)");
  app.add_option("--seed", seed, "Seed for the generated data (default 1)");
  app.add_option("--timeout", timeout, "Time-out of each command, 1 to 3600 seconds (default 10)");
  app.add_option("--driver", g.driver,
                 "host (the default): the driver built for this machine; image[=PATH]: the driver image "
                 "cardscsi.mpd, run instruction by instruction in an emulated x86 machine");
  app.add_flag("--signal-level", g.signal_level,
               "Move every data byte with its bus edges (slower; the reference the fast path must equal)");
  bool progress = false;
  // "!--no-progress" makes a negating flag that sets progress to false. count() tells later
  // whether either flag was given at all.
  auto* progress_opt = app.add_flag("--progress,!--no-progress", progress,
                                    "Progress bar on standard error (default: when it is a terminal)");
  // Shown in the help; the value is taken before CLI11 sees the words.
  std::string args_help;
  app.add_option("--args", args_help, "The driver's argument string, e.g. \"/16bit /ND3\" (see below)");

  // The subcommands by name, looked up by the dispatch chain and by the help command's topic.
  std::map<std::string, CLI::App*> sub;
  for (const auto& c : kCommands) sub[c.name] = app.add_subcommand(c.name, c.what);
  // Every subcommand shares these variables, so output serves raw, read and dump. This is only
  // sound because at most one subcommand is parsed.
  std::string address, lba, blocks, output, input, skip, seek, count, vpd, page, control, number, receive, send_file;
  std::vector<std::string> cdb_words, help_topic;
  bool six = false;
  // T[:L] is required, and the dispatch below relies on that when it reads *a for every command
  // that has a unit.
  auto unit = [&](CLI::App* s) { s->add_option("T[:L]", address, "Target ID and LUN")->required(); };
  // dump and load fill the same three variables; only the help text says which side each one
  // counts on.
  auto dd_range = [&](CLI::App* s, const char* skip_on, const char* seek_on) {
    s->add_option("--skip", skip, std::string("Blocks to skip on ") + skip_on + " (default 0)");
    s->add_option("--seek", seek, std::string("Blocks to skip on ") + seek_on + " (default 0)");
    s->add_option("--count", count, "Blocks to copy (default: to the end of the input)");
  };
  unit(sub["inquiry"]);
  sub["inquiry"]->add_option("--vpd", vpd, "A VPD page: 0x00 (supported pages), 0x80 (serial number), 0x83 "
                                           "(device identification)");
  unit(sub["capacity"]);
  unit(sub["tur"]);
  sub["tur"]->add_option("--number", number, "Send it N times and count the errors (default 1)");
  unit(sub["sense"]);
  unit(sub["modesense"]);
  sub["modesense"]->add_option("--page", page, "The page (default 0x3f: all)");
  sub["modesense"]->add_option("--control", control, "Page control: 0 current, 1 changeable, 2 default, 3 saved");
  sub["modesense"]->add_flag("-6,--six", six, "MODE SENSE(6) instead of MODE SENSE(10)");
  unit(sub["raw"]);
  sub["raw"]->add_option("CDB", cdb_words, "The CDB: 6 to 16 bytes in hex (\"28 00 00 00 00 00 00 00 01 00\")")
      ->required();
  sub["raw"]->add_option("--in", receive, "Receive N bytes (data in)");
  sub["raw"]->add_option("--out", send_file, "Send the bytes of FILE (data out)");
  sub["raw"]->add_option("-o,--output", output, "Write the received bytes to FILE (default: hex on standard output)");
  unit(sub["read"]);
  sub["read"]->add_option("--lba", lba, "First block")->required();
  sub["read"]->add_option("--blocks", blocks, "Number of blocks")->required();
  sub["read"]->add_option("-o,--output", output, "Write the blocks to FILE");
  unit(sub["write"]);
  sub["write"]->add_option("--lba", lba, "First block")->required();
  sub["write"]->add_option("-i,--input", input, "The data, a whole number of blocks")->required();
  unit(sub["dump"]);
  sub["dump"]->add_option("-o,--output", output, "The image file")->required();
  dd_range(sub["dump"], "the device", "FILE (the blocks before are kept)");
  unit(sub["load"]);
  sub["load"]->add_option("-i,--input", input, "The image file")->required();
  dd_range(sub["load"], "FILE", "the device");
  unit(sub["verify"]);
  sub["verify"]->add_option("-i,--input", input, "The image file")->required();
  sub["help"]->add_option("COMMAND", help_topic, "The command to explain");
  ServeOptions serve_options;
  sub["serve"]->add_option("--socket", serve_options.socket, "Unix socket (default: one in a fresh private directory)");
  sub["serve"]->add_option("--tcp", serve_options.tcp, "Serve on 127.0.0.1:PORT instead of a Unix socket");
  sub["serve"]->add_option("--run", serve_options.run,
                           "Serve while this command runs (nbdkit's --run: $uri, $unixsocket)");

  // CLI11's parse of a vector consumes its words from the back, so the list is handed over
  // reversed.
  std::vector<std::string> argv(prep.words.rbegin(), prep.words.rend());
  auto help_json = [&](const std::string& topic, const std::string& text) {
    if (!json) {
      out << text;
      return;
    }
    j = {{"command", "help"}, {"topic", topic.empty() ? nlohmann::json(nullptr) : nlohmann::json(topic)},
         {"text", text}};
    out << json_text(j) << '\n';
  };
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    auto parsed = app.get_subcommands();
    if (!parsed.empty() && parsed.front()->get_name() != "help")
      help_json(parsed.front()->get_name(), parsed.front()->help());
    else
      help_json("", main_help(app));
    return checked(0);
  } catch (const CLI::CallForAllHelp&) {
    help_json("", app.help("", CLI::AppFormatMode::All) + help_footer());
    return checked(0);
  } catch (const CLI::CallForVersion&) {
    if (json)
      out << json_text({{"command", "version"}, {"version", kVersion}}) << '\n';
    else
      out << "cardscsi " << kVersion << '\n';
    return checked(0);
  } catch (const CLI::ParseError& e) {
    // Any other CLI11 error, such as a missing required option, is folded onto one line and exits
    // 2.
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    return checked(report(2, what));
  }
  // The progress bar follows the flag when one was given; otherwise it is shown only when standard
  // error is a terminal.
  g.progress = progress_opt->count() ? progress : stderr_is_terminal;
  g.stdout_stream = &out;
  g.stdin_stream = in ? in : &std::cin;
  if (prep.driver_args) g.driver_args = *prep.driver_args;

  if (sub["help"]->parsed()) {
    if (help_topic.empty()) {
      help_json("", main_help(app));
    } else if (help_topic.size() > 1 || !is_command(help_topic[0]) || help_topic[0] == "help") {
      return checked(report(2, help_topic.size() > 1 ? "help takes one command" : unknown_command(help_topic[0])));
    } else {
      help_json(help_topic[0], sub[help_topic[0]]->help());
    }
    return checked(0);
  }

  if (sub["args"]->parsed()) {
    // The args command needs a string, but "" counts as one; only a missing string is refused. It
    // builds no machine.
    if (!prep.arg_string) return checked(report(2, "args: give the argument string (\"\" for none)"));
    DriverSettings s = parse_driver_settings(*prep.arg_string);
    if (json) {
      nlohmann::json a = settings_json(s);
      a["command"] = "args";
      a["string"] = *prep.arg_string;
      out << json_text(a) << '\n';
    } else {
      out << "Driver settings for \"" << printable(*prep.arg_string) << "\":\n" << settings_table(s);
    }
    return checked(0);
  }

  Context cx{g, out, err, j};
  int status = 0;
  try {
    // The ranges are enforced here: 1 to 1000000 ns for a port access, up to 2^62 ns for the card
    // pull, and 1 to kLongestTimeoutS seconds for the time-out.
    if (io_cycle.size()) g.io_cycle_ns = parse_number(io_cycle, "--io-cycle-ns", 1, 1000000);
    if (card_pull.size()) g.card_pull_ns = parse_number(card_pull, "--card-pull-ns", 0, std::uint64_t{1} << 62);
    if (seed.size()) g.seed = parse_number(seed, "--seed");
    if (timeout.size()) g.timeout_s = parse_number(timeout, "--timeout", 1, kLongestTimeoutS);
    // The Context was built before the numeric options were filled in, so it is handed g again now
    // that they are set.
    cx.g = g;
    // Command numbers are at least 0, and at most 2^62 unless a smaller limit is given.
    auto num = [](const std::string& text, const char* what, std::uint64_t max = std::uint64_t{1} << 62) {
      return parse_number(text, what, 0, max);
    };
    auto parsed = [&](const char* name) { return sub[name]->parsed(); };
    std::optional<Address> a;
    // Only commands that took a T[:L] fill address. For those, parse_address runs before any file
    // is checked.
    if (!address.empty()) a = parse_address(address);

    // Every file the run touches, checked against each other before any is
    // opened or created.
    std::vector<FileUse> uses;
    if (!g.trace_vcd.empty()) uses.push_back({FileUse::kOutput, g.trace_vcd, "--trace-vcd"});
    if (!g.trace_regs.empty()) uses.push_back({FileUse::kOutput, g.trace_regs, "--trace-regs"});
    if (!output.empty()) uses.push_back({FileUse::kOutput, output, "-o"});
    if (!input.empty()) uses.push_back({FileUse::kInput, input, "-i"});
    if (!send_file.empty()) uses.push_back({FileUse::kInput, send_file, "--out"});
    for (const TargetSpec& t : machine_options(g).targets)
      if (!t.image.empty()) uses.push_back({FileUse::kImage, t.image, fmt::format("the image of target {}:{}", t.id, t.lun)});
    // With --json, standard output carries the report. So "-o -" or "--trace-vcd -" would mix data
    // into it, and is refused with exit 2.
    for (const FileUse& u : uses)
      if (u.path == "-" && u.kind == FileUse::kOutput && json)
        throw UsageError(u.role + " -: standard output holds the JSON report; name a file");
    // Every file is checked before any command runs. A refused run therefore leaves images and
    // outputs as they were, which the dump and load tests depend on.
    check_file_uses(uses);

    if (parsed("scan")) status = cmd_scan(cx);
    else if (parsed("inquiry"))
      status = cmd_inquiry(cx, *a, vpd.empty() ? std::nullopt
                                               : std::optional<std::uint8_t>(static_cast<std::uint8_t>(num(vpd, "--vpd", 255))));
    else if (parsed("capacity")) status = cmd_capacity(cx, *a);
    else if (parsed("tur")) status = cmd_tur(cx, *a, number.empty() ? 1 : parse_number(number, "--number", 1, 1000000));
    else if (parsed("sense")) status = cmd_sense(cx, *a);
    else if (parsed("modesense")) {
      ModeSenseRequest rq;
      // The page must be at most 0x3F and the control at most 3. When either is not given,
      // ModeSenseRequest keeps its own default.
      if (!page.empty()) rq.page = static_cast<std::uint8_t>(num(page, "--page", 0x3F));
      if (!control.empty()) rq.control = static_cast<std::uint8_t>(num(control, "--control", 3));
      rq.six = six;
      status = cmd_modesense(cx, *a, rq);
    } else if (parsed("raw")) {
      RawRequest rq;
      rq.cdb = parse_cdb(cdb_words);
      // This comes after parse_cdb, so a malformed CDB is reported first, even when --in and --out
      // are both given.
      if (!receive.empty() && !send_file.empty()) throw UsageError("raw: --in and --out exclude each other");
      if (!output.empty() && receive.empty()) throw UsageError("raw: -o names where the data of --in goes");
      // --in may ask for at most 1 << 24 bytes, which is 16777216.
      if (!receive.empty()) rq.receive = static_cast<std::uint32_t>(num(receive, "--in", 1u << 24));
      rq.send_file = send_file;
      rq.output = output;
      status = cmd_raw(cx, *a, rq);
    } else if (parsed("read")) status = cmd_read(cx, *a, num(lba, "--lba"), num(blocks, "--blocks"), output);
    else if (parsed("write")) status = cmd_write(cx, *a, num(lba, "--lba"), input);
    else if (parsed("dump") || parsed("load")) {
      DdRange range;
      // Only the values that were given are set; the rest keep DdRange's defaults.
      if (!skip.empty()) range.skip = num(skip, "--skip");
      if (!seek.empty()) range.seek = num(seek, "--seek");
      if (!count.empty()) range.count = num(count, "--count");
      status = parsed("dump") ? cmd_dump(cx, *a, output, range) : cmd_load(cx, *a, input, range);
    } else if (parsed("verify")) status = cmd_verify(cx, *a, input);
    else if (parsed("reset")) status = cmd_reset(cx);
    else if (parsed("bench")) status = cmd_bench(cx);
    else if (parsed("serve")) status = cmd_serve(cx, serve_options);
    else status = cmd_demo(cx);
  } catch (const UsageError& e) {
    return checked(report(2, e.what()));
  } catch (const WorkFailed& e) {
    return checked(report(1, e.what()));
  } catch (const std::exception& e) {
    return checked(report(1, e.what()));
  }
  // On success the report that the command filled in is printed here. On failure report() printed
  // it instead, so either way there is one object.
  if (json) out << json_text(j) << '\n';
  return checked(status);
}

// Turns the raw command's CDB words into bytes. "0x28" loses its prefix, a single digit such as
// "7" becomes "07", and "2800" gives two bytes. An odd length like "123" is refused, and a pair
// such as "6g" fails in parse_number.
std::vector<std::uint8_t> parse_cdb(const std::vector<std::string>& words) {
  std::vector<std::uint8_t> cdb;
  for (const std::string& word : words) {
    std::string w = word;
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w.erase(0, 2);
    if (w.size() == 1) w.insert(0, "0");  // one digit is one byte, as sg_raw takes it
    if (w.empty() || w.size() % 2)
      throw UsageError("raw: CDB byte \"" + word + "\" is not hex pairs (e.g. 28, 0x28 or 2800)");
    for (std::size_t i = 0; i < w.size(); i += 2) {
      std::uint64_t v = parse_number("0x" + w.substr(i, 2), "raw: CDB byte \"" + word + "\"", 0, 0xFF);
      cdb.push_back(static_cast<std::uint8_t>(v));
    }
  }
  // The 6 to 16 limit counts bytes after splitting, so "2a00 0000 0007 00 0001 00" is six words
  // but ten bytes.
  if (cdb.size() < 6 || cdb.size() > 16)
    throw UsageError(fmt::format("raw: a CDB is 6 to 16 bytes; {} given", cdb.size()));
  return cdb;
}

}  // namespace cardscsi
