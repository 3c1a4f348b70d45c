/*
 * Builds the simulated machine from command-line options and runs SCSI commands on it for the
 * tool's commands. machine_options checks the global options and turns them into MachineOptions;
 * Session owns the SimMachine and the optional register and VCD trace outputs, counts the bus
 * bytes each request moved, and splits breaches into those before and after a scheduled card
 * removal. The order of calls is construct, start(), any number of execute() calls or the inquiry
 * and capacity helpers built on it, then close(), which writes the closing JSON keys and commits
 * the traces; fail() closes and then throws.
 */
#include "session.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "numbers.h"
#include "state/records.h"
#include "sense.h"

namespace cardscsi {

MachineOptions machine_options(const GlobalOptions& g) {
  MachineOptions m;
  bool none = false;
  for (const std::string& t : g.targets) {
    if (t == "none")
      none = true;
    else
      m.targets.push_back(parse_target_spec(t));
  }
  if (none && !m.targets.empty()) throw UsageError("--target none cannot be combined with other targets");
  if (g.targets.empty()) m.targets = default_targets();
  m.driver_args = g.driver_args;
  // The driver must be exactly "host", "image" for the default image, or "image=PATH" with a
  // non-empty path; anything else is a usage error.
  if (g.driver == "image") {
    m.driver_image = default_driver_image();
  } else if (g.driver.rfind("image=", 0) == 0) {
    m.driver_image = g.driver.substr(6);
    if (m.driver_image.empty()) throw UsageError("--driver image=PATH: the path is empty");
  } else if (g.driver != "host") {
    throw UsageError("--driver \"" + g.driver + "\": expected host, image or image=PATH");
  }
  if (!m.driver_image.empty() && !host::image_runner_available())
    throw UsageError("--driver image: this build of cardscsi cannot run the driver image");
  if (g.io_cycle_ns) {
    if (*g.io_cycle_ns == 0 || *g.io_cycle_ns > 1000000) throw UsageError("--io-cycle-ns must be 1 to 1000000");
    m.io_cycle_ns = static_cast<sim::Nanos>(*g.io_cycle_ns);
  }
  if (g.card_pull_ns) m.card_pull_ns = static_cast<sim::Nanos>(*g.card_pull_ns);
  // The timeout is checked even when it was not given, so its default must lie between 1 and
  // kLongestTimeoutS.
  if (g.timeout_s == 0 || g.timeout_s > kLongestTimeoutS)
    throw UsageError("--timeout must be 1 to " + std::to_string(kLongestTimeoutS) + " seconds");
  // VCD output needs bus changes recorded; the Session constructor forces this on again when it
  // opens a VCD file.
  m.record_bus_changes = !g.trace_vcd.empty();
  m.signal_level = g.signal_level;
  return m;
}

// Text before the first colon is the target ID, 0 to 6, and the optional part after it is the LUN,
// 0 to 7, otherwise left at Address's default. "2:1" gives target 2, LUN 1, and "2" gives target
// 2.
Address parse_address(const std::string& text) {
  auto colon = text.find(':');
  Address a;
  const std::string where = "address \"" + text + "\"";
  std::uint64_t target = parse_number(text.substr(0, colon), where + ": the target ID");
  if (target > 6) throw UsageError(where + ": target ID must be 0 to 6 (7 is the adapter)");
  a.target = static_cast<int>(target);
  if (colon != std::string::npos) a.lun = static_cast<int>(parse_number(text.substr(colon + 1), where + ": the LUN", 0, 7));
  return a;
}

// The trace outputs are opened first, so record_bus_changes can be forced on before the machine is
// built from options.
Session::Session(const GlobalOptions& g, MachineOptions options) : g_(g), real_start_(std::chrono::steady_clock::now()) {
  if (!g.trace_vcd.empty()) vcd_ = std::make_unique<AtomicOutput>(g.trace_vcd, g.stdout_stream);
  if (!g.trace_regs.empty()) regs_ = std::make_unique<AtomicOutput>(g.trace_regs, g.stdout_stream);
  options.record_bus_changes = options.record_bus_changes || vcd_;
  machine_ = std::make_unique<SimMachine>(options);
  sim::Machine& m = machine();
  // The port driver's breaches carry no time: count them at the moment the
  // card goes (this event runs right after the removal, scheduled first).
  if (options.card_pull_ns) {
    // Records the time only when a removal was asked for; card_removed_at() also checks that the
    // chip is really gone.
    pull_at_ = *options.card_pull_ns;
    m.clock().schedule(*pull_at_, [this] { port_breaches_at_pull_ = port().breaches().size(); });
  }
  // The bytes that crossed the bus for the caller's request: from the end
  // of whatever the port driver sent before it (the REQUEST SENSE of an
  // earlier attempt) to its completion, before its own REQUEST SENSE.
  port().on_request_complete = [this](PSCSI_REQUEST_BLOCK srb) {
    // data_bytes() is the monitor's running total. A completion using the caller's buffer sets the
    // request's count; any other completion moves the start to its own end, so an earlier
    // attempt's bytes are not counted.
    const std::uint64_t now = machine().monitor().data_bytes();
    if (srb->DataBuffer == tracked_buffer_)
      bus_bytes_of_request_ = now - attempt_start_;
    else
      attempt_start_ = now;
  };
  names_.chip_base = m.settings().chip_base;
  // Without legacy port access the EXCA index is 0. Otherwise it is the bridge's legacy base for
  // the card's socket with bit 0 cleared, so the index port is even and data sits at index + 1.
  std::uint16_t legacy = m.settings().legacy_port_access ? m.settings().bridge.legacy_base[m.settings().socket] : 0;
  names_.exca_index = static_cast<std::uint16_t>(legacy & ~1u);
  if (regs_) {
    m.io().set_observer([this](const sim::IoAccess& a) {
      // Each access appends one line to a memory buffer, which is written out once it reaches 1
      // MiB and again at close().
      regs_buffer_ += trace_line(a, names_);
      regs_buffer_ += '\n';
      if (regs_buffer_.size() >= (1u << 20)) flush_regs();
    });
  }
}

Session::~Session() {
  // Detaches the observer, whose lambda captures this, so the I/O space cannot call into a
  // destroyed Session.
  if (regs_) machine().io().set_observer(nullptr);
}

// After the first failed write, later buffers are dropped rather than retried; the first error
// stays in regs_error_ for close() to report.
void Session::flush_regs() {
  if (!regs_ || regs_buffer_.empty()) return;
  if (regs_error_.empty()) {
    // An error must not unwind through the driver's frames: keep it for close().
    try {
      regs_->write(regs_buffer_.data(), regs_buffer_.size());
    } catch (const std::exception& e) {
      regs_error_ = e.what();
    }
  }
  regs_buffer_.clear();
}

// Tells apart three failures: a driver image that could not be loaded (UsageError), a driver that
// found the adapter but could not initialize it, and discovery that found nothing. The last two
// also name the removal when the card was pulled.
void Session::start() {
  if (!machine_->start()) {
    // A driver image that is refused is bad input.
    if (!machine_->adapter().load_error().empty()) throw UsageError(machine_->adapter().load_error());
    ULONG r = machine_->adapter().find_result();
    std::string text = r == SP_RETURN_FOUND ? "the driver found the adapter but could not initialize it"
                                            : fmt::format("adapter not found (discovery returned {})", r);
    if (card_removed_at()) text += "; " + removal_text();
    throw WorkFailed(text);
  }
}

host::CommandResult Session::execute(const Address& a, const std::vector<std::uint8_t>& cdb, void* buffer,
                                     std::uint32_t length, host::Direction dir) {
  // Marks where this request's bus bytes begin and which buffer identifies its completion;
  // bus_bytes_of_request_ stays empty unless on_request_complete sees that buffer.
  attempt_start_ = machine().monitor().data_bytes();
  tracked_buffer_ = buffer;
  bus_bytes_of_request_.reset();
  last_ = port().execute(static_cast<UCHAR>(a.target), static_cast<UCHAR>(a.lun), cdb, buffer, length, dir,
                         static_cast<ULONG>(g_.timeout_s));
  // Cleared so that the port driver's later completions cannot match the caller's buffer.
  tracked_buffer_ = nullptr;
  const auto& r = *last_;
  last_moved_ = r.bytes;
  // On success the driver's byte count stands. Otherwise it is capped by what the bus carried: a
  // driver count of 4096 with 512 bytes on the bus before a timeout gives 512.
  if (SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS) {
    // A request that ended without its own completion notice (a time-out,
    // a bus reset) has no REQUEST SENSE after it: count to now.
    last_moved_ = std::min<std::uint64_t>(
        r.bytes, bus_bytes_of_request_.value_or(machine().monitor().data_bytes() - attempt_start_));
  }
  return r;
}

std::vector<std::string> Session::breaches() const {
  std::vector<std::string> out;
  // Without a removal the limit is the largest Nanos, so every timed breach counts. Bus and chip
  // breaches are split by time, and the port driver's untimed ones by the count taken at the pull.
  const sim::Nanos until = card_removed_at().value_or(~sim::Nanos{0});
  for (const auto& b : machine_->machine().monitor().unexpected_breaches())
    if (b.time < until) out.push_back("bus: " + b.text);
  for (const auto& b : machine_->machine().chip().breaches())
    if (b.time < until) out.push_back("chip: " + b.text);
  const auto& port_breaches = machine_->adapter().port().breaches();
  std::size_t n = card_removed_at() ? port_breaches_at_pull_.value_or(0) : port_breaches.size();
  for (std::size_t i = 0; i < n && i < port_breaches.size(); ++i) out.push_back("port driver: " + port_breaches[i]);
  return out;
}

// Gives the complement of breaches(): the same three sources from the removal time, or the pull
// count, onward; it is empty when no card was removed.
std::vector<std::string> Session::breaches_after_removal() const {
  std::vector<std::string> out;
  auto at = card_removed_at();
  if (!at) return out;
  for (const auto& b : machine_->machine().monitor().unexpected_breaches())
    if (b.time >= *at) out.push_back("bus: " + b.text);
  for (const auto& b : machine_->machine().chip().breaches())
    if (b.time >= *at) out.push_back("chip: " + b.text);
  const auto& port_breaches = machine_->adapter().port().breaches();
  for (std::size_t i = port_breaches_at_pull_.value_or(0); i < port_breaches.size(); ++i)
    out.push_back("port driver: " + port_breaches[i]);
  return out;
}

// A removal counts only when one was scheduled and the chip no longer reports itself present, so a
// pull scheduled after the run ended gives nullopt.
std::optional<sim::Nanos> Session::card_removed_at() const {
  if (!pull_at_ || machine_->machine().chip().present()) return std::nullopt;
  return pull_at_;
}

std::string Session::removal_text() const {
  auto at = card_removed_at();
  return at ? fmt::format("card removed at {} ns (virtual time)", *at) : std::string();
}

// Sends INQUIRY with a 36-byte allocation. An overrun is accepted once at least 5 bytes arrived,
// and the data is cut to the bytes received, so strings missing from a short reply come out empty.
std::optional<InquiryData> Session::inquiry(const Address& a, std::vector<std::uint8_t>* raw) {
  std::vector<std::uint8_t> data(36);
  auto r = execute(a, {0x12, 0, 0, 0, 36, 0}, data.data(), 36, host::Direction::kIn);
  bool ok = r.srb_status == SRB_STATUS_SUCCESS || (r.srb_status == SRB_STATUS_DATA_OVERRUN && r.bytes >= 5);
  if (!ok) return std::nullopt;
  data.resize(r.bytes);
  if (raw) *raw = data;
  return parse_inquiry(data);
}

// The EVPD bit in byte 1 asks for the page code in byte 2; an overrun is accepted once the 4-byte
// page header arrived.
std::optional<std::vector<std::uint8_t>> Session::inquiry_vpd(const Address& a, std::uint8_t page) {
  constexpr std::uint8_t kAllocation = 252;  // as sg_inq asks; the pages kept here are shorter
  std::vector<std::uint8_t> data(kAllocation);
  auto r = execute(a, {0x12, 0x01, page, 0, kAllocation, 0}, data.data(), kAllocation, host::Direction::kIn);
  bool ok = r.srb_status == SRB_STATUS_SUCCESS || (r.srb_status == SRB_STATUS_DATA_OVERRUN && r.bytes >= 4);
  if (!ok) return std::nullopt;
  data.resize(r.bytes);
  return data;
}

// READ CAPACITY(10) must succeed and deliver all 8 bytes.
std::optional<Capacity> Session::read_capacity(const Address& a) {
  std::vector<std::uint8_t> data(8);
  auto r = execute(a, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data.data(), 8, host::Direction::kIn);
  if (r.srb_status != SRB_STATUS_SUCCESS || r.bytes < 8) return std::nullopt;
  Capacity c = parse_capacity(data);
  if (c.last_lba == 0xFFFFFFFF) {
    // The last LBA does not fit ten bytes: SERVICE ACTION IN, READ CAPACITY(16).
    std::vector<std::uint8_t> d16(32);
    auto r16 = execute(a, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, d16.data(), 32,
                       host::Direction::kIn);
    bool ok = r16.srb_status == SRB_STATUS_SUCCESS || (r16.srb_status == SRB_STATUS_DATA_OVERRUN && r16.bytes >= 12);
    if (!ok) return std::nullopt;
    c = parse_capacity16(d16);
  }
  // A block size of zero counts as no answer.
  if (c.block_size == 0) return std::nullopt;
  return c;
}

std::optional<SyncAgreement> Session::sync_agreement(const Address& a) {
  // Read where the driver keeps it: the image keeps its records in its own memory.
  using Field = host::Miniport::ExtField;
  const auto t = static_cast<unsigned>(a.target), l = static_cast<unsigned>(a.lun);
  std::uint8_t period = port().device_extension_byte(Field::kSyncPeriodAgreed, t, l);
  std::uint8_t offset = port().device_extension_byte(Field::kSyncOffsetAgreed, t, l);
  // If either byte is zero there is no synchronous agreement, and the unit is reported as async.
  if (period == 0 || offset == 0) return std::nullopt;
  return SyncAgreement{period, offset};
}

// Starts at 64 KiB, lowers it to MaximumTransferLength when that is set and smaller, then rounds
// down to whole blocks, using one block if that leaves 0. No limit with 2048-byte blocks gives
// 65536; a limit of 30000 with 512-byte blocks gives 29696.
std::uint32_t Session::chunk_bytes(std::uint32_t block_size) {
  std::uint32_t max = port().config().MaximumTransferLength;
  std::uint32_t chunk = 64 * 1024;
  if (max && max < chunk) chunk = max;
  chunk -= chunk % block_size;
  return chunk ? chunk : block_size;
}

// Sums the 8-, 16- and 32-bit port accesses, the same three widths close() reports.
std::uint64_t Session::accesses() const {
  auto& io = machine_->machine().io();
  return io.accesses(1) + io.accesses(2) + io.accesses(4);
}

// Wall-clock seconds since construction, as opposed to the simulated clock.
double Session::real_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start_).count();
}

