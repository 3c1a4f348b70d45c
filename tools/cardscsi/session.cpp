#include "session.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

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
  m.record_bus_changes = !g.trace_vcd.empty();
  m.signal_level = g.signal_level;
  return m;
}

Address parse_address(const std::string& text) {
  auto number = [&](const std::string& s, const char* what) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size())
      throw UsageError(fmt::format("address \"{}\": {} is not a number", text, what));
    return v;
  };
  Address a;
  auto colon = text.find(':');
  a.target = number(text.substr(0, colon), "the target ID");
  if (colon != std::string::npos) a.lun = number(text.substr(colon + 1), "the LUN");
  if (a.target < 0 || a.target > 6) throw UsageError(fmt::format("address \"{}\": target ID must be 0 to 6 (7 is the adapter)", text));
  if (a.lun < 0 || a.lun > 7) throw UsageError(fmt::format("address \"{}\": LUN must be 0 to 7", text));
  return a;
}

Session::Session(const GlobalOptions& g, MachineOptions options) : g_(g), real_start_(std::chrono::steady_clock::now()) {
  if (!g.trace_vcd.empty()) vcd_ = std::make_unique<AtomicOutput>(g.trace_vcd);
  if (!g.trace_regs.empty()) regs_ = std::make_unique<AtomicOutput>(g.trace_regs);
  options.record_bus_changes = options.record_bus_changes || vcd_;
  machine_ = std::make_unique<SimMachine>(options);
  sim::Machine& m = machine();
  names_.chip_base = m.settings().chip_base;
  std::uint16_t legacy = m.settings().legacy_port_access ? m.settings().bridge.legacy_base[m.settings().socket] : 0;
  names_.exca_index = static_cast<std::uint16_t>(legacy & ~1u);
  if (regs_) {
    m.io().set_observer([this](const sim::IoAccess& a) {
      regs_buffer_ += trace_line(a, names_);
      regs_buffer_ += '\n';
      if (regs_buffer_.size() >= (1u << 20)) flush_regs();
    });
  }
}

Session::~Session() {
  if (regs_) machine().io().set_observer(nullptr);
}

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

void Session::start() {
  if (!machine_->start()) {
    // A driver image that is refused is bad input.
    if (!machine_->adapter().load_error().empty()) throw UsageError(machine_->adapter().load_error());
    ULONG r = machine_->adapter().find_result();
    throw WorkFailed(r == SP_RETURN_FOUND ? "the driver found the adapter but could not initialize it"
                                          : fmt::format("the driver found no adapter (discovery returned {})", r));
  }
}

host::CommandResult Session::execute(const Address& a, const std::vector<std::uint8_t>& cdb, void* buffer,
                                     std::uint32_t length, host::Direction dir) {
  last_ = port().execute(static_cast<UCHAR>(a.target), static_cast<UCHAR>(a.lun), cdb, buffer, length, dir);
  return *last_;
}

std::optional<InquiryData> Session::inquiry(const Address& a, std::vector<std::uint8_t>* raw) {
  std::vector<std::uint8_t> data(36);
  auto r = execute(a, {0x12, 0, 0, 0, 36, 0}, data.data(), 36, host::Direction::kIn);
  bool ok = r.srb_status == SRB_STATUS_SUCCESS || (r.srb_status == SRB_STATUS_DATA_OVERRUN && r.bytes >= 5);
  if (!ok) return std::nullopt;
  data.resize(r.bytes);
  if (raw) *raw = data;
  return parse_inquiry(data);
}

std::optional<Capacity> Session::read_capacity(const Address& a) {
  std::vector<std::uint8_t> data(8);
  auto r = execute(a, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data.data(), 8, host::Direction::kIn);
  if (r.srb_status != SRB_STATUS_SUCCESS || r.bytes < 8) return std::nullopt;
  Capacity c = parse_capacity(data);
  if (c.block_size == 0) return std::nullopt;
  return c;
}

std::optional<SyncAgreement> Session::sync_agreement(const Address& a) {
  // Read where the driver keeps it: the image keeps its records in its own memory.
  using Field = host::Miniport::ExtField;
  const auto t = static_cast<unsigned>(a.target), l = static_cast<unsigned>(a.lun);
  std::uint8_t period = port().device_extension_byte(Field::kSyncPeriodAgreed, t, l);
  std::uint8_t offset = port().device_extension_byte(Field::kSyncOffsetAgreed, t, l);
  if (period == 0 || offset == 0) return std::nullopt;
  return SyncAgreement{period, offset};
}

std::uint32_t Session::chunk_bytes(std::uint32_t block_size) {
  std::uint32_t max = port().config().MaximumTransferLength;
  std::uint32_t chunk = 64 * 1024;
  if (max && max < chunk) chunk = max;
  chunk -= chunk % block_size;
  return chunk ? chunk : block_size;
}

std::uint64_t Session::accesses() const {
  auto& io = machine_->machine().io();
  return io.accesses(1) + io.accesses(2) + io.accesses(4);
}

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
    std::string code = e.error_code < std::size(kCodes) && e.error_code ? kCodes[e.error_code]
                                                                        : fmt::format("0x{:X}", e.error_code);
    a.push_back({{"time_ns", e.time}, {"target", e.target}, {"lun", e.lun}, {"error_code", code}, {"unique_id", e.unique_id}});
  }
  return a;
}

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
      if (!j.contains("srb_status")) j["srb_status"] = nullptr;
      j["scsi_status"] = nullptr;
      j["sense"] = nullptr;
    }
  }
  j["sim_time_ns"] = m.clock().now();
  j["port_accesses"] = {{"8", m.io().accesses(1)}, {"16", m.io().accesses(2)}, {"32", m.io().accesses(4)}};
  j["breaches"] = breaches;
  j["error_log"] = error_log_json(port().error_log());
  // The driver that ran and, for the image, what it cost: the instructions
  // it executed and the deepest stack use of each entry point.
  j["driver"] = machine_->adapter().driver_kind();
  const host::Miniport* mp = port().miniport();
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
  if (!trace_error.empty()) throw WorkFailed(trace_error);
  return breaches;
}

void fail(Session& s, nlohmann::json& j, const std::string& message) {
  try {
    s.close(j);
  } catch (const WorkFailed&) {
    // The work's own failure is the one to report.
  }
  throw WorkFailed(message);
}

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
