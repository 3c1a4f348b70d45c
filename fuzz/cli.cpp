// Fuzz harness: cardscsi's own inputs. The first byte picks one of three:
//
// 0. A --target value, up to its first NUL. It goes through
//    parse_target_spec: a spec it accepts must be one the machine can build
//    (ID 0-6, LUN 0-7, a size that is a whole number of 512-byte blocks,
//    strings printable and within their INQUIRY fields, faults known with
//    their arguments in range, target_settings() accepting it), and a plain
//    number in it (decimal digits, leading zeros included, with an optional
//    K, M or G suffix) must mean its decimal value, never octal, never a
//    negative wrapped round. The same value then goes through the whole
//    command line with --json: the program must refuse it or the invalid
//    target put after it with exit status 2 and exactly one JSON object.
// 1. A whole command line: NUL-separated words, where a one-byte word
//    below 0x20 stands for one of the program's own words (options,
//    commands, addresses). run_cli must end with status 0, 1 or 2 and throw
//    nothing; with --json its standard output is exactly one JSON object.
//    An invalid --target is put first, so no command builds a machine (that
//    path is the whole-stack harness's), and every file name is one in a
//    directory that does not exist, so nothing is written anywhere.
// 2. The first sectors of a CD-ROM whose primary volume descriptor holds
//    arbitrary bytes: the label the demo reports must be printable text
//    that goes into the JSON report.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "demo_iso.h"
#include "report.h"
#include "fuzz_input.h"
#include "machine_setup.h"
#include "target_spec.h"

namespace {

using fuzzing::Broken;

// A target no machine can have: placed first, it ends every command that
// would build one, after the other --target values were read.
const char* const kInvalidTarget = "7=disk";
const char* const kNoFile = "/nonexistent-cardscsi-fuzz/file";

const char* const kWords[] = {
    "--json", "--target", "--args",   "--card-pull-ns", "--io-cycle-ns", "--seed",     "--trace-vcd",
    "--trace-regs", "--lba", "--blocks", "-o",          "-i",            "scan",       "inquiry",
    "capacity", "read",   "write",    "dump",           "load",          "verify",     "reset",
    "bench",  "demo",     "args",     "--progress",     "--no-progress", "--",         "0:0",
    "0=disk,size=1M",     "3=cdrom",  "none",           "-ND3",
};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

bool printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Standard output of a --json run: one line, one JSON object.
void CheckOneJsonObject(const std::string& out, const std::string& what) {
  if (out.empty() || out.back() != '\n' || std::count(out.begin(), out.end(), '\n') != 1)
    Broken(what + ": --json output is not exactly one line: \"" + out + "\"");
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) Broken(what + ": --json output is not a JSON object: " + out);
}

int RunCli(const std::vector<std::string>& args, std::string* out) {
  std::ostringstream o, e;
  int status = -1;
  try {
    status = cardscsi::run_cli(args, o, e, false);
  } catch (const std::exception& ex) {
    Broken(std::string("run_cli let an exception out: ") + ex.what());
  }
  if (status < 0 || status > 2) Broken("exit status " + std::to_string(status));
  *out = o.str();
  return status;
}

// The decimal value of digits[suffix], if text has that form and fits.
std::optional<std::uint64_t> PlainNumber(const std::string& text, bool suffix) {
  std::uint64_t scale = 1;
  std::string digits = text;
  if (suffix && !digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': scale = 1ull << 10; digits.pop_back(); break;
      case 'M': case 'm': scale = 1ull << 20; digits.pop_back(); break;
      case 'G': case 'g': scale = 1ull << 30; digits.pop_back(); break;
      default: break;
    }
  }
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT64_MAX / scale) return std::nullopt;
  return v * scale;
}

// The value of the last "key=" field of a spec's key list, if any.
std::optional<std::string> LastValue(const std::string& spec, const std::string& key) {
  std::optional<std::string> v;
  std::size_t eq = spec.find('=');
  if (eq == std::string::npos) return v;
  std::string rest = spec.substr(eq + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = rest.find(',', start);
    std::string field = rest.substr(start, comma - start);
    if (field.rfind(key + "=", 0) == 0) v = field.substr(key.size() + 1);
    if (comma == std::string::npos) return v;
    start = comma + 1;
  }
}