nlohmann::json error_log_json(const std::vector<host::ErrorLogRecord>& log) {
  nlohmann::json a = nlohmann::json::array();
  static const char* const kCodes[] = {"",
                                       "SP_BUS_PARITY_ERROR",
                                       "SP_UNEXPECTED_DISCONNECT",
                                       "SP_INVALID_RESELECTION",
                                       "SP_BUS_TIME_OUT",
                                       "SP_PROTOCOL_ERROR",
                                       "SP_INTERNAL_ADAPTER_ERROR",
                                       "SP_REQUEST_TIMEOUT",
                                       "SP_IRQ_NOT_RESPONDING",
                                       "SP_BAD_FW_WARNING",
                                       "SP_BAD_FW_ERROR"};
  for (const auto& e : log) {
    // The error code indexes the name table; 0 and codes past its end print as hex, so 0 becomes
    // "0x0".
    std::string code = e.error_code < std::size(kCodes) && e.error_code ? kCodes[e.error_code]
                                                                        : fmt::format("0x{:X}", e.error_code);
    a.push_back({{"time_ns", e.time}, {"target", e.target}, {"lun", e.lun}, {"error_code", code}, {"unique_id", e.unique_id}});
  }
  return a;
}

// Breaches are gathered before the closed_ check, so a second call still returns them, while the
// JSON and traces are written only once. command_keys adds the last request's status and sense, or
// nulls when no request ran.
std::vector<std::string> Session::close(nlohmann::json& j, bool command_keys) {
  std::vector<std::string> breaches = this->breaches();
  if (closed_) return breaches;
  closed_ = true;
  sim::Machine& m = machine();
  if (command_keys) {
    if (last_) {
      j["srb_status"] = srb_status_name(last_->srb_status);
      j["scsi_status"] = last_->scsi_status;
      j["sense"] = last_->autosense_valid ? sense_json(last_->sense) : nlohmann::json(nullptr);
    } else {
      // An srb_status the caller already set is kept; only a missing one becomes null.
      if (!j.contains("srb_status")) j["srb_status"] = nullptr;
      j["scsi_status"] = nullptr;
      j["sense"] = nullptr;
    }
  }
  j["sim_time_ns"] = m.clock().now();
  j["port_accesses"] = {{"8", m.io().accesses(1)}, {"16", m.io().accesses(2)}, {"32", m.io().accesses(4)}};
  j["breaches"] = breaches;
  j["breaches_after_removal"] = breaches_after_removal();
  j["card_removed_ns"] = card_removed_at() ? nlohmann::json(*card_removed_at()) : nlohmann::json(nullptr);
  j["error_log"] = error_log_json(port().error_log());
  // The driver that ran and, for the image, what it cost: the instructions
  // it executed and the deepest stack use of each entry point.
  j["driver"] = machine_->adapter().driver_kind();
  const host::Miniport* mp = port().miniport();
  // Instruction counts and stack depths exist only for the image driver; otherwise the keys are
  // null so the JSON keeps its shape. stack_bytes is the largest per-entry depth.
  if (mp && j["driver"] == "image") {
    j["instructions"] = mp->instructions();
    std::uint32_t deepest = 0;
    nlohmann::json by_entry = nlohmann::json::object();
    for (const auto& [entry, bytes] : mp->stack_depths()) {
      by_entry[entry] = bytes;
      deepest = std::max(deepest, bytes);
    }
    j["stack_bytes"] = deepest;
    j["stack_bytes_by_entry"] = by_entry;
  } else {
    j["instructions"] = nullptr;
    j["stack_bytes"] = nullptr;
    j["stack_bytes_by_entry"] = nullptr;
  }
  machine_->flush();

  std::string trace_error;
  if (regs_) {
    // The observer is removed first, so the final flush is the last write to the register trace.
    m.io().set_observer(nullptr);
    flush_regs();
    if (regs_error_.empty()) {
      try {
        regs_->commit();
      } catch (const std::exception& e) {
        regs_error_ = e.what();
      }
    }
    if (!regs_error_.empty()) trace_error = "--trace-regs: " + regs_error_;
  }
  // The VCD is built only here, from the monitor's whole record, and written and committed at
  // once; its error replaces any register-trace error in the message.
  if (vcd_) {
    try {
      std::ostringstream vcd;
      m.monitor().write_vcd(vcd);
      std::string text = vcd.str();
      vcd_->write(text.data(), text.size());
      vcd_->commit();
    } catch (const std::exception& e) {
      trace_error = std::string("--trace-vcd: ") + e.what();
    }
  }
  // The JSON keys are all set before this throw, so the caller can still report them.
  if (!trace_error.empty()) throw WorkFailed(trace_error);
  return breaches;
}

void fail(Session& s, nlohmann::json& j, const std::string& message) {
  try {
    // A WorkFailed from close, such as a trace write error, is dropped.
    s.close(j);
  } catch (const WorkFailed&) {
    // The work's own failure is the one to report.
  }
  // A command that failed because the card went is reported as that.
  if (s.card_removed_at()) throw WorkFailed(s.removal_text() + ": " + message);
  throw WorkFailed(message);
}

// Appends the SCSI status only for an ERROR SRB status or a nonzero status byte, and appends the
// sense text only when autosense was valid and it decodes; a good request gives just "SUCCESS".
std::string outcome_text(const host::CommandResult& r) {
  std::string text = srb_status_name(r.srb_status);
  if (r.srb_status == SRB_STATUS_ERROR || r.scsi_status != 0) {
    text += ", status " + scsi_status_name(r.scsi_status);
    if (r.autosense_valid) {
      SenseInfo info = decode_sense(r.sense);
      if (!info.text.empty()) text += ", " + info.text;
    }
  }
  return text;
}

}  // namespace cardscsi
