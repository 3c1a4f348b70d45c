// A scripted target: once it has taken the CDB, the target follows a
// script for every command instead of its own flow, so that tests can put
// any sequence of phases, messages, waits, disconnections and reselections
// on the bus without new code.
//
// A script is text, one step per line; '#' starts a comment:
//
//   datain N          DATA IN of N bytes: the command's own data where it
//                     has any, else a fixed pattern (byte P of the data is
//                     P mod 256)
//   dataout N         DATA OUT of N bytes, taken and thrown away
//   status XX         STATUS phase with byte XX (hex)
//   msgin XX [XX ...] one MESSAGE IN phase with these bytes (hex)
//   msgout            REQ in MESSAGE OUT; takes what the initiator sends
//                     (one byte, then more while ATN stays asserted)
//   command N         asks for N more COMMAND bytes (thrown away)
//   wait DURATION     holds BSY without REQ: 20us, 400ms, 2s, 1.5s
//   disconnect        releases the bus; the nexus stays
//   reselect          arbitrates and reselects the initiator, with IDENTIFY
//   busfree           drops BSY at once; the command is forgotten
//   repeat N|forever  repeats the steps up to the matching `end`
//   end
//
// The target keeps a data pointer for `datain`: SAVE DATA POINTERS and
// RESTORE POINTERS that the script sends move it as they would in a real
// target, and a reselection restores it (the implied RESTORE POINTERS of
// SCSI-2). The transfer mode follows the SDTR messages on the bus: an SDTR
// the script sends stands unless the initiator rejects it in the next
// `msgout`, or answers it there with its own, which then stands unless the
// script's next `msgin` rejects it.
//
// Scripts are checked when they are read, so a run never meets a step it
// cannot do: every step but `wait` and `reselect` needs the connection,
// `reselect` needs the target disconnected, nothing follows `busfree`, and
// the steps of a repeat leave the connection as they found it. A script
// that runs off its end frees the bus and forgets the command.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"

namespace sim {

struct ScriptStep {
  enum class Kind : std::uint8_t {
    kDataIn,
    kDataOut,
    kStatus,
    kMessageIn,
    kMessageOut,
    kCommand,
    kWait,
    kDisconnect,
    kReselect,
    kBusFree,
    kRepeat,
    kEnd,
  };
  static constexpr std::uint64_t kForever = UINT64_MAX;

  Kind kind = Kind::kBusFree;
  std::uint64_t count = 0;          // datain, dataout, command: bytes; repeat: times (kForever)
  Nanos duration = 0;               // wait
  std::vector<std::uint8_t> bytes;  // status (one), msgin
  std::size_t match = 0;            // repeat: index of its end; end: index of its repeat
  unsigned line = 0;                // where it was written
};

struct TargetScript {
  std::vector<ScriptStep> steps;
};

// Where one command is in the script. Repeats in progress are kept as
// (index of the repeat, passes left) from the outermost in.
struct ScriptCursor {
  std::size_t next = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> loops;
};

// A script that cannot be read: the line and what is wrong with it.
class ScriptError : public std::runtime_error {
 public:
  ScriptError(unsigned line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}
  unsigned line() const { return line_; }

 private:
  unsigned line_;
};

// Reads and checks a script (see above). Throws ScriptError.
TargetScript parse_target_script(std::string_view text);

// A duration: a number (with an optional fraction) and a unit, ns, us, ms
// or s, such as "20us", "400ms", "2s", "1.5s". Nothing when it is not one,
// or when it is longer than an hour.
std::optional<Nanos> parse_duration(std::string_view text);

}  // namespace sim
