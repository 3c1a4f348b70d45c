// Fuzz harness: the whole stack against a fuzzed target.
//
// The input is decoded into
// - the driver's options (/ND, /AS for the fuzzed target, the FIFO width),
// - a scripted target: after the CDB it follows a script of phases,
//   messages, waits, disconnections and reselections made from the input,
//   and answers SDTR as the input says;
// - one request to it: READ(10) or WRITE(10) of a few blocks, with a
//   DataTransferLength that need not match the CDB, the disconnect and
//   synchronous flags, and a short time-out;
// - optionally the moment the card is pulled.
// The driver runs through the port-driver stand-in on the simulated
// machine, with a sound disk at another ID.
//
// Checked, for every input:
// - each call into the driver returns within its bound in virtual time
//   (the request's time-out and one more second);
// - the request comes back exactly once, never SRB_STATUS_PENDING, with a
//   DataTransferLength no larger than asked;
// - no byte outside the request's buffer changes (guard bytes), and a
//   WRITE's buffer is only read;
// - a READ that succeeds holds exactly what the target sent: byte P of the
//   transfer is the image's byte for the command's blocks, or P mod 256
//   past them;
// - the chip model and the port-driver stand-in record no breach, and the
//   bus monitor none the script did not cause. Two kinds are not the
//   driver's doing. After COMMAND COMPLETE or DISCONNECT the driver
//   acknowledges the byte, releases the bus and reads SCSI_DATA once more
//   (the register sequence it is built to); a target that goes on with
//   another REQ instead of leaving the bus, as SCSI-2 requires, has that
//   read acknowledge its MESSAGE IN byte unseen, or meet its request for
//   an output byte: the chip's breaches of that read are let pass for
//   scripts that make the target go on, and for no others. A card pulled
//   in the middle of a handshake drops its lines at once: what the bus
//   monitor sees at that instant (ACK gone under REQ, say) is let pass;
// - after a bus reset the adapter completes a plain READ of the sound disk
//   with the right data (when the card is still in).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter/sim_adapter.h"
#include "fuzz_input.h"
#include "sim/target_script.h"

namespace {

using fuzzing::Broken;

constexpr std::uint32_t kBlock = 512;
constexpr std::size_t kDiskBlocks = 16;
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xEE;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

std::string Hex(std::uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 15]};
}

// Messages a target may send, for the first byte of a `msgin` step.
const std::uint8_t kMessages[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x80, 0xC0, 0x08, 0x06, 0x0C, 0x23};

// The script, one step per line, from the input.
std::string MakeScript(fuzzing::Input& in) {
  std::string s;
  const unsigned steps = 1 + in.below(24);
  for (unsigned i = 0; i < steps && in.left() > 0; ++i) {
    switch (in.below(12)) {
      case 0: s += "datain " + std::to_string(in.u16() % 4200) + "\n"; break;
      case 1: s += "dataout " + std::to_string(in.u16() % 4200) + "\n"; break;
      case 2: s += "status " + Hex(in.flag() ? 0x00 : in.byte()) + "\n"; break;
      case 3: {
        s += "msgin";
        std::uint8_t first = in.byte();
        if (first < 0x80) first = kMessages[first % sizeof(kMessages)];
        s += " " + Hex(first);
        if (first == 0x01) {  // an extended message: length, then its bytes
          std::uint8_t len = static_cast<std::uint8_t>(in.flag() ? 3 : in.below(8));
          s += " " + Hex(len);
          s += " " + Hex(in.flag() ? 0x01 : in.byte());  // SDTR, or another code
          for (unsigned k = 1; k < len && k < 8; ++k) s += " " + Hex(in.byte());
        } else {
          for (unsigned k = 0, n = in.below(3); k < n; ++k) s += " " + Hex(in.byte());
        }
        s += "\n";
        break;
      }
      case 4: s += "msgout\n"; break;
      case 5: s += "command " + std::to_string(in.below(20)) + "\n"; break;
      case 6: {
        const std::uint8_t b = in.byte();
        s += "wait " + ((b & 0x80) ? std::to_string(b & 0x7F) + "0ms" : std::to_string(b) + "0us") + "\n";
        break;
      }
      case 7: s += "disconnect\n"; break;
      case 8: s += "reselect\n"; break;
      case 9: s += "busfree\n"; break;
      case 10: {
        const std::uint8_t n = in.byte();
        s += n == 0xFF ? "repeat forever\n" : "repeat " + std::to_string(1 + n % 8) + "\n";
        break;
      }
      default: s += "end\n"; break;
    }
  }
  return s;
}

// Whether the target leaves the bus before it asserts REQ again once it
// has run step `at` (the end of the script frees the bus). Unsure cases
// (a wait, a loop back) count as staying.
bool LeavesBus(const sim::TargetScript& s, std::size_t at, unsigned depth = 0) {
  using Kind = sim::ScriptStep::Kind;
  if (at >= s.steps.size()) return true;
  if (depth > 8) return false;
  switch (s.steps[at].kind) {
    case Kind::kDisconnect:
    case Kind::kBusFree: return true;
    case Kind::kRepeat: return LeavesBus(s, at + 1, depth + 1);
    case Kind::kEnd: return LeavesBus(s, s.steps[at].match + 1, depth + 1) && LeavesBus(s, at + 1, depth + 1);
    default: return false;
  }
}

