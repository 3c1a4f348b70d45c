#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <chrono>
#include <random>

#include "demo_iso.h"
#include "progress.h"
#include "sense.h"
#include "settings.h"

namespace cardscsi {

void Context::say(const std::string& text) const {
  if (!g.json) out << text;
}

namespace {

// ------------------------------------------------------------------ input files

class InputFile {
 public:
  explicit InputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw UsageError(path + " is not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::uint64_t size() const { return size_; }
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw UsageError("cannot read " + path_ + ": " + (r < 0 ? std::strerror(errno) : "file shrank"));
      out += r;
      offset += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// ------------------------------------------------------------------ block moves

std::vector<std::uint8_t> rw10(bool write, std::uint64_t lba, std::uint32_t blocks) {
  return {static_cast<std::uint8_t>(write ? 0x2A : 0x28), 0,
          static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
          static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
          static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
}

struct Moved {
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;  // whole blocks moved
  bool ok = true;
  std::uint64_t failed_lba = 0;
};

// Moves blocks [lba, lba + count) in commands of at most chunk_bytes. For a
// read, `data` gets each chunk after it arrived; for a write it fills each
// chunk before it is sent. `done` is the byte offset within the move.
using ChunkFn = std::function<void(std::uint8_t* buf, std::size_t n, std::uint64_t done)>;
Moved move_blocks(Session& s, const Address& a, const Capacity& cap, std::uint64_t lba, std::uint64_t count,
                  bool write, const ChunkFn& data, Progress* progress) {
  Moved m;
  const std::uint32_t per = s.chunk_bytes(cap.block_size) / cap.block_size;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(per) * cap.block_size);
  std::uint64_t done_blocks = 0;
  while (done_blocks < count) {
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, count - done_blocks));
    std::size_t bytes = static_cast<std::size_t>(n) * cap.block_size;
    if (write) data(buf.data(), bytes, m.bytes);
    auto r = s.execute(a, rw10(write, lba + done_blocks, n), buf.data(), static_cast<std::uint32_t>(bytes),
                       write ? host::Direction::kOut : host::Direction::kIn);
    if (r.srb_status != SRB_STATUS_SUCCESS || r.bytes != bytes) {
      m.ok = false;
      m.failed_lba = lba + done_blocks;
      m.bytes += r.bytes;
      return m;
    }
    if (!write) data(buf.data(), bytes, m.bytes);
    m.bytes += bytes;
    done_blocks += n;
    m.records = done_blocks;
    if (progress) progress->update(m.bytes);
  }
  return m;
}

std::string unit_name(const Address& a) { return fmt::format("{}:{}", a.target, a.lun); }

void base_keys(nlohmann::json& j, const char* command, const Address& a) {
  j["command"] = command;
  j["target"] = a.target;
  j["lun"] = a.lun;
  j["bytes"] = 0;
}

// Starts the machine and the driver; a start that fails ends the command
// with its report.
void start_or_fail(Session& s, nlohmann::json& j) {
  try {
    s.start();
  } catch (const WorkFailed& e) {
    fail(s, j, e.what());
  }
}

// The keys of a data command on unit a, then the start.
void start_command(Session& s, nlohmann::json& j, const char* command, const Address& a) {
  base_keys(j, command, a);
  start_or_fail(s, j);
}

// Ends a command: closes the session into the report, and turns recorded
// breaches into a failure.
int finish(Session& s, nlohmann::json& j) {
  // The status keys belong to the data commands (those naming a unit); the
  // scan and the reset report their own.
  auto breaches = s.close(j, j.contains("target"));
  if (!breaches.empty())
    throw WorkFailed(fmt::format("protocol breach: {}{}", breaches.front(),
                                 breaches.size() > 1 ? fmt::format(" ({} in all)", breaches.size()) : ""));
  return 0;
}

Capacity capacity_or_fail(Session& s, nlohmann::json& j, const Address& a) {
  auto cap = s.read_capacity(a);
  if (!cap) fail(s, j, fmt::format("READ CAPACITY of {}: {}", unit_name(a), outcome_text(*s.last())));
  j["block_size"] = cap->block_size;
  return *cap;
}

void move_or_fail(Session& s, nlohmann::json& j, const Address& a, const Moved& m, const char* what) {
  j["bytes"] = m.bytes;
  if (!m.ok) fail(s, j, fmt::format("{} of {} at LBA {}: {}", what, unit_name(a), m.failed_lba, outcome_text(*s.last())));
}

std::string sim_seconds(sim::Nanos ns) { return fmt::format("{:.6f} s", static_cast<double>(ns) / 1e9); }

}  // namespace

// ------------------------------------------------------------------ scan

std::vector<ScannedDevice> scan_bus(Session& s) {
  std::vector<ScannedDevice> found;
  for (int t = 0; t < 8; ++t) {
    if (t == 7) continue;  // the adapter's own ID
    for (int l = 0; l < 8; ++l) {
      Address a{t, l};
      auto inq = s.inquiry(a);
      if (!inq) {
        // Nothing answers at this ID: its other LUNs cannot answer either.
        if (s.last()->srb_status == SRB_STATUS_SELECTION_TIMEOUT) break;
        continue;
      }
      if (inq->peripheral_qualifier != 0) continue;  // no unit at this LUN
      ScannedDevice d;
      d.target = t;
      d.lun = l;
      d.inquiry = *inq;
      d.capacity = s.read_capacity(a);
      d.sync = s.sync_agreement(a);
      found.push_back(d);
    }
  }
  return found;
}

int cmd_scan(Context& cx) {
  Session s(cx.g);
  cx.j["command"] = "scan";
  cx.j["devices"] = nlohmann::json::array();
  start_or_fail(s, cx.j);
  auto devices = scan_bus(s);
  for (const auto& d : devices) {
    cx.j["devices"].push_back(device_json(d));
    cx.say(lsscsi_line(d) + "\n");
  }
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ inquiry, capacity

int cmd_inquiry(Context& cx, const Address& a) {
  Session s(cx.g);
  start_command(s, cx.j, "inquiry", a);
  std::vector<std::uint8_t> raw;
  auto inq = s.inquiry(a, &raw);
  cx.j["bytes"] = s.last()->bytes;
  if (!inq) fail(s, cx.j, fmt::format("INQUIRY of {}: {}", unit_name(a), outcome_text(*s.last())));
  if (inq->peripheral_qualifier == 3) fail(s, cx.j, fmt::format("no logical unit at {}", unit_name(a)));
  cx.j["inquiry"] = {{"peripheral_qualifier", inq->peripheral_qualifier},
                     {"peripheral_type", inq->peripheral_type},
                     {"type", lsscsi_type(inq->peripheral_type)},
                     {"removable", inq->removable},
                     {"version", inq->version},
                     {"response_data_format", inq->response_format},
                     {"vendor", inq->vendor},
                     {"product", inq->product},
                     {"revision", inq->revision}};
  cx.say(sg_inq_report(*inq));
  return finish(s, cx.j);
}

int cmd_capacity(Context& cx, const Address& a) {
  Session s(cx.g);
  start_command(s, cx.j, "capacity", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  cx.j["bytes"] = 8;
  cx.j["last_lba"] = cap.last_lba;
  cx.j["blocks"] = cap.blocks();
  cx.say(sg_readcap_report(cap));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ read, write

int cmd_read(Context& cx, const Address& a, std::uint64_t lba, std::uint64_t blocks, const std::string& output) {
  std::unique_ptr<AtomicOutput> out;
  if (!output.empty()) out = std::make_unique<AtomicOutput>(output);
  if (blocks == 0) throw UsageError("read: --blocks must be at least 1");
  Session s(cx.g);
  base_keys(cx.j, "read", a);
  cx.j["lba"] = lba;
  cx.j["blocks"] = blocks;
  start_or_fail(s, cx.j);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  if (lba >= cap.blocks() || blocks > cap.blocks() - lba)
    throw UsageError(fmt::format("read: LBA {} + {} blocks is beyond the end of {} ({} blocks)", lba, blocks,
                                 unit_name(a), cap.blocks()));
  if (!out && blocks * cap.block_size > (16u << 20)) throw UsageError("read: more than 16 MiB needs -o FILE");
  std::vector<std::uint8_t> data;
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "read", blocks * cap.block_size);
  Moved m = move_blocks(s, a, cap, lba, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t) {
    if (out) out->write(buf, n);
    else data.insert(data.end(), buf, buf + n);
  }, &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "READ");
  sim::Nanos elapsed = s.machine().clock().now() - t0;
  if (out) {
    out->commit();
    cx.j["output"] = output;
    cx.say(sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(elapsed)));
  } else {
    std::string hex;
    for (std::uint8_t b : data) hex += fmt::format("{:02x}", b);
    cx.j["data"] = hex;
    cx.say(hex_dump(data));
  }
  return finish(s, cx.j);
}

int cmd_write(Context& cx, const Address& a, std::uint64_t lba, const std::string& input) {
  InputFile in(input);
  Session s(cx.g);
  cx.j["lba"] = lba;
  start_command(s, cx.j, "write", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  if (in.size() == 0 || in.size() % cap.block_size)
    throw UsageError(fmt::format("write: {} holds {} bytes, not a whole number of {}-byte blocks", input, in.size(),
                                 cap.block_size));
  std::uint64_t blocks = in.size() / cap.block_size;
  if (lba >= cap.blocks() || blocks > cap.blocks() - lba)
    throw UsageError(fmt::format("write: LBA {} + {} blocks is beyond the end of {} ({} blocks)", lba, blocks,
                                 unit_name(a), cap.blocks()));
  cx.j["blocks"] = blocks;
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "write", in.size());
  Moved m = move_blocks(s, a, cap, lba, blocks, true,
                        [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) { in.read(done, buf, n); }, &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "WRITE");
  cx.say(sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ dump, load, verify

int cmd_dump(Context& cx, const Address& a, const std::string& output) {
  AtomicOutput out(output);
  Session s(cx.g);
  start_command(s, cx.j, "dump", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  cx.j["blocks"] = cap.blocks();
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "dump", cap.bytes());
  Moved m = move_blocks(s, a, cap, 0, cap.blocks(), false,
                        [&](std::uint8_t* buf, std::size_t n, std::uint64_t) { out.write(buf, n); }, &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "READ");
  out.commit();
  cx.j["output"] = output;
  cx.say(sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  return finish(s, cx.j);
}

int cmd_load(Context& cx, const Address& a, const std::string& input) {
  InputFile in(input);
  Session s(cx.g);
  start_command(s, cx.j, "load", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  // Refused before anything is written.
  if (in.size() > cap.bytes())
    throw UsageError(fmt::format("load: {} holds {} bytes, more than the {} bytes of {}", input, in.size(),
                                 cap.bytes(), unit_name(a)));
  if (in.size() == 0 || in.size() % cap.block_size)
    throw UsageError(fmt::format("load: {} holds {} bytes, not a whole number of {}-byte blocks", input, in.size(),
                                 cap.block_size));
  std::uint64_t blocks = in.size() / cap.block_size;
  cx.j["blocks"] = blocks;
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "load", in.size());
  Moved m = move_blocks(s, a, cap, 0, blocks, true,
                        [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) { in.read(done, buf, n); }, &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "WRITE");
  cx.say(sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  return finish(s, cx.j);
}

int cmd_verify(Context& cx, const Address& a, const std::string& input) {
  InputFile in(input);
  Session s(cx.g);
  start_command(s, cx.j, "verify", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  if (in.size() > cap.bytes())
    throw UsageError(fmt::format("verify: {} holds {} bytes, more than the {} bytes of {}", input, in.size(),
                                 cap.bytes(), unit_name(a)));
  if (in.size() == 0) throw UsageError("verify: " + input + " is empty");
  std::uint64_t blocks = (in.size() + cap.block_size - 1) / cap.block_size;
  cx.j["blocks"] = blocks;
  std::optional<std::uint64_t> miscompare;
  std::vector<std::uint8_t> expect;
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "verify", blocks * cap.block_size);
  Moved m = move_blocks(s, a, cap, 0, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) {
    if (miscompare || done >= in.size()) return;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.size() - done));
    expect.resize(k);
    in.read(done, expect.data(), k);
    for (std::size_t i = 0; i < k; ++i)
      if (buf[i] != expect[i]) {
        miscompare = done + i;
        return;
      }
  }, &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "READ");
  cx.j["miscompare_offset"] = miscompare ? nlohmann::json(*miscompare) : nlohmann::json(nullptr);
  cx.say(sg_dd_summary(m.records, 0, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  if (miscompare)
    fail(s, cx.j, fmt::format("verify: miscompare at byte {} (LBA {}) of {}", *miscompare, *miscompare / cap.block_size,
                              unit_name(a)));
  cx.say(fmt::format("verify: {} bytes of {} match {}\n", in.size(), unit_name(a), input));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ reset

int cmd_reset(Context& cx) {
  Session s(cx.g);
  cx.j["command"] = "reset";
  cx.j["target"] = nullptr;
  cx.j["lun"] = nullptr;
  cx.j["bytes"] = 0;
  start_or_fail(s, cx.j);
  sim::Nanos t0 = s.machine().clock().now();
  UCHAR status = s.port().reset_bus_request();
  // The report's srb_status is the reset request's.
  cx.j["srb_status"] = srb_status_name(status);
  if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
    s.close(cx.j, false);
    throw WorkFailed("reset-bus request: " + srb_status_name(status));
  }
  cx.say(fmt::format("SCSI bus reset: {} (took {} simulated)\n", srb_status_name(status),
                     sim_seconds(s.machine().clock().now() - t0)));
  auto breaches = s.close(cx.j, false);
  cx.j["scsi_status"] = nullptr;
  cx.j["sense"] = nullptr;
  if (!breaches.empty()) throw WorkFailed("protocol breach: " + breaches.front());
  return 0;
}

// ------------------------------------------------------------------ bench

std::vector<BenchRow> run_bench(const GlobalOptions& g, const BenchPlan& plan, std::ostream& err) {
  GlobalOptions quiet = g;
  quiet.trace_vcd.clear();
  quiet.trace_regs.clear();
  std::uint64_t largest = 0;
  for (auto size : plan.sizes) largest = std::max(largest, size);
  std::uint64_t total = plan.widths.size() * plan.syncs.size() * plan.writes.size();
  std::uint64_t step = 0;
  Progress progress(err, g.progress, "bench", total);
  std::vector<BenchRow> rows;
  std::mt19937_64 rng(g.seed);
  for (unsigned width : plan.widths) {
    for (bool sync : plan.syncs) {
      MachineOptions mo = machine_options(quiet);
      TargetSpec scratch;
      scratch.id = 0;
      scratch.size = std::max<std::uint64_t>(largest, 64 * 1024);
      scratch.size = (*scratch.size + 511) / 512 * 512;
      scratch.disconnect.kind = DisconnectPolicy::kNever;
      mo.targets = {scratch};
      mo.driver_args = g.driver_args + (width == 1 ? " /8bit" : width == 2 ? " /16bit" : " /32bit") +
                       (sync ? "" : " /AS0");
      Session s(quiet, mo);
      s.start();
      Address a{0, 0};
      Capacity cap = s.read_capacity(a).value_or(Capacity{});
      if (cap.block_size == 0) throw WorkFailed("bench: READ CAPACITY of the scratch disk: " + outcome_text(*s.last()));
      // One block first: the unit attention and the SDTR are behind us.
      std::vector<std::uint8_t> one(cap.block_size);
      s.execute(a, rw10(false, 0, 1), one.data(), cap.block_size, host::Direction::kIn);
      bool agreed = s.sync_agreement(a).has_value();
      if (agreed != sync)
        throw WorkFailed(fmt::format("bench: the transfer is {} where {} was asked for", agreed ? "synchronous" : "asynchronous",
                                     sync ? "synchronous" : "asynchronous"));
      for (bool write : plan.writes) {
        for (std::uint64_t size : plan.sizes) {
          std::uint64_t blocks = size / cap.block_size;
          std::uint64_t acc0 = s.accesses();
          sim::Nanos t0 = s.machine().clock().now();
          auto r0 = std::chrono::steady_clock::now();
          Moved m = move_blocks(s, a, cap, 0, blocks, write, [&](std::uint8_t* buf, std::size_t n, std::uint64_t) {
            if (write)
              for (std::size_t i = 0; i < n; i += 8) {
                std::uint64_t v = rng();
                std::memcpy(buf + i, &v, std::min<std::size_t>(8, n - i));
              }
          }, nullptr);
          double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
          if (!m.ok) throw WorkFailed(fmt::format("bench: {} of {} at LBA {}: {}", write ? "WRITE" : "READ", size_iec(size),
                                                  m.failed_lba, outcome_text(*s.last())));
          double sim_s = static_cast<double>(s.machine().clock().now() - t0) / 1e9;
          BenchRow row;
          row.width = width;
          row.sync = sync;
          row.write = write;
          row.size = m.bytes;
          row.sim_mb_s = sim_s > 0 ? static_cast<double>(m.bytes) / 1e6 / sim_s : 0;
          row.accesses_per_kib = static_cast<double>(s.accesses() - acc0) / (static_cast<double>(m.bytes) / 1024.0);
          row.host_mb_s = real > 0 ? static_cast<double>(m.bytes) / 1e6 / real : 0;
          rows.push_back(row);
        }
        progress.update(++step);
      }
      auto breaches = s.breaches();
      if (!breaches.empty()) throw WorkFailed("bench: protocol breach: " + breaches.front());
    }
  }
  return rows;
}

int cmd_bench(Context& cx) {
  if (!cx.g.trace_vcd.empty() || !cx.g.trace_regs.empty())
    throw UsageError("bench runs one machine per row group; --trace-vcd and --trace-regs are not available for it");
  cx.j["command"] = "bench";
  cx.j["rows"] = nlohmann::json::array();
  auto r0 = std::chrono::steady_clock::now();
  std::vector<BenchRow> rows;
  try {
    rows = run_bench(cx.g, BenchPlan{}, cx.err);
  } catch (const WorkFailed&) {
    cx.j["real_time_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    throw;
  }
  for (const auto& r : rows) cx.j["rows"].push_back(bench_row_json(r));
  cx.j["real_time_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  cx.say(bench_table(rows));
  return 0;
}

// ------------------------------------------------------------------ demo

namespace {

const char* bridge_vendor_name(std::uint16_t vendor) {
  switch (vendor) {
    case 0x104C: return "Texas Instruments";
    case 0x1180: return "Ricoh";
    default: return "unknown vendor";
  }
}

std::string rate(std::uint64_t bytes, sim::Nanos ns) {
  return ns > 0 ? fmt::format("{:.2f} MB/s", static_cast<double>(bytes) / 1e6 / (static_cast<double>(ns) / 1e9)) : "-";
}

}  // namespace

int cmd_demo(Context& cx, const DemoPlan& plan) {
  auto r0 = std::chrono::steady_clock::now();
  nlohmann::json& j = cx.j;
  Session s(cx.g);
  j["command"] = "demo";
  DriverSettings ds = parse_driver_settings(cx.g.driver_args);
  j["settings"] = settings_json(ds);
  std::vector<std::string> failures;

  cx.say("cardscsi demo: the driver on a simulated PC Card SCSI adapter\n\n");
  try {
    s.start();
  } catch (const WorkFailed& e) {
    fail(s, j, e.what());
  }
  const sim::MachineSettings& ms = s.machine().settings();
  const auto& range = s.port().access_range(0);
  auto io_base = static_cast<std::uint32_t>(range.RangeStart.QuadPart);
  j["adapter"] = {{"bridge_vendor", ms.bridge.vendor}, {"bridge_device", ms.bridge.device},
                  {"socket", ms.socket}, {"io_base", io_base}, {"io_length", range.RangeLength},
                  {"interrupt_level", s.port().config().BusInterruptLevel}};
  cx.say("Adapter\n");
  cx.say(fmt::format("  CardBus bridge {:04X}:{:04X} ({}) at PCI {:02x}:{:02x}.{}, card in socket {}\n",
                     ms.bridge.vendor, ms.bridge.device, bridge_vendor_name(ms.bridge.vendor), ms.bridge.bus,
                     ms.bridge.device_number, ms.socket, ms.socket));
  cx.say(fmt::format("  protocol chip at I/O 0x{:X}-0x{:X}, interrupt level {}, I/O cycle {} ns\n", io_base,
                     io_base + range.RangeLength - 1, s.port().config().BusInterruptLevel, s.machine().io().cycle_ns()));
  cx.say(fmt::format("  driver settings for \"{}\":\n", cx.g.driver_args));
  std::string settings = settings_table(ds);
  for (std::size_t p = 0; p < settings.size();) {
    std::size_t e = settings.find('\n', p);
    cx.say("  " + settings.substr(p, e - p + 1));
    p = e + 1;
  }

  cx.say("\nBus scan\n");
  auto devices = scan_bus(s);
  j["devices"] = nlohmann::json::array();
  for (const auto& d : devices) {
    j["devices"].push_back(device_json(d));
    cx.say("  " + lsscsi_line(d) + "\n");
  }
  if (devices.empty()) cx.say("  no devices\n");

  // The disk: write a pattern, read it back, compare.
  const ScannedDevice* disk = nullptr;
  const ScannedDevice* cd = nullptr;
  for (const auto& d : devices) {
    if (!disk && d.inquiry.peripheral_type == 0 && d.capacity) disk = &d;
    if (!cd && d.inquiry.peripheral_type == 5 && d.capacity) cd = &d;
  }
  j["disk_test"] = nullptr;
  if (disk) {
    Address a{disk->target, disk->lun};
    const UnitInfo* unit = s.sim().unit(a.target, a.lun);
    cx.say(fmt::format("\nDisk {}\n", unit_name(a)));
    if (unit && (unit->file_backed || unit->read_only)) {
      cx.say("  skipped: the demo writes only to in-memory disks\n");
    } else {
      Capacity cap = *disk->capacity;
      std::uint64_t bytes = std::min<std::uint64_t>(plan.disk_bytes, cap.bytes());
      std::uint64_t blocks = bytes / cap.block_size;
      bytes = blocks * cap.block_size;
      std::vector<std::uint8_t> pattern(bytes);
      std::mt19937_64 rng(cx.g.seed);
      for (std::size_t i = 0; i < pattern.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(pattern.data() + i, &v, std::min<std::size_t>(8, pattern.size() - i));
      }
      std::uint64_t reselections0 = s.machine().target(a.target).reselections();
      nlohmann::json dt{{"target", a.target}, {"lun", a.lun}, {"bytes", bytes}};
      sim::Nanos t0 = s.machine().clock().now();
      Moved w;
      {
        Progress progress(cx.err, cx.g.progress, "demo: write", bytes);
        w = move_blocks(s, a, cap, 0, blocks, true, [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) {
          std::memcpy(buf, pattern.data() + done, n);
        }, &progress);
      }
      sim::Nanos t1 = s.machine().clock().now();
      dt["write_ns"] = t1 - t0;
      if (!w.ok) failures.push_back(fmt::format("demo: WRITE of {} at LBA {}: {}", unit_name(a), w.failed_lba, outcome_text(*s.last())));
      cx.say(fmt::format("  write  {:>8}  {:>12} simulated  {:>12}\n", size_iec(bytes), sim_seconds(t1 - t0), rate(w.bytes, t1 - t0)));
      std::optional<std::uint64_t> miscompare;
      Moved r;
      if (w.ok) {
        Progress progress(cx.err, cx.g.progress, "demo: read", bytes);
        r = move_blocks(s, a, cap, 0, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) {
          if (!miscompare && std::memcmp(buf, pattern.data() + done, n) != 0)
            for (std::size_t i = 0; i < n; ++i)
              if (buf[i] != pattern[done + i]) {
                miscompare = done + i;
                break;
              }
        }, &progress);
        sim::Nanos t2 = s.machine().clock().now();
        dt["read_ns"] = t2 - t1;
        if (!r.ok) failures.push_back(fmt::format("demo: READ of {} at LBA {}: {}", unit_name(a), r.failed_lba, outcome_text(*s.last())));
        cx.say(fmt::format("  read   {:>8}  {:>12} simulated  {:>12}\n", size_iec(bytes), sim_seconds(t2 - t1), rate(r.bytes, t2 - t1)));
        if (r.ok) {
          if (miscompare) {
            failures.push_back(fmt::format("demo: miscompare at byte {} of {}", *miscompare, unit_name(a)));
            cx.say(fmt::format("  verify MISCOMPARE at byte {}\n", *miscompare));
          } else {
            cx.say(fmt::format("  verify {:>8}  the data read back is the data written\n", size_iec(bytes)));
          }
        }
      }
      std::uint64_t resel = s.machine().target(a.target).reselections() - reselections0;
      cx.say(fmt::format("  the target disconnected and reselected {} times\n", resel));
      dt["reselections"] = resel;
      dt["verified"] = w.ok && r.ok && !miscompare;
      j["disk_test"] = dt;
    }
  }

  // The CD-ROM: read the whole disc and look for the volume descriptor.
  j["cdrom_test"] = nullptr;
  if (cd) {
    Address a{cd->target, cd->lun};
    Capacity cap = *cd->capacity;
    cx.say(fmt::format("\nCD-ROM {}\n", unit_name(a)));
    std::vector<std::uint8_t> disc;
    sim::Nanos t0 = s.machine().clock().now();
    std::uint64_t blocks = std::min<std::uint64_t>(cap.blocks(), std::max<std::uint64_t>(plan.cdrom_bytes / cap.block_size, 17));
    Moved m;
    {
      Progress progress(cx.err, cx.g.progress, "demo: CD-ROM", blocks * cap.block_size);
      m = move_blocks(s, a, cap, 0, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t) {
        disc.insert(disc.end(), buf, buf + n);
      }, &progress);
    }
    sim::Nanos t1 = s.machine().clock().now();
    nlohmann::json ct{{"target", a.target}, {"lun", a.lun}, {"bytes", m.bytes}, {"read_ns", t1 - t0}, {"volume", nullptr}};
    if (!m.ok) failures.push_back(fmt::format("demo: READ of {} at LBA {}: {}", unit_name(a), m.failed_lba, outcome_text(*s.last())));
    cx.say(fmt::format("  read   {:>8}  {:>12} simulated  {:>12}\n", size_iec(m.bytes), sim_seconds(t1 - t0), rate(m.bytes, t1 - t0)));
    if (auto volume = iso_volume_label(disc)) {
      ct["volume"] = *volume;
      cx.say(fmt::format("  ISO 9660 primary volume descriptor at sector 16: volume \"{}\"\n", *volume));
    } else if (m.ok) {
      cx.say("  no ISO 9660 volume descriptor at sector 16\n");
    }
    j["cdrom_test"] = ct;
  }

  // A small benchmark on machines of its own.
  cx.say(fmt::format("\nBenchmark: {}, scratch disk without disconnection\n", size_iec(plan.bench.sizes.front())));
  GlobalOptions bg = cx.g;
  bg.progress = false;
  j["rows"] = nlohmann::json::array();
  try {
    auto rows = run_bench(bg, plan.bench, cx.err);
    for (const auto& r : rows) j["rows"].push_back(bench_row_json(r));
    std::string table = bench_table(rows);
    std::string indented;
    for (std::size_t p = 0; p < table.size();) {
      std::size_t e = table.find('\n', p);
      indented += "  " + table.substr(p, e - p + 1);
      p = e + 1;
    }
    cx.say(indented);
  } catch (const WorkFailed& e) {
    failures.push_back(std::string("demo: ") + e.what());
  }

  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  j["real_time_s"] = real;
  sim::Nanos sim_ns = s.machine().clock().now();
  cx.say(fmt::format("\nTime\n  simulated {:.3f} s on the main machine, real {:.3f} s for the whole demo\n",
                     static_cast<double>(sim_ns) / 1e9, real));
  auto breaches = s.breaches();
  cx.say(fmt::format("\nProtocol breaches: {}\n", breaches.empty() ? "none" : std::to_string(breaches.size())));
  for (const auto& b : breaches) cx.say("  " + b + "\n");
  if (!failures.empty()) fail(s, j, failures.front());
  return finish(s, j);
}

}  // namespace cardscsi
