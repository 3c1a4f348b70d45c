/*
 * Parses the --target option into a TargetSpec, checking each value against its allowed range.
 * Each bad value becomes a UsageError that quotes the whole option text. The address before '='
 * gives ID and LUN, the first comma field gives the type, and the remaining key=value fields fill
 * the spec in order. A repeated key keeps its last value, except fault, which appends. fault_names
 * and phase_names are the lists the parser checks against; a script fault reads and parses its
 * file during parsing.
 */
#include "target_spec.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include "numbers.h"

namespace cardscsi {

namespace {

// Always returns at least one part: an empty text gives one empty string, and a,,b gives a, an
// empty string and b, so fields[0] in parse_target_spec always exists.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// Reads and checks a target script; its faults are the user's input.
std::shared_ptr<const sim::TargetScript> read_script(const std::string& where, const std::string& path) {
  // Binary mode and rdbuf take the file byte for byte; a failed open and a failed read give the
  // same message, and a ScriptError from the parser is rethrown as a UsageError with the path in
  // front.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(where + ": cannot read script " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw UsageError(where + ": cannot read script " + path);
  try {
    return std::make_shared<const sim::TargetScript>(sim::parse_target_script(text.str()));
  } catch (const sim::ScriptError& e) {
    throw UsageError(where + ": script " + path + ", " + e.what());
  }
}

}  // namespace

const std::vector<FaultInfo>& fault_names() {
  // The arg column is only text for help output; parse_target_spec checks names against this list
  // and parses each argument form itself.
  static const std::vector<FaultInfo> kFaults = {
      {"noselect", "", "never answers selection (an absent ID)"},
      {"holdbsy", "", "answers selection, then holds BSY for good"},
      {"stuckreq", "", "the first REQ of the COMMAND phase never goes away"},
      {"busfree", ":PHASE", "lets go of the bus on entering PHASE"},
      {"longmsg", ":N", "sends an extended message of N bytes (1-65535) before the COMMAND phase"},
      {"excessin", ":N", "sends N bytes (1-65535) more DATA IN than the command gives"},
      {"overout", "", "asks for one block more DATA OUT than the command takes"},
      {"badphase", "", "sends DATA IN before taking the CDB"},
      {"orphanresel", "", "reselects 1 ms after start-up without a command"},
      {"script", ":FILE", "follows the script in FILE after the CDB of every command"},
  };
  return kFaults;
}

const std::vector<std::string>& phase_names() {
  static const std::vector<std::string> kPhases = {"dataout", "datain", "command", "status", "msgout", "msgin"};
  return kPhases;
}

TargetSpec parse_target_spec(const std::string& text) {
  const std::string where = "--target " + text;
  // Only the first '=' splits the address from the fields, so later '=' signs belong to key=value
  // pairs; e.g. 3:1=cdrom,image=a.iso gives address 3:1 and the fields cdrom and image=a.iso.
  std::size_t eq = text.find('=');
  if (eq == std::string::npos) throw UsageError(where + ": expected ID[:LUN]=TYPE[,key=value...]");
  TargetSpec spec;

  std::string address = text.substr(0, eq);
  auto colon = address.find(':');
  std::uint64_t id = parse_number(address.substr(0, colon), where + ": target ID");
  std::uint64_t lun = colon == std::string::npos ? 0 : parse_number(address.substr(colon + 1), where + ": LUN");
  if (id > 6) throw UsageError(where + ": target ID must be 0 to 6 (7 is the adapter)");
  if (lun > 7) throw UsageError(where + ": LUN must be 0 to 7");
  spec.id = static_cast<int>(id);
  spec.lun = static_cast<int>(lun);

  std::vector<std::string> fields = split(text.substr(eq + 1), ',');
  if (fields[0] == "disk")
    spec.type = TargetType::kDisk;
  else if (fields[0] == "cdrom")
    spec.type = TargetType::kCdrom;
  else
    throw UsageError(where + ": type \"" + fields[0] + "\" is neither disk nor cdrom");

  // Each later field is split at its first '='; without one, e stays npos and the value is empty,
  // which lets the flag keys tell ro from ro=.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    std::size_t e = f.find('=');
    std::string key = f.substr(0, e);
    std::string value = e == std::string::npos ? "" : f.substr(e + 1);
    auto need_value = [&] {
      if (e == std::string::npos || value.empty()) throw UsageError(where + ": " + key + " needs a value");
    };
    if (key == "image") {
      need_value();
      spec.image = value;
    } else if (key == "size") {
      need_value();
      spec.size = parse_size(value, where + ": size");
      if (*spec.size > kMaxImageBytes) throw UsageError(where + ": size is at most 16T");
      if (*spec.size == 0 || *spec.size % 512 != 0)
        throw UsageError(where + ": size must be a non-zero multiple of 512 bytes");
    } else if (key == "grow") {
      // Any '=' is refused, even with nothing after it, so grow= is an error.
      if (e != std::string::npos) throw UsageError(where + ": grow takes no value");
      spec.grow = true;
    } else if (key == "ro") {
      if (e != std::string::npos) throw UsageError(where + ": ro takes no value");
      spec.read_only = true;
    } else if (key == "sync") {
      need_value();
      if (value == "accept") {
        spec.sync.kind = SyncAnswer::kAccept;
      } else if (value == "async") {
        spec.sync.kind = SyncAnswer::kAsync;
      } else if (value == "reject") {
        spec.sync.kind = SyncAnswer::kReject;
      } else {
        // Anything but the three names must be F/O, two numbers around a slash, each fitting a
        // byte; e.g. 25/15 gives kFixed with period 25 and offset 15.
        auto slash = value.find('/');
        if (slash == std::string::npos)
          throw UsageError(where + ": sync must be accept, async, reject or F/O");
        std::uint64_t fp = parse_number(value.substr(0, slash), where + ": sync period factor");
        std::uint64_t fo = parse_number(value.substr(slash + 1), where + ": sync offset");
        if (fp > 255 || fo > 255) throw UsageError(where + ": sync F/O values are bytes (0 to 255)");
        spec.sync = {SyncAnswer::kFixed, static_cast<std::uint8_t>(fp), static_cast<std::uint8_t>(fo)};
      }
    } else if (key == "disconnect") {
      need_value();
      if (value == "never") {
        spec.disconnect.kind = DisconnectPolicy::kNever;
      } else if (value == "seek") {
        spec.disconnect.kind = DisconnectPolicy::kSeek;
      } else if (value.rfind("every:", 0) == 0) {
        // The rfind at position 0 is a prefix test; the text after every: is the count, from 1 to
        // 1u << 24.
        std::uint64_t n = parse_number(value.substr(6), where + ": disconnect every");
        if (n == 0 || n > (1u << 24)) throw UsageError(where + ": disconnect every:N needs 1 <= N <= 16M");
        spec.disconnect = {DisconnectPolicy::kEvery, static_cast<std::uint32_t>(n)};
      } else {
        throw UsageError(where + ": disconnect must be never, seek or every:N");
      }
    } else if (key == "vendor" || key == "product" || key == "revision") {
      need_value();
      // The limits are 8, 16 and 4 characters for vendor, product and revision, and each character
      // must lie in 0x20 to 0x7E.
      std::size_t max = key == "vendor" ? 8 : key == "product" ? 16 : 4;
      if (value.size() > max)
        throw UsageError(where + ": " + key + " is at most " + std::to_string(max) + " characters");
      for (char c : value)
        if (c < 0x20 || c > 0x7E) throw UsageError(where + ": " + key + " must be printable ASCII");
      (key == "vendor" ? spec.vendor : key == "product" ? spec.product : spec.revision) = value;
    } else if (key == "fault") {
      need_value();
      FaultSpec fault;
      auto c = value.find(':');
      fault.name = value.substr(0, c);
      fault.arg = c == std::string::npos ? "" : value.substr(c + 1);
      bool known = false;
      // The name must match an entry of fault_names; the argument is then checked per fault, and a
      // fault with no argument form refuses any text after the colon.
      for (const FaultInfo& k : fault_names()) known |= fault.name == k.name;
      if (!known) throw UsageError(where + ": unknown fault \"" + fault.name + "\"");
      if (fault.name == "busfree") {
        bool phase_ok = false;
        for (const std::string& p : phase_names()) phase_ok |= fault.arg == p;
        if (!phase_ok)
          throw UsageError(where + ": busfree needs a phase (dataout, datain, command, status, msgout, msgin)");
      } else if (fault.name == "longmsg" || fault.name == "excessin") {
        fault.n = parse_number(fault.arg, where + ": " + fault.name);
        if (fault.n == 0 || fault.n > 65535) throw UsageError(where + ": " + fault.name + " needs 1 <= N <= 65535");
      } else if (fault.name == "script") {
        if (fault.arg.empty()) throw UsageError(where + ": script needs a file (fault=script:FILE)");
        // The script is read and parsed now, so a bad file fails the option itself.
        fault.script = read_script(where, fault.arg);
      } else if (!fault.arg.empty()) {
        throw UsageError(where + ": fault " + fault.name + " takes no argument");
      }
      spec.faults.push_back(fault);
    } else if (key == "latency") {
      need_value();
      // parse_duration gives nullopt for text it cannot take as a duration, which becomes this
      // usage error.
      spec.latency = sim::parse_duration(value);
      if (!spec.latency)
        throw UsageError(where + ": latency needs a duration such as 20us, 400ms or 2s (at most an hour)");
    } else {
      throw UsageError(where + ": unknown key \"" + key + "\"");
    }
  }
  // These checks across fields run after every field is read, so the order of keys in the option
  // does not matter; grow needs an image path, a size, no ro and the disk type.
  if (spec.grow && (spec.image.empty() || !spec.size || spec.read_only || spec.type != TargetType::kDisk))
    throw UsageError(where + ": grow extends a writable disk image to its size=; it needs image= and size=");
  if (spec.type == TargetType::kCdrom) {
    // A CD-ROM without an image refuses size=, and every CD-ROM refuses ro.
    if (spec.image.empty() && spec.size) throw UsageError(where + ": a CD-ROM takes no size");
    if (spec.read_only) throw UsageError(where + ": a CD-ROM is always read-only; ro is for disks");
  }
  return spec;
}

}  // namespace cardscsi