void TargetValue(const std::string& text) {
  std::optional<cardscsi::TargetSpec> spec;
  try {
    spec = cardscsi::parse_target_spec(text);
  } catch (const cardscsi::UsageError&) {
  }
  if (spec) {
    const auto& s = *spec;
    if (s.id < 0 || s.id > 6 || s.lun < 0 || s.lun > 7) Broken("accepted address " + text);
    if (s.size && (*s.size == 0 || *s.size % 512 != 0)) Broken("accepted size in " + text);
    if (s.vendor.size() > 8 || s.product.size() > 16 || s.revision.size() > 4 || !printable(s.vendor) ||
        !printable(s.product) || !printable(s.revision))
      Broken("accepted INQUIRY strings in " + text);
    if (s.disconnect.kind == cardscsi::DisconnectPolicy::kEvery &&
        (s.disconnect.every == 0 || s.disconnect.every > (1u << 24)))
      Broken("accepted disconnect interval in " + text);
    if (text.find('-') != std::string::npos && text.find("image=") == std::string::npos &&
        text.find("vendor=") == std::string::npos && text.find("product=") == std::string::npos &&
        text.find("revision=") == std::string::npos)
      Broken("accepted a negative number in " + text);
    // Plain numbers mean their decimal value.
    const std::string address = text.substr(0, text.find('='));
    const std::size_t colon = address.find(':');
    if (auto id = PlainNumber(address.substr(0, colon), false); id && static_cast<std::uint64_t>(s.id) != *id)
      Broken("target ID read as " + std::to_string(s.id) + " from " + text);
    if (colon != std::string::npos)
      if (auto lun = PlainNumber(address.substr(colon + 1), false); lun && static_cast<std::uint64_t>(s.lun) != *lun)
        Broken("LUN read as " + std::to_string(s.lun) + " from " + text);
    if (auto v = LastValue(text, "size"))
      if (auto n = PlainNumber(*v, true); n && s.size != n) Broken("size read wrongly from " + text);
    try {
      cardscsi::target_settings(s);
    } catch (const std::exception& e) {
      Broken(std::string("target_settings refused an accepted spec: ") + e.what());
    }
  }

  std::string out;
  int status = RunCli({"--json", "--target", text, "--target", kInvalidTarget, "scan"}, &out);
  if (status != 2) Broken("an invalid target ended with status " + std::to_string(status));
  CheckOneJsonObject(out, "--target " + text);
}

void CommandLine(fuzzing::Input& in) {
  std::vector<std::string> words{"--target", kInvalidTarget};
  bool json = false, help = false;
  while (in.left() > 0 && words.size() < 16) {
    std::string w;
    for (std::uint8_t b; in.left() > 0 && (b = in.byte()) != 0;) w.push_back(static_cast<char>(b));
    if (w.size() == 1 && static_cast<std::uint8_t>(w[0]) < 0x20) w = kWords[static_cast<std::uint8_t>(w[0]) % kWordCount];
    // No file is ever named: a file option's value, joined or not, is
    // replaced, and a short-option cluster that could hold -o or -i goes.
    const std::string& prev = words.back();
    if (prev == "-o" || prev == "-i" || prev == "--output" || prev == "--input" || prev == "--trace-vcd" ||
        prev == "--trace-regs")
      w = kNoFile;
    for (const char* opt : {"--output=", "--input=", "--trace-vcd=", "--trace-regs="})
      if (w.rfind(opt, 0) == 0) w = std::string(opt) + kNoFile;
    if (w.size() > 2 && w[0] == '-' && w[1] != '-' && w.find_first_of("oi") != std::string::npos) continue;
    json |= w == "--json";
    help |= w == "--help" || w == "-h" || w == "--version" || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('h') != std::string::npos);
    words.push_back(w);
  }
  std::string out;
  RunCli(words, &out);
  if (json && !help) CheckOneJsonObject(out, "command line");
}

void VolumeDescriptor(fuzzing::Input& in) {
  // Sectors 0-16 of a disc; sometimes a little short of the descriptor's end.
  std::vector<std::uint8_t> disc(17 * 2048 - (in.flag() ? in.below(2048) : 0));
  std::uint8_t* pvd = disc.size() > 16 * 2048 ? disc.data() + 16 * 2048 : nullptr;
  const bool header = in.flag();
  for (std::size_t i = 0; pvd && i < 2048 && 16 * 2048 + i < disc.size() && in.left() > 0; ++i) pvd[i] = in.byte();
  if (pvd && header && disc.size() >= 16 * 2048 + 6) std::memcpy(pvd, "\x01" "CD001", 6);

  std::optional<std::string> label = cardscsi::iso_volume_label(disc);
  const bool present = disc.size() >= 16 * 2048 + 72 && pvd[0] == 1 && std::memcmp(pvd + 1, "CD001", 5) == 0;
  if (label.has_value() != present) Broken("volume descriptor seen where there is none, or missed");
  if (!label) return;
  // The label is read as it stands; what the terminal and the JSON report
  // are given must be safe whatever it holds.
  const std::string shown = cardscsi::printable(*label);
  const bool acts_on_terminal = std::any_of(shown.begin(), shown.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
  });
  if (acts_on_terminal) Broken("volume label with bytes a terminal would act on: " + shown);
  if (!label->empty() && label->back() == ' ') Broken("volume label keeps its trailing spaces");
  nlohmann::json j{{"volume", *label}};
  (void)cardscsi::json_text(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  switch (in.below(3)) {
    case 0: {
      std::string text;
      for (std::uint8_t b; in.left() > 0 && (b = in.byte()) != 0 && text.size() < 256;) text.push_back(static_cast<char>(b));
      TargetValue(text);
      break;
    }
    case 1:
      CommandLine(in);
      break;
    default:
      VolumeDescriptor(in);
      break;
  }
  return 0;
}