// Whether the script has the target go on after COMMAND COMPLETE or
// DISCONNECT without leaving the bus: such a message (read as SCSI-2
// messages: extended, two-byte 0x20-0x2F, else one byte) that is not the
// last of its MESSAGE IN, or is and is not followed by leaving the bus.
bool GoesOnAfterEndMessage(const sim::TargetScript& s) {
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const sim::ScriptStep& step = s.steps[i];
    if (step.kind != sim::ScriptStep::Kind::kMessageIn) continue;
    const std::vector<std::uint8_t>& m = step.bytes;
    for (std::size_t at = 0; at < m.size();) {
      const std::uint8_t b = m[at];
      std::size_t len = 1;
      if (b == 0x01) len = at + 1 < m.size() ? 2 + (m[at + 1] ? m[at + 1] : 256u) : 1;
      else if (b >= 0x20 && b <= 0x2F) len = 2;
      if ((b == 0x00 || b == 0x04) && (at + 1 < m.size() || !LeavesBus(s, i + 1))) return true;
      at += len;
    }
  }
  return false;
}

// What the closing read of SCSI_DATA after COMMAND COMPLETE or DISCONNECT
// meets when the target goes on: a MESSAGE IN byte, or a request for a
// byte in an output phase.
bool ClosingReadMeetsTarget(const std::string& breach) {
  return breach == "MESSAGE IN byte acknowledged without being read from SCSI_IDBUS" ||
         breach.rfind("SCSI_DATA read while the target asks for a byte in ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);

  // ---- decode
  const std::uint8_t opts = in.byte();
  const int id = static_cast<int>(in.below(7));
  const int good_id = (id + 1) % 7;
  std::string args;
  if (opts & 0x01) args += " /ND" + std::to_string(id);
  if (opts & 0x02) args += " /AS" + std::to_string(id);
  static const char* const kWidths[] = {"", " /8bit", " /16bit", " /32bit"};
  args += kWidths[(opts >> 2) & 3];

  sim::TargetSettings ts;
  switch (in.below(4)) {
    case 0: ts.sdtr = sim::SdtrAnswer::kAccept; break;
    case 1: ts.sdtr = sim::SdtrAnswer::kAsync; break;
    case 2: ts.sdtr = sim::SdtrAnswer::kReject; break;
    default:
      ts.sdtr = sim::SdtrAnswer::kFixed;
      ts.sdtr_factor = in.byte();
      ts.sdtr_offset = in.byte();
      break;
  }

  const bool write = in.flag();
  const std::uint32_t lba = in.below(kDiskBlocks - 4);  // the CDB stays within the disk
  const std::uint16_t cdb_blocks = static_cast<std::uint16_t>(in.below(5));
  std::uint32_t length = cdb_blocks * kBlock;
  if (in.flag()) length = in.u16() % (5 * kBlock);  // not what the CDB says
  const std::uint8_t rflags = in.byte();
  const ULONG timeout_s = 1 + rflags % 3;
  const bool pull = (rflags & 0x80) != 0;
  const sim::Nanos pull_after = pull ? static_cast<sim::Nanos>(in.u32() % 20000000) : 0;

  const std::string text = MakeScript(in);
  std::shared_ptr<const sim::TargetScript> script;
  try {
    script = std::make_shared<const sim::TargetScript>(sim::parse_target_script(text));
  } catch (const sim::ScriptError&) {
    return 0;  // not a script the target can follow
  }
  ts.faults.script = script;

  // ---- the machine
  host::SimAdapterSettings settings;
  settings.driver_args = args;
  settings.machine.record_bus_changes = false;
  settings.machine.record_bus_bytes = false;
  host::SimAdapter adapter(settings);
  sim::Machine& m = adapter.machine();
  host::PortDriver& port = adapter.port();
  auto& image = m.memory_image(kDiskBlocks * kBlock);
  image.bytes() = Pattern(image.bytes().size(), 7);
  sim::Disk& disk = m.add_disk(id, 0, image, ts);
  auto& good = m.memory_image(kDiskBlocks * kBlock);
  good.bytes() = Pattern(good.bytes().size(), 11);
  m.add_disk(good_id, 0, good);
  const std::vector<std::uint8_t> image_before = image.bytes();

  if (!adapter.start()) Broken("the adapter did not start");
  // The power-on unit attention would answer the request without its data;
  // the request is to meet the script, not the attention.
  disk.clear_unit_attention();
  const sim::Nanos pull_at = m.clock().now() + pull_after;
  if (pull) m.remove_card_at(pull_at);
  port.reset_longest_call();

  // ---- the request
  std::vector<std::uint8_t> buffer(length + 2 * kGuard, kGuardByte);
  std::uint8_t* buf = buffer.data() + kGuard;
  const std::vector<std::uint8_t> fill = Pattern(length, 99);
  std::copy(fill.begin(), fill.end(), buf);

  SCSI_REQUEST_BLOCK srb{};
  std::uint8_t sense[18] = {};
  srb.Length = sizeof(srb);
  srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
  srb.TargetId = static_cast<UCHAR>(id);
  srb.CdbLength = 10;
  const std::uint8_t cdb[10] = {static_cast<std::uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, 0,
                                static_cast<std::uint8_t>(lba), 0, 0, static_cast<std::uint8_t>(cdb_blocks), 0};
  std::memcpy(srb.Cdb, cdb, sizeof(cdb));
  srb.SrbFlags = (write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) |
                 ((rflags & 0x10) ? SRB_FLAGS_DISABLE_DISCONNECT : 0) |
                 ((rflags & 0x20) ? SRB_FLAGS_DISABLE_SYNCH_TRANSFER : 0);
  srb.DataTransferLength = length;
  srb.DataBuffer = length ? buf : nullptr;
  srb.TimeOutValue = timeout_s;
  srb.SenseInfoBuffer = sense;
  srb.SenseInfoBufferLength = sizeof(sense);

  int handed_back = 0;
  port.on_handed_back = [&](PSCSI_REQUEST_BLOCK s) { handed_back += s == &srb; };
  port.submit(&srb);
  port.run_until([&] { return port.is_done(&srb); });

  // ---- the invariants
  const sim::Nanos bound = static_cast<sim::Nanos>(timeout_s + 1) * sim::kSecond;
  if (port.longest_call() > bound)
    Broken("a call into the driver held the processor for " + std::to_string(port.longest_call()) + " ns");
  if (handed_back != 1) Broken("the request was handed back " + std::to_string(handed_back) + " times");
  const UCHAR status = SRB_STATUS(srb.SrbStatus);
  if (status == SRB_STATUS_PENDING) Broken("the request came back pending");
  if (srb.DataTransferLength > length)
    Broken("DataTransferLength grew from " + std::to_string(length) + " to " + std::to_string(srb.DataTransferLength));
  for (std::size_t i = 0; i < kGuard; ++i)
    if (buffer[i] != kGuardByte || buffer[kGuard + length + i] != kGuardByte) Broken("a guard byte changed");
  if (write && !std::equal(fill.begin(), fill.end(), buf)) Broken("a WRITE's buffer was written");
  if (!write && status == SRB_STATUS_SUCCESS) {
    const std::size_t own = std::size_t{cdb_blocks} * kBlock;
    for (std::size_t p = 0; p < srb.DataTransferLength; ++p) {
      const std::size_t at = std::size_t{lba} * kBlock + p;
      const std::uint8_t want =
          p < own && at < image_before.size() ? image_before[at] : static_cast<std::uint8_t>(p % 256);
      if (buf[p] != want)
        Broken("a successful READ holds " + std::to_string(buf[p]) + " at byte " + std::to_string(p) +
               " where the target sent " + std::to_string(want));
    }
  }
  if (image.bytes() != image_before) Broken("the scripted target's image changed");

  const bool target_goes_on = GoesOnAfterEndMessage(*script);
  auto check_breaches = [&](const char* when) {
    auto broken = [&](const std::string& b) {
      Broken(std::string(when) + ": " + b + "\nscript:\n" + text + "options:" + args);
    };
    for (const sim::Breach& b : m.monitor().unexpected_breaches())
      if (!pull || b.time != pull_at) broken("bus: " + b.text);
    for (const auto& b : m.chip().breaches())
      if (!target_goes_on || !ClosingReadMeetsTarget(b.text)) broken("chip: " + b.text);
    for (const std::string& b : port.breaches()) broken("port driver: " + b);
  };
  check_breaches("during the request");

  // ---- afterwards: a bus reset, then a plain READ of the sound disk
  if (!pull) {
    port.reset_longest_call();
    port.reset_bus_request();
    std::vector<std::uint8_t> check(2 * kBlock + 2 * kGuard, kGuardByte);
    const std::vector<std::uint8_t> read10 = {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0};
    host::CommandResult r =
        port.execute(static_cast<UCHAR>(good_id), 0, read10, check.data() + kGuard, 2 * kBlock, host::Direction::kIn, 2);
    if (r.srb_status != SRB_STATUS_SUCCESS || r.bytes != 2 * kBlock)
      Broken("the READ after the bus reset ended with status " + std::to_string(r.srb_status) + ", " +
             std::to_string(r.bytes) + " bytes");
    if (!std::equal(good.bytes().begin() + 3 * kBlock, good.bytes().begin() + 5 * kBlock, check.begin() + kGuard))
      Broken("the READ after the bus reset returned wrong data");
    if (port.longest_call() > 3 * sim::kSecond) Broken("a call after the bus reset held the processor too long");
    check_breaches("after the bus reset");
  }
  return 0;
}
