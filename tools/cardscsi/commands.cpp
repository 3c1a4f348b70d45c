/*
 * Implements each cardscsi command on top of a Session, which starts the simulated machine and the
 * driver. Each cmd_ function builds a Session from the global options and records its keys in the
 * JSON report cx.j. It then issues SCSI commands and ends with finish, which closes the session
 * into the report and turns recorded breaches or a removed card into WorkFailed. Bad input throws
 * UsageError, and the data commands raise it before any block is written; failures after the start
 * go through fail together with the report. All block transfers share move_blocks and rw_cdb,
 * while scan_bus and run_bench also serve the demo, which chains a scan, a disk
 * write-read-compare, a CD-ROM read and a benchmark.
 */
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

// Human-readable text is dropped whenever JSON mode is on, so the report in cx.j is the only
// output of a successful command then; callers can say unconditionally.
void Context::say(const std::string& text) const {
  if (!g.json) out << text;
}

namespace {

// ------------------------------------------------------------------ input files

// An input file, or standard input for "-" (read whole first: the
// commands check its size before anything is written).
class InputFile {
 public:
  // Standard input cannot be read twice or asked for its size, so it is read into memory whole; a
  // regular file is only opened and sized here and read on demand by read().
  InputFile(const std::string& path, std::istream* stdin_stream) : path_(path == "-" ? "standard input" : path) {
    if (path == "-") {
      if (!stdin_stream) throw UsageError("standard input is not available for this file");
      // Reads until end of stream; a failed read is caught by bad() below, while a plain end of
      // input is not an error, so an empty stdin gives a zero-size file the callers reject
      // themselves.
      data_.assign(std::istreambuf_iterator<char>(*stdin_stream), std::istreambuf_iterator<char>());
      if (stdin_stream->bad()) throw UsageError("cannot read standard input");
      stdin_ = true;
      size_ = data_.size();
      return;
    }
    // O_CLOEXEC keeps the descriptor from leaking into any child process; the descriptor is closed
    // again by the destructor or on the error path below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Devices, pipes and directories are refused, because st_size is the only size the commands
    // check against and it is meaningful only for regular files.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw UsageError(path + " is not a regular file");
    }
    // The size is taken once here; if the file later shrinks, read() reports it rather than
    // returning short data.
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return path_; }
  // Fills exactly n bytes at offset or throws. For stdin, a range past the buffered data throws;
  // the check is written as n > size - offset so that a large offset cannot overflow the sum.
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
    if (stdin_) {
      if (offset > data_.size() || n > data_.size() - offset) throw UsageError("standard input ended early");
      std::memcpy(out, data_.data() + offset, n);
      return;
    }
    // pread may return fewer bytes than asked, so the loop advances the buffer and offset by each
    // partial count; pread does not move a file position, so the callbacks may read any offset in
    // any order.
    while (n > 0) {
      ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
      // A signal interrupting the call is retried rather than treated as a read error.
      if (r < 0 && errno == EINTR) continue;
      // A zero return means end of file before n bytes: the file is shorter than the size fstat
      // reported when it was opened.
      if (r <= 0) throw UsageError("cannot read " + path_ + ": " + (r < 0 ? std::strerror(errno) : "file shrank"));
      out += r;
      offset += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
  }

 private:
  // The name used in messages: "standard input" for "-", otherwise the path as given.
  std::string path_;
  // -1 for standard input or before open; the destructor closes only a valid descriptor.
  int fd_ = -1;
  // Selects the in-memory path in read().
  bool stdin_ = false;
  // Whole content of standard input; empty for a regular file.
  std::string data_;
  // Bytes available: the buffered length for stdin, st_size for a regular file.
  std::uint64_t size_ = 0;
};

// ------------------------------------------------------------------ block moves

// READ or WRITE of blocks [lba, lba + blocks): the ten-byte form while the
// last block's address fits 32 bits, the sixteen-byte form beyond.
std::vector<std::uint8_t> rw_cdb(bool write, std::uint64_t lba, std::uint32_t blocks) {
  // Extracts the byte of v starting at bit shift, giving the big-endian fields the CDBs need.
  auto b = [](std::uint64_t v, int shift) { return static_cast<std::uint8_t>(v >> shift); };
  // The ten-byte form has a 32-bit LBA and a 16-bit transfer length. For example lba 0xFFFFFFF0
  // with 16 blocks ends at 0xFFFFFFFF and fits; 17 blocks, or any count above 0xFFFF, takes the
  // sixteen-byte form.
  if (lba + blocks - 1 <= 0xFFFFFFFFull && blocks <= 0xFFFF)
    return {static_cast<std::uint8_t>(write ? 0x2A : 0x28), 0, b(lba, 24), b(lba, 16), b(lba, 8), b(lba, 0), 0,
            b(blocks, 8), b(blocks, 0), 0};
  // Sixteen-byte form: opcode, flags, a 64-bit LBA in bytes 2 to 9, a 32-bit block count in bytes
  // 10 to 13, then two zero bytes.
  return {static_cast<std::uint8_t>(write ? 0x8A : 0x88), 0, b(lba, 56), b(lba, 48), b(lba, 40), b(lba, 32),
          b(lba, 24), b(lba, 16), b(lba, 8), b(lba, 0), b(blocks, 24), b(blocks, 16), b(blocks, 8), b(blocks, 0),
          0, 0};
}

// Result of move_blocks: how far the transfer got and, on failure, the first LBA of the command
// that failed.
struct Moved {
  std::uint64_t bytes = 0;
  // Counts only blocks of commands that completed; a partly done failed command adds to bytes but
  // not here.
  std::uint64_t records = 0;  // whole blocks moved
  // False once any command fails; move_blocks then stops at once.
  bool ok = true;
  // Meaningful only when ok is false.
  std::uint64_t failed_lba = 0;
};

// Moves blocks [lba, lba + count) in commands of at most chunk_bytes. For a
// read, `data` gets each chunk after it arrived; for a write it fills each
// chunk before it is sent. `done` is the byte offset within the move.
using ChunkFn = std::function<void(std::uint8_t* buf, std::size_t n, std::uint64_t done)>;
// Each command moves per blocks, the most that fit in the session's chunk size. With 64 KiB chunks
// and 512-byte blocks, per is 128, so 300 blocks go as 128, 128 and 44. The buffer is reused for
// every chunk.
Moved move_blocks(Session& s, const Address& a, const Capacity& cap, std::uint64_t lba, std::uint64_t count,
                  bool write, const ChunkFn& data, Progress* progress) {
  Moved m;
  // The chunk size is rounded down to whole blocks, so no command carries a partial block.
  const std::uint32_t per = s.chunk_bytes(cap.block_size) / cap.block_size;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(per) * cap.block_size);
  std::uint64_t done_blocks = 0;
  while (done_blocks < count) {
    // The last command carries only the blocks that remain.
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, count - done_blocks));
    std::size_t bytes = static_cast<std::size_t>(n) * cap.block_size;
    // For a write the callback must fill the buffer before it is sent; m.bytes is the offset of
    // this chunk within the whole move.
    if (write) data(buf.data(), bytes, m.bytes);
    auto r = s.execute(a, rw_cdb(write, lba + done_blocks, n), buf.data(), static_cast<std::uint32_t>(bytes),
                       write ? host::Direction::kOut : host::Direction::kIn);
    // A short transfer counts as a failure even with a success status, so a chunk is passed on
    // only when every byte of it moved.
    if (r.srb_status != SRB_STATUS_SUCCESS || r.bytes != bytes) {
      m.ok = false;
      m.failed_lba = lba + done_blocks;
      // Adds what the failed command did move, so the reported byte count includes partial
      // progress.
      m.bytes += s.last_moved();
      return m;
    }
    // For a read the data is handed on only after the command succeeded, so the callback never
    // sees a failed chunk.
    if (!write) data(buf.data(), bytes, m.bytes);
    m.bytes += bytes;
    done_blocks += n;
    // records always equals the whole blocks moved so far, which the sg_dd summaries print.
    m.records = done_blocks;
    if (progress) progress->update(m.bytes);
  }
  return m;
}

// "target:lun", for example "3:0" for target 3, LUN 0.
std::string unit_name(const Address& a) { return fmt::format("{}:{}", a.target, a.lun); }

// Sets the keys every data command reports, so a report that ends early still carries them.
void base_keys(nlohmann::json& j, const char* command, const Address& a) {
  j["command"] = command;
  j["target"] = a.target;
  j["lun"] = a.lun;
  // Zero until a transfer updates it, so a command that fails before moving data still reports
  // bytes.
  j["bytes"] = 0;
}

// Starts the machine and the driver; a start that fails ends the command
// with its report.
void start_or_fail(Session& s, nlohmann::json& j) {
  // A WorkFailed from the start is handed to fail with the report, so it ends the command with the
  // keys set so far.
  try {
    s.start();
  } catch (const WorkFailed& e) {
    fail(s, j, e.what());
  }
}

// The keys of a data command on unit a, then the start.
void start_command(Session& s, nlohmann::json& j, const char* command, const Address& a) {
  // The keys go in before the start, so a failed start still reports the command and the unit.
  base_keys(j, command, a);
  start_or_fail(s, j);
}

// Ends a command: closes the session into the report, and turns recorded
// breaches into a failure.
int finish(Session& s, nlohmann::json& j) {
  // The status keys belong to the data commands (those naming a unit); the
  // scan and the reset report their own.
  auto breaches = s.close(j, j.contains("target"));
  // Only the first breach is spelled out; with more, the total is appended, for example "protocol
  // breach: X (3 in all)".
  if (!breaches.empty())
    throw WorkFailed(fmt::format("protocol breach: {}{}", breaches.front(),
                                 breaches.size() > 1 ? fmt::format(" ({} in all)", breaches.size()) : ""));
  // Work that ended well still ends with exit 1 when the card is gone.
  if (s.card_removed_at()) throw WorkFailed(s.removal_text());
  // Reached only when the session closed without breaches and the card is still present.
  return 0;
}

// sg_dd's summary goes where sg_dd and dd put it: standard error, apart
// from the data (which may be standard output).
void summary(Context& cx, const std::string& text) {
  // In JSON mode the summary is dropped like all other text.
  if (!cx.g.json) cx.err << text;
}

// The block size goes into the report, and the later range checks and chunking depend on this
// capacity.
Capacity capacity_or_fail(Session& s, nlohmann::json& j, const Address& a) {
  auto cap = s.read_capacity(a);
  // fail ends the command here, so the dereferences below run only with a capacity.
  if (!cap) fail(s, j, fmt::format("READ CAPACITY of {}: {}", unit_name(a), outcome_text(*s.last())));
  j["block_size"] = cap->block_size;
  return *cap;
}

// bytes is recorded before the failure check, so a failed transfer still reports how much moved.
void move_or_fail(Session& s, nlohmann::json& j, const Address& a, const Moved& m, const char* what) {
  j["bytes"] = m.bytes;
  if (!m.ok) fail(s, j, fmt::format("{} of {} at LBA {}: {}", what, unit_name(a), m.failed_lba, outcome_text(*s.last())));
}

// Nanoseconds to seconds with six decimals: 1,500,000 ns prints "0.001500 s".
std::string sim_seconds(sim::Nanos ns) { return fmt::format("{:.6f} s", static_cast<double>(ns) / 1e9); }

}  // namespace

// ------------------------------------------------------------------ scan

namespace {

// A failure at the bus level (no status from the target): the target's
// other LUNs would fail the same way, and each try can cost a time-out.
bool bus_level_failure(const host::CommandResult& r) {
  // SRB_STATUS strips the flag bits from the status; a status other than ERROR with no SCSI status
  // byte means the target never reported a status.
  return SRB_STATUS(r.srb_status) != SRB_STATUS_ERROR && r.scsi_status == 0;
}

}  // namespace

// Probes targets 0 to 6 and LUNs 0 to 7 with INQUIRY, then READ CAPACITY and the sync agreement
// for each present unit. Failures are appended to failures when it is not null; a unit whose READ
// CAPACITY failed is still listed, with no capacity.
std::vector<ScannedDevice> scan_bus(Session& s, std::vector<ScanFailure>* failures) {
  std::vector<ScannedDevice> found;
  auto failed = [&](const Address& a, const char* command) {
    // Captures the outcome of the command just issued, so this runs right after the failing call.
    if (failures) failures->push_back(ScanFailure{a.target, a.lun, command, outcome_text(*s.last())});
  };
  for (int t = 0; t < 8; ++t) {
    if (t == 7) continue;  // the adapter's own ID
    for (int l = 0; l < 8; ++l) {
      Address a{t, l};
      auto inq = s.inquiry(a);
      if (!inq) {
        // Nothing answers at this ID: its other LUNs cannot answer either.
        if (s.last()->srb_status == SRB_STATUS_SELECTION_TIMEOUT) break;
        failed(a, "INQUIRY");
        // Once the card is gone every later probe would fail too, so the scan stops with what it
        // has.
        if (s.card_removed_at()) return found;  // nothing more can be read
        // Such a failure would repeat on every LUN of this target, each try maybe costing a
        // time-out, so the scan moves to the next target.
        if (bus_level_failure(*s.last())) break;
        continue;
      }
      // A non-zero qualifier means the target answered but has no unit here; this is not recorded
      // as a failure.
      if (inq->peripheral_qualifier != 0) continue;  // no unit at this LUN
      ScannedDevice d;
      d.target = t;
      d.lun = l;
      d.inquiry = *inq;
      d.capacity = s.read_capacity(a);
      if (!d.capacity) failed(a, "READ CAPACITY");
      // Read after the INQUIRY and READ CAPACITY, so any negotiation those commands caused is
      // already reflected.
      d.sync = s.sync_agreement(a);
      found.push_back(d);
    }
  }
  return found;
}

// Lists every device found and then every probe that failed; any failure makes the scan fail even
// when devices were found.
int cmd_scan(Context& cx) {
  Session s(cx.g);
  cx.j["command"] = "scan";
  // Both arrays exist from the start, so the report has them empty even if the start fails.
  cx.j["devices"] = nlohmann::json::array();
  cx.j["failures"] = nlohmann::json::array();
  start_or_fail(s, cx.j);
  std::vector<ScanFailure> failures;
  auto devices = scan_bus(s, &failures);
  for (const auto& d : devices) {
    cx.j["devices"].push_back(device_json(d));
    cx.say(printable(lsscsi_line(d)) + "\n");
  }
  // Units that answered but could not be read are not an empty bus.
  for (const auto& f : failures) {
    // hctl takes the form lsscsi uses, with host and channel fixed at 0, for example "0:0:2:0".
    cx.j["failures"].push_back({{"hctl", fmt::format("0:0:{}:{}", f.target, f.lun)}, {"target", f.target},
                                {"lun", f.lun}, {"command", f.command}, {"outcome", f.outcome}});
    cx.err << fmt::format("cardscsi: scan: [0:0:{}:{}] {} failed: {}\n", f.target, f.lun, f.command, f.outcome);
  }
  // Chooses singular or plural wording: one failure gives "1 unit could not be read".
  if (!failures.empty())
    fail(s, cx.j, fmt::format("scan: {} {} not be read", failures.size(), failures.size() == 1 ? "unit could" : "units could"));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ inquiry, capacity

namespace {

// Two lowercase hex digits per byte with no separators: {0x0A, 0xFF} gives "0aff".
std::string hex_string(const std::uint8_t* p, std::size_t n) {
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) hex += fmt::format("{:02x}", p[i]);
  return hex;
}
std::string hex_string(const std::vector<std::uint8_t>& v) { return hex_string(v.data(), v.size()); }

// Names for the VPD pages the reports label; any other page gets an empty name, which callers test
// to leave out the ", name" part.
const char* vpd_page_name(unsigned page) {
  switch (page) {
    case 0x00: return "Supported VPD pages";
    case 0x80: return "Unit serial number";
    case 0x83: return "Device identification";
    case 0x86: return "Extended INQUIRY data";
    case 0xB0: return "Block limits";
    case 0xB1: return "Block device characteristics";
    default: return "";
  }
}

// Takes n bytes as text and drops trailing spaces and NULs, the padding of fixed-width fields; an
// all-padding field becomes "".
std::string ascii_text(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// A VPD page as sg_inq --page prints it, and its JSON.
void report_vpd(Context& cx, std::uint8_t page, const std::vector<std::uint8_t>& d) {
  // The usable length is the header plus the page length in bytes 2 and 3, cut to what arrived: 40
  // bytes received with a length of 0x0010 gives 20. A reply under 4 bytes is used as it is.
  const std::size_t len = d.size() >= 4 ? std::min<std::size_t>(d.size(), 4u + ((d[2] << 8) | d[3])) : d.size();
  // The JSON carries the raw page whole, including any bytes past the page length.
  cx.j["vpd_page"] = page;
  cx.j["data"] = hex_string(d);
  std::string out = fmt::format("VPD INQUIRY: page 0x{:02x}{}{}\n", page, *vpd_page_name(page) ? ", " : "",
                                vpd_page_name(page));
  if (page == 0x00) {
    nlohmann::json pages = nlohmann::json::array();
    // Page 0x00 lists the supported page codes one per byte after the 4-byte header.
    for (std::size_t i = 4; i < len; ++i) {
      pages.push_back(d[i]);
      out += fmt::format("   0x{:02x}  {}\n", d[i], vpd_page_name(d[i]));
    }
    cx.j["pages"] = pages;
  } else if (page == 0x80) {
    // The serial number is the text after the header; a page with no bytes past the header gives
    // an empty serial.
    std::string serial = len > 4 ? ascii_text(&d[4], len - 4) : "";
    cx.j["serial"] = serial;
    out += "  Unit serial number: " + printable(serial) + "\n";
  } else if (page == 0x83) {
    // Lookup tables indexed by the code set, designator type and association fields; values past a
    // table's end print as "reserved".
    static const char* const kCodeSets[] = {"reserved", "binary", "ASCII", "UTF-8"};
    static const char* const kTypes[] = {"vendor specific", "T10 vendor identification", "EUI-64 based",
                                         "NAA", "relative target port", "target port group",
                                         "logical unit group", "MD5 logical unit identifier",
                                         "SCSI name string"};
    static const char* const kAssociations[] = {"Addressed logical unit", "Target port", "Target device",
                                                "reserved"};
    nlohmann::json designators = nlohmann::json::array();
    int number = 0;
    // Each designation descriptor is a 4-byte header followed by dlen bytes, so the walk steps 4 +
    // dlen at a time and needs a whole header left to go on.
    for (std::size_t at = 4; at + 4 <= len;) {
      const std::size_t dlen = d[at + 3];
      // A descriptor that claims to run past the page ends the walk, so no byte beyond len is
      // read.
      if (at + 4 + dlen > len) break;
      // Code set is the low nibble of byte 0; designator type the low nibble of byte 1;
      // association bits 4 and 5 of byte 1, always 0 to 3 and so always within kAssociations.
      const unsigned code_set = d[at] & 0x0F, type = d[at + 1] & 0x0F, assoc = (d[at + 1] >> 4) & 0x03;
      const char* type_name = type < std::size(kTypes) ? kTypes[type] : "reserved";
      const char* code_name = code_set < std::size(kCodeSets) ? kCodeSets[code_set] : "reserved";
      nlohmann::json dj{{"designator_type", type_name}, {"code_set", code_name},
                        {"association", kAssociations[assoc]}, {"data", hex_string(&d[at + 4], dlen)}};
      out += fmt::format("  Designation descriptor number {}, descriptor length: {}\n", ++number, dlen + 4);
      out += fmt::format("    designator_type: {},  code_set: {}\n", type_name, code_name);
      out += fmt::format("    associated with the {}\n", kAssociations[assoc]);
      // A T10 vendor identification designator starts with an 8-byte vendor field, and the rest of
      // it is shown as text.
      if (type == 1 && dlen >= 8) {
        std::string vendor = ascii_text(&d[at + 4], 8), rest = ascii_text(&d[at + 12], dlen - 8);
        dj["vendor_id"] = vendor;
        dj["vendor_specific"] = rest;
        out += "      vendor id: " + printable(vendor) + "\n      vendor specific: " + printable(rest) + "\n";
      } else if (code_set == 2 || code_set == 3) {
        std::string text = ascii_text(&d[at + 4], dlen);
        dj["text"] = text;
        out += "      " + printable(text) + "\n";
      } else {
        out += hex_dump(std::vector<std::uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                  d.begin() + static_cast<std::ptrdiff_t>(at + 4 + dlen)));
      }
      designators.push_back(dj);
      at += 4 + dlen;
    }
    cx.j["designators"] = designators;
  } else {
    out += hex_dump(d);
  }
  cx.say(out);
}

}  // namespace

// Without vpd a standard INQUIRY is decoded; with vpd the named page is fetched and decoded by
// report_vpd. Either way a qualifier of 3 is reported as no logical unit, while the command itself
// succeeded.
int cmd_inquiry(Context& cx, const Address& a, std::optional<std::uint8_t> vpd) {
  Session s(cx.g);
  start_command(s, cx.j, "inquiry", a);
  if (vpd) {
    auto page = s.inquiry_vpd(a, *vpd);
    // Recorded before the outcome check, so a failed INQUIRY still reports what moved.
    cx.j["bytes"] = s.last_moved();
    if (!page) fail(s, cx.j, fmt::format("INQUIRY VPD page 0x{:02x} of {}: {}", *vpd, unit_name(a), outcome_text(*s.last())));
    // The qualifier is the top three bits of byte 0; 3 means no unit can exist at this LUN.
    if (!page->empty() && ((*page)[0] >> 5) == 3) fail(s, cx.j, fmt::format("no logical unit at {}", unit_name(a)));
    report_vpd(cx, *vpd, *page);
    return finish(s, cx.j);
  }
  std::vector<std::uint8_t> raw;
  auto inq = s.inquiry(a, &raw);
  cx.j["bytes"] = s.last_moved();
  if (!inq) fail(s, cx.j, fmt::format("INQUIRY of {}: {}", unit_name(a), outcome_text(*s.last())));
  if (inq->peripheral_qualifier == 3) fail(s, cx.j, fmt::format("no logical unit at {}", unit_name(a)));
  // The decoded fields go into JSON, and the text report comes from sg_inq_report with
  // non-printable characters made safe.
  cx.j["inquiry"] = {{"peripheral_qualifier", inq->peripheral_qualifier},
                     {"peripheral_type", inq->peripheral_type},
                     {"type", lsscsi_type(inq->peripheral_type)},
                     {"removable", inq->removable},
                     {"version", inq->version},
                     {"response_data_format", inq->response_format},
                     {"vendor", inq->vendor},
                     {"product", inq->product},
                     {"revision", inq->revision}};
  cx.say(printable(sg_inq_report(*inq)));
  return finish(s, cx.j);
}

// The capacity itself is read by capacity_or_fail; this only reports it.
int cmd_capacity(Context& cx, const Address& a) {
  Session s(cx.g);
  start_command(s, cx.j, "capacity", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  // The bytes a READ CAPACITY returns: 32 for the long form, 8 for the short.
  cx.j["bytes"] = cap.long_form ? 32 : 8;
  cx.j["last_lba"] = cap.last_lba;
  cx.j["blocks"] = cap.blocks();
  cx.say(sg_readcap_report(cap));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ tur, sense

int cmd_tur(Context& cx, const Address& a, std::uint64_t number) {
  // Sends number TEST UNIT READY commands and counts failures, reporting only the first; number 0
  // sends nothing and succeeds.
  Session s(cx.g);
  start_command(s, cx.j, "tur", a);
  cx.j["number"] = number;
  std::uint64_t errors = 0;
  std::string first_error;
  for (std::uint64_t i = 0; i < number; ++i) {
    // An all-zero six-byte CDB is TEST UNIT READY, which moves no data.
    auto r = s.execute(a, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
    if (r.srb_status != SRB_STATUS_SUCCESS) {
      // The post-increment tests the old count, so only the first failure's text is kept.
      if (!errors++) first_error = outcome_text(r);
      // Stops early when more tries cannot tell anything new; the count then covers only the tries
      // made.
      if (s.card_removed_at() || bus_level_failure(r)) break;  // the next tries would fail alike
    }
  }
  cx.j["errors"] = errors;
  // sg_turs is silent about a ready unit unless asked to repeat.
  if (number > 1) cx.say(fmt::format("Completed {} Test Unit Ready commands with {} errors\n", number, errors));
  // Any failing try fails the command, after the summary line has been printed.
  if (errors) fail(s, cx.j, fmt::format("TEST UNIT READY of {}: {}", unit_name(a), first_error));
  return finish(s, cx.j);
}

// REQUEST SENSE asks for up to 252 bytes, and what arrives is decoded as sense data.
int cmd_sense(Context& cx, const Address& a) {
  Session s(cx.g);
  start_command(s, cx.j, "sense", a);
  constexpr std::uint8_t kAllocation = 252;  // sg_requests' default
  std::vector<std::uint8_t> data(kAllocation);
  // 0x03 is REQUEST SENSE; byte 4 is the one-byte allocation length, so 252 fits.
  auto r = s.execute(a, {0x03, 0, 0, 0, kAllocation, 0}, data.data(), kAllocation, host::Direction::kIn);
  cx.j["bytes"] = s.last_moved();
  // A data overrun is accepted as long as some bytes arrived, since the data that came is still
  // usable.
  bool ok = r.srb_status == SRB_STATUS_SUCCESS || (r.srb_status == SRB_STATUS_DATA_OVERRUN && r.bytes > 0);
  if (!ok) fail(s, cx.j, fmt::format("REQUEST SENSE of {}: {}", unit_name(a), outcome_text(r)));
  // Trimmed to what arrived, so the decoders see only real sense bytes.
  data.resize(r.bytes);
  cx.j["data"] = hex_string(data);
  cx.j["request_sense"] = sense_json(data);
  cx.say("Decode parameter data as sense data:\n" + sense_text(data));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ modesense

namespace {

// Names for the mode pages the report labels; others get "", and the caller prints "page 0xNN" in
// their place.
const char* mode_page_name(unsigned page) {
  switch (page) {
    case 0x01: return "Read-Write error recovery";
    case 0x02: return "Disconnect-Reconnect";
    case 0x08: return "Caching";
    case 0x0A: return "Control";
    case 0x0D: return "CD device parameters";
    case 0x0E: return "CD audio control";
    case 0x1A: return "Power condition";
    case 0x1C: return "Informational exceptions control";
    case 0x2A: return "MM capabilities and mechanical status";
    default: return "";
  }
}

}  // namespace

// Issues MODE SENSE(6) or (10) for one page and page control, then decodes the header, the block
// descriptors and each mode page in the reply.
int cmd_modesense(Context& cx, const Address& a, const ModeSenseRequest& rq) {
  static const char* const kControls[] = {"current", "changeable", "default", "saved"};
  Session s(cx.g);
  start_command(s, cx.j, "modesense", a);
  const bool six = rq.six;
  // The six-byte CDB carries a one-byte allocation length, hence 252; the ten-byte form has two
  // bytes and asks for 4096.
  const std::uint16_t allocation = six ? 252 : 4096;
  std::vector<std::uint8_t> data(allocation);
  // Page control goes in bits 6 and 7, the page code in bits 0 to 5: control 1 (changeable) with
  // page 0x08 gives 0x48.
  const auto page_byte = static_cast<std::uint8_t>((rq.control << 6) | rq.page);
  std::vector<std::uint8_t> cdb =
      six ? std::vector<std::uint8_t>{0x1A, 0, page_byte, 0, static_cast<std::uint8_t>(allocation), 0}
          : std::vector<std::uint8_t>{0x5A, 0, page_byte, 0, 0, 0, 0, static_cast<std::uint8_t>(allocation >> 8),
                                      static_cast<std::uint8_t>(allocation), 0};
  auto r = s.execute(a, cdb, data.data(), allocation, host::Direction::kIn);
  cx.j["bytes"] = s.last_moved();
  cx.j["page"] = rq.page;
  cx.j["page_control"] = kControls[rq.control];
  // The mode parameter header is 4 bytes for the six-byte form and 8 for the ten-byte form;
  // descriptors follow it.
  const std::size_t header = six ? 4 : 8;
  // An overrun is accepted only if at least the header arrived, as the decoding below reads header
  // bytes.
  bool ok = r.srb_status == SRB_STATUS_SUCCESS || (r.srb_status == SRB_STATUS_DATA_OVERRUN && r.bytes >= header);
  if (!ok)
    fail(s, cx.j, fmt::format("MODE SENSE({}) of {}: {}", six ? 6 : 10, unit_name(a), outcome_text(r)));
  data.resize(r.bytes);
  // The mode data length field excludes itself: one byte in the six-byte form, two in the ten-byte
  // form. A six-byte reply with data[0] = 0x17 is 24 bytes, cut to what arrived.
  const std::size_t length = std::min<std::size_t>(data.size(), six ? data[0] + 1u : ((data[0] << 8) | data[1]) + 2u);
  const unsigned medium = data[six ? 1 : 2], specific = data[six ? 2 : 3];
  const std::size_t bd_length = six ? data[3] : ((data[6] << 8) | data[7]);
  // LONGLBA exists only in the ten-byte header (byte 4, bit 0).
  const bool longlba = !six && (data[4] & 0x01);
  cx.j["data"] = hex_string(data);
  // mode_data_length is reported as the field's own value, recomputed from the clipped length.
  cx.j["header"] = {{"mode_data_length", length - (six ? 1 : 2)}, {"medium_type", medium},
                    {"wp", (specific & 0x80) != 0}, {"block_descriptor_length", bd_length}};
  std::string out = fmt::format("    Mode parameter header from MODE SENSE({}):\n", six ? 6 : 10);
  out += fmt::format("  Mode data length={}, medium type=0x{:02x}, WP={}, DpoFua={}, longlba={}\n",
                     length - (six ? 1 : 2), medium, (specific >> 7) & 1, (specific >> 4) & 1, int(longlba));
  out += fmt::format("  Block descriptor length={}\n", bd_length);
  nlohmann::json descriptors = nlohmann::json::array();
  std::size_t at = header;
  if (bd_length) {
    out += "> Block descriptors:\n";
    // Block descriptors are taken 8 bytes at a time, and only whole ones inside both the
    // descriptor length and the data.
    for (std::size_t d = at; d + 8 <= std::min(at + bd_length, length); d += 8) {
      std::vector<std::uint8_t> bd(data.begin() + static_cast<std::ptrdiff_t>(d),
                                   data.begin() + static_cast<std::ptrdiff_t>(d + 8));
      descriptors.push_back(hex_string(bd));
      out += fmt::format("  Density code=0x{:x}\n", bd[0]) + hex_dump(bd);
    }
  }
  cx.j["block_descriptors"] = descriptors;
  // Pages start after the descriptors whatever the loop above decoded, so the offset follows the
  // reported descriptor length.
  at += bd_length;
  nlohmann::json pages = nlohmann::json::array();
  // Walks the mode pages; each needs at least its two-byte code and length to be examined.
  while (at + 2 <= length) {
    const unsigned code = data[at] & 0x3F;
    const bool spf = (data[at] & 0x40) != 0;
    // With SPF (bit 6) set the page has the subpage format, a two-byte length in bytes 2 and 3
    // after a 4-byte header; otherwise byte 1 gives the length after a 2-byte header.
    const std::size_t plen = spf ? ((data[at + 2] << 8) | data[at + 3]) + 4u : data[at + 1] + 2u;
    // A page running past the data ends the walk rather than reading beyond it.
    if (at + plen > length) break;
    std::vector<std::uint8_t> p(data.begin() + static_cast<std::ptrdiff_t>(at),
                                data.begin() + static_cast<std::ptrdiff_t>(at + plen));
    const char* name = mode_page_name(code);
    pages.push_back({{"page", code}, {"name", name}, {"data", hex_string(p)}});
    out += fmt::format(">> {}, page_control: {}\n", *name ? name : fmt::format("page 0x{:02x}", code).c_str(),
                       kControls[rq.control]);
    out += hex_dump(p);
    at += plen;
  }
  cx.j["pages"] = pages;
  cx.say(out);
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ raw

int cmd_raw(Context& cx, const Address& a, const RawRequest& rq) {
  // With --send the file is read and checked before the session starts, so a bad file stops the
  // command before the machine runs.
  std::unique_ptr<InputFile> in;
  std::unique_ptr<AtomicOutput> out;
  if (!rq.send_file.empty()) in = std::make_unique<InputFile>(rq.send_file, cx.g.stdin_stream);
  Session s(cx.g);
  start_command(s, cx.j, "raw", a);
  cx.j["cdb"] = hex_string(rq.cdb);
  // The most one command can move, asked for with a block size of 1 so any byte count up to it is
  // allowed.
  const std::uint32_t limit = s.chunk_bytes(1);
  std::vector<std::uint8_t> buf;
  host::Direction dir = host::Direction::kNone;
  if (in) {
    // A send needs 1 to limit bytes; an empty file is refused as well as an oversized one.
    if (in->size() == 0 || in->size() > limit)
      throw UsageError(fmt::format("raw: {} holds {} bytes; a command sends 1 to {}", in->name(), in->size(), limit));
    buf.resize(in->size());
    in->read(0, buf.data(), buf.size());
    dir = host::Direction::kOut;
  } else if (rq.receive) {
    // --in above the limit is refused; --in 0 leaves the buffer empty, and the command then runs
    // with no data buffer.
    if (*rq.receive > limit) throw UsageError(fmt::format("raw: --in {} is more than a command moves ({})", *rq.receive, limit));
    buf.resize(*rq.receive);
    dir = host::Direction::kIn;
    if (!rq.output.empty()) out = std::make_unique<AtomicOutput>(rq.output, cx.g.stdout_stream);
  }
  // An empty buffer is passed as null with length 0.
  auto r = s.execute(a, rq.cdb, buf.empty() ? nullptr : buf.data(), static_cast<std::uint32_t>(buf.size()), dir);
  const std::uint64_t moved = s.last_moved();
  cx.j["bytes"] = moved;
  // A data overrun counts as a good transfer here, as in REQUEST SENSE.
  const bool good_status = r.srb_status == SRB_STATUS_SUCCESS || r.srb_status == SRB_STATUS_DATA_OVERRUN;
  // As sg_raw: the status on standard error, the data on standard output.
  if (!cx.g.json) {
    // The status and any sense go out even when the command failed, before the data, as sg_raw
    // prints them.
    cx.err << "SCSI Status: " << scsi_status_name(r.scsi_status) << "\n\n";
    if (r.autosense_valid) cx.err << "Sense Information:\n" << sense_text(r.sense);
  }
  // Received data is reported only after a good transfer, trimmed to the bytes that moved.
  if (dir == host::Direction::kIn && good_status) {
    buf.resize(moved);
    cx.j["data"] = hex_string(buf);
    if (!cx.g.json) cx.err << fmt::format("Received {} bytes of data:\n", moved);
    if (out) {
      // The output file is committed only after all the data has been written to it.
      out->write(buf.data(), buf.size());
      out->commit();
      cx.j["output"] = rq.output;
    } else {
      cx.say(hex_dump(buf));
    }
  } else if (dir == host::Direction::kOut && good_status && !cx.g.json) {
    cx.err << fmt::format("Sent {} bytes of data\n", moved);
  }
  // A CHECK CONDITION or other non-zero SCSI status fails the command even though its data has
  // already been reported.
  if (!good_status || r.scsi_status != 0) fail(s, cx.j, fmt::format("raw command to {}: {}", unit_name(a), outcome_text(r)));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ read, write

int cmd_read(Context& cx, const Address& a, std::uint64_t lba, std::uint64_t blocks, const std::string& output) {
  // The output is opened before anything else, so an unusable output path is a usage error raised
  // before the machine starts.
  std::unique_ptr<AtomicOutput> out;
  if (!output.empty()) out = std::make_unique<AtomicOutput>(output, cx.g.stdout_stream);
  // Zero blocks is refused at once, before the session starts.
  if (blocks == 0) throw UsageError("read: --blocks must be at least 1");
  Session s(cx.g);
  base_keys(cx.j, "read", a);
  cx.j["lba"] = lba;
  cx.j["blocks"] = blocks;
  start_or_fail(s, cx.j);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  // Written as a subtraction so lba + blocks cannot overflow: with 1000 blocks, LBA 990 + 10
  // blocks passes and LBA 990 + 11 is refused.
  if (lba >= cap.blocks() || blocks > cap.blocks() - lba)
    throw UsageError(fmt::format("read: LBA {} + {} blocks is beyond the end of {} ({} blocks)", lba, blocks,
                                 unit_name(a), cap.blocks()));
  // Without -o the data is kept in memory and dumped as hex, so it is capped at 16 MiB, which is
  // 32768 blocks of 512 bytes.
  if (!out && blocks * cap.block_size > (16u << 20)) throw UsageError("read: more than 16 MiB needs -o FILE");
  std::vector<std::uint8_t> data;
  // Simulated time, not wall time, is what the sg_dd summary reports.
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "read", blocks * cap.block_size);
  Moved m = move_blocks(s, a, cap, lba, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t) {
    if (out) out->write(buf, n);
    else data.insert(data.end(), buf, buf + n);
  }, &progress);
  // The progress bar is finished before a failure can be reported, so the two do not mix on
  // standard error.
  progress.finish();
  move_or_fail(s, cx.j, a, m, "READ");
  sim::Nanos elapsed = s.machine().clock().now() - t0;
  if (out) {
    // The output is committed only after move_or_fail let the transfer stand.
    out->commit();
    cx.j["output"] = output;
    // The records in and records out counts are both the whole blocks moved.
    summary(cx, sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(elapsed)));
  } else {
    cx.j["data"] = hex_string(data);
    cx.say(hex_dump(data));
  }
  return finish(s, cx.j);
}

// Writes the whole input file from lba on; the file must be a non-zero whole number of the unit's
// blocks.
int cmd_write(Context& cx, const Address& a, std::uint64_t lba, const std::string& input) {
  InputFile in(input, cx.g.stdin_stream);
  Session s(cx.g);
  // Set before the start, so a report from a failed start still names the LBA.
  cx.j["lba"] = lba;
  start_command(s, cx.j, "write", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  // 1000 bytes on a 512-byte unit is refused; 1024 bytes makes 2 blocks.
  if (in.size() == 0 || in.size() % cap.block_size)
    throw UsageError(fmt::format("write: {} holds {} bytes, not a whole number of {}-byte blocks", in.name(), in.size(),
                                 cap.block_size));
  std::uint64_t blocks = in.size() / cap.block_size;
  // Same overflow-free range check as in cmd_read.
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
  summary(cx, sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ dump, load, verify

namespace {

// The dd-style range as the report shows it; count is the resolved count, not the option that may
// be absent.
void range_keys(nlohmann::json& j, const DdRange& r, std::uint64_t count) {
  j["skip"] = r.skip;
  j["seek"] = r.seek;
  j["count"] = count;
}

}  // namespace

// Copies count blocks from device LBA skip into the output file starting at block seek of that
// file.
int cmd_dump(Context& cx, const Address& a, const std::string& output, const DdRange& range) {
  AtomicOutput out(output, cx.g.stdout_stream);
  Session s(cx.g);
  start_command(s, cx.j, "dump", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  // --skip is on the device, --seek in the file, both in the device's blocks.
  if (range.skip > cap.blocks() || (range.skip == cap.blocks() && range.count.value_or(1) > 0))
    throw UsageError(fmt::format("dump: --skip {} is beyond the end of {} ({} blocks)", range.skip, unit_name(a),
                                 cap.blocks()));
  // Without --count the dump runs to the last block.
  std::uint64_t count = range.count.value_or(cap.blocks() - range.skip);
  if (count > cap.blocks() - range.skip)
    throw UsageError(fmt::format("dump: --skip {} + --count {} is beyond the end of {} ({} blocks)", range.skip, count,
                                 unit_name(a), cap.blocks()));
  // Limits seek so that seek * block_size stays under 2^62 and cannot overflow.
  if (range.seek > (std::uint64_t{1} << 62) / cap.block_size) throw UsageError("dump: --seek is too large");
  // The output keeps its first seek * block_size bytes, and the dumped blocks follow them.
  out.keep_prefix(range.seek * cap.block_size);
  cx.j["blocks"] = count;
  range_keys(cx.j, range, count);
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "dump", count * cap.block_size);
  Moved m = move_blocks(s, a, cap, range.skip, count, false,
                        [&](std::uint8_t* buf, std::size_t n, std::uint64_t) { out.write(buf, n); }, &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "READ");
  out.commit();
  cx.j["output"] = output;
  summary(cx, sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  return finish(s, cx.j);
}

// Writes blocks of the input file, starting at file block skip, onto the device from LBA seek;
// every check below runs before the first write.
int cmd_load(Context& cx, const Address& a, const std::string& input, const DdRange& range) {
  InputFile in(input, cx.g.stdin_stream);
  Session s(cx.g);
  start_command(s, cx.j, "load", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  // Refused before anything is written. --skip is in the file, --seek on
  // the device, both in the device's blocks.
  const std::uint64_t bs = cap.block_size;
  // Block skip may equal the file's whole blocks; what remains is then checked against --count or
  // the whole-block rule.
  if (range.skip > in.size() / bs)
    throw UsageError(fmt::format("load: --skip {} is beyond the end of {} ({} bytes)", range.skip, in.name(), in.size()));
  const std::uint64_t from = range.skip * bs;
  std::uint64_t count = 0;
  // With --count, bytes past skip + count blocks are ignored, so a trailing partial block is
  // allowed.
  if (range.count) {
    count = *range.count;
    if (count > (in.size() - from) / bs)
      throw UsageError(fmt::format("load: {} holds {} bytes, fewer than --skip {} + --count {} blocks of {} bytes",
                                   in.name(), in.size(), range.skip, count, bs));
  } else {
    // Without --count the rest of the file must be a non-zero whole number of blocks: 2048 bytes
    // with --skip 1 and 512-byte blocks leaves 1536 bytes, so 3 blocks.
    if (in.size() == from || (in.size() - from) % bs)
      throw UsageError(fmt::format("load: {} holds {} bytes, not a whole number of {}-byte blocks{}", in.name(),
                                   in.size(), bs, range.skip ? " after --skip" : ""));
    count = (in.size() - from) / bs;
  }
  // The message uses min so the unit's remaining bytes show as 0, not an underflowed value, when
  // seek is past the end.
  if (range.seek > cap.blocks() || count > cap.blocks() - range.seek)
    throw UsageError(fmt::format("load: {} holds {} bytes, more than the {} bytes of {}{}", in.name(), count * bs,
                                 (cap.blocks() - std::min(range.seek, cap.blocks())) * bs, unit_name(a),
                                 range.seek ? fmt::format(" from --seek {}", range.seek) : ""));
  // Only an explicit --count 0 can reach here, since the other path refuses an empty remainder.
  if (count == 0) throw UsageError("load: --count 0 moves nothing");
  cx.j["blocks"] = count;
  range_keys(cx.j, range, count);
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "load", count * bs);
  Moved m = move_blocks(s, a, cap, range.seek, count, true,
                        [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) { in.read(from + done, buf, n); },
                        &progress);
  progress.finish();
  move_or_fail(s, cx.j, a, m, "WRITE");
  summary(cx, sg_dd_summary(m.records, m.records, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  return finish(s, cx.j);
}

// Reads the unit from LBA 0 over the file's length and compares byte by byte; the first difference
// fails the command with its byte offset and LBA.
int cmd_verify(Context& cx, const Address& a, const std::string& input) {
  InputFile in(input, cx.g.stdin_stream);
  Session s(cx.g);
  start_command(s, cx.j, "verify", a);
  Capacity cap = capacity_or_fail(s, cx.j, a);
  if (in.size() > cap.bytes())
    throw UsageError(fmt::format("verify: {} holds {} bytes, more than the {} bytes of {}", in.name(), in.size(),
                                 cap.bytes(), unit_name(a)));
  if (in.size() == 0) throw UsageError("verify: " + in.name() + " is empty");
  // Rounded up to whole blocks: 1000 bytes on a 512-byte unit reads 2 blocks, and the last 24
  // bytes read are not compared.
  std::uint64_t blocks = (in.size() + cap.block_size - 1) / cap.block_size;
  cx.j["blocks"] = blocks;
  std::optional<std::uint64_t> miscompare;
  std::vector<std::uint8_t> expect;
  sim::Nanos t0 = s.machine().clock().now();
  Progress progress(cx.err, cx.g.progress, "verify", blocks * cap.block_size);
  Moved m = move_blocks(s, a, cap, 0, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) {
    // After a miscompare the rest is read but no longer compared, so the transfer still runs to
    // its end and reports its byte count.
    if (miscompare || done >= in.size()) return;
    // The last chunk is compared only as far as the file reaches.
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
  // Records out is 0, since verify writes nothing.
  summary(cx, sg_dd_summary(m.records, 0, m.bytes, static_cast<std::uint64_t>(s.machine().clock().now() - t0)));
  if (miscompare)
    fail(s, cx.j, fmt::format("verify: miscompare at byte {} (LBA {}) of {}", *miscompare, *miscompare / cap.block_size,
                              unit_name(a)));
  cx.say(fmt::format("verify: {} bytes of {} match {}\n", in.size(), unit_name(a), printable(in.name())));
  return finish(s, cx.j);
}

// ------------------------------------------------------------------ reset

int cmd_reset(Context& cx) {
  // Resets the SCSI bus through the port and reports the request's own status; no unit is named,
  // so target and lun are null.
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
  // A reset of a bus whose adapter is gone succeeded at nothing.
  if (s.card_removed_at()) fail(s, cx.j, "reset-bus request: " + srb_status_name(status));
  // A failing status closes the session into the report directly rather than through fail, then
  // raises the failure.
  if (SRB_STATUS(status) != SRB_STATUS_SUCCESS) {
    s.close(cx.j, false);
    throw WorkFailed("reset-bus request: " + srb_status_name(status));
  }
  cx.say(fmt::format("SCSI bus reset: {} (took {} simulated)\n", srb_status_name(status),
                     sim_seconds(s.machine().clock().now() - t0)));
  // Closed with false, so close writes no unit status keys; the two set after it are null for that
  // reason.
  auto breaches = s.close(cx.j, false);
  cx.j["scsi_status"] = nullptr;
  cx.j["sense"] = nullptr;
  // Only the first breach is named here, unlike finish, which adds the total.
  if (!breaches.empty()) throw WorkFailed("protocol breach: " + breaches.front());
  if (s.card_removed_at()) throw WorkFailed(s.removal_text());
  return 0;
}

// ------------------------------------------------------------------ bench

std::vector<BenchRow> run_bench(const GlobalOptions& g, const BenchPlan& plan, std::ostream& err) {
  // The benchmark machines never write traces, whatever the options say.
  GlobalOptions quiet = g;
  quiet.trace_vcd.clear();
  quiet.trace_regs.clear();
  std::uint64_t largest = 0;
  for (auto size : plan.sizes) largest = std::max(largest, size);
  // Progress counts one step per width, sync and direction group, not per size.
  std::uint64_t total = plan.widths.size() * plan.syncs.size() * plan.writes.size();
  std::uint64_t step = 0;
  Progress progress(err, g.progress, "bench", total);
  std::vector<BenchRow> rows;
  // One generator for the whole run, seeded from the options, so the data written depends on the
  // seed and the order of the rows.
  std::mt19937_64 rng(g.seed);
  for (unsigned width : plan.widths) {
    for (bool sync : plan.syncs) {
      MachineOptions mo = machine_options(quiet);
      TargetSpec scratch;
      scratch.id = 0;
      // The scratch disk holds the largest size and at least 64 KiB, rounded up to 512 bytes: a
      // largest size of 100000 gives 100352.
      scratch.size = std::max<std::uint64_t>(largest, 64 * 1024);
      scratch.size = (*scratch.size + 511) / 512 * 512;
      // Disconnection is turned off so every row measures the same transfer path.
      scratch.disconnect.kind = DisconnectPolicy::kNever;
      mo.targets = {scratch};
      // Width 1 selects /8bit, 2 /16bit and any other width /32bit; asynchronous rows add /AS0.
      mo.driver_args = g.driver_args + (width == 1 ? " /8bit" : width == 2 ? " /16bit" : " /32bit") +
                       (sync ? "" : " /AS0");
      Session s(quiet, mo);
      s.start();
      Address a{0, 0};
      Capacity cap = s.read_capacity(a).value_or(Capacity{});
      // A failed READ CAPACITY leaves the default Capacity, taken here to have block size 0, which
      // is caught before it is used as a divisor.
      if (cap.block_size == 0) throw WorkFailed("bench: READ CAPACITY of the scratch disk: " + outcome_text(*s.last()));
      // One block first: the unit attention and the SDTR are behind us.
      std::vector<std::uint8_t> one(cap.block_size);
      // Its result is ignored: the read only serves to get the unit attention and the sync
      // negotiation done before anything is timed.
      s.execute(a, rw_cdb(false, 0, 1), one.data(), cap.block_size, host::Direction::kIn);
      bool agreed = s.sync_agreement(a).has_value();
      // A row is meaningful only if the negotiated mode matches the one requested.
      if (agreed != sync)
        throw WorkFailed(fmt::format("bench: the transfer is {} where {} was asked for", agreed ? "synchronous" : "asynchronous",
                                     sync ? "synchronous" : "asynchronous"));
      for (bool write : plan.writes) {
        for (std::uint64_t size : plan.sizes) {
          // Sizes are truncated to whole blocks, and the row reports the bytes actually moved.
          std::uint64_t blocks = size / cap.block_size;
          std::uint64_t acc0 = s.accesses();
          sim::Nanos t0 = s.machine().clock().now();
          auto r0 = std::chrono::steady_clock::now();
          Moved m = move_blocks(s, a, cap, 0, blocks, write, [&](std::uint8_t* buf, std::size_t n, std::uint64_t) {
            // Writes fill each chunk with random 64-bit words, the last one cut to the bytes left;
            // reads discard their data.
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
          // MB/s is bytes / 1e6 per second, 0 when no time passed: 1,000,000 bytes in 0.5 s is
          // 2.0.
          row.sim_mb_s = sim_s > 0 ? static_cast<double>(m.bytes) / 1e6 / sim_s : 0;
          // Port accesses per KiB moved, counted over this row only.
          row.accesses_per_kib = static_cast<double>(s.accesses() - acc0) / (static_cast<double>(m.bytes) / 1024.0);
          row.host_mb_s = real > 0 ? static_cast<double>(m.bytes) / 1e6 / real : 0;
          rows.push_back(row);
        }
        progress.update(++step);
      }
      auto breaches = s.breaches();
      // Breaches are checked once per machine, after all of its rows.
      if (!breaches.empty()) throw WorkFailed("bench: protocol breach: " + breaches.front());
    }
  }
  return rows;
}

// Runs the default plan on machines of its own, so it opens no session and returns 0 without
// finish.
int cmd_bench(Context& cx) {
  // Each row group builds a new machine, so the trace options are refused rather than silently
  // ignored.
  if (!cx.g.trace_vcd.empty() || !cx.g.trace_regs.empty())
    throw UsageError("bench runs one machine per row group; --trace-vcd and --trace-regs are not available for it");
  cx.j["command"] = "bench";
  cx.j["rows"] = nlohmann::json::array();
  auto r0 = std::chrono::steady_clock::now();
  std::vector<BenchRow> rows;
  try {
    rows = run_bench(cx.g, BenchPlan{}, cx.err);
  } catch (const WorkFailed&) {
    // The elapsed real time goes into the report even when the run fails, and the failure is then
    // passed on.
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

// Names for the bridge vendor IDs the demo knows; any other prints "unknown vendor".
const char* bridge_vendor_name(std::uint16_t vendor) {
  switch (vendor) {
    case 0x104C: return "Texas Instruments";
    case 0x1180: return "Ricoh";
    default: return "unknown vendor";
  }
}

// Rate in MB/s over simulated time: 1,000,000 bytes in 500,000,000 ns prints "2.00 MB/s"; "-" when
// no time passed.
std::string rate(std::uint64_t bytes, sim::Nanos ns) {
  return ns > 0 ? fmt::format("{:.2f} MB/s", static_cast<double>(bytes) / 1e6 / (static_cast<double>(ns) / 1e9)) : "-";
}

}  // namespace

// Runs every stage even after failures, gathering them in failures; the first one fails the
// command at the end, after the full report has been printed.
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
    // Only a failed start ends the demo at once, since no later stage can run without the machine.
    fail(s, j, e.what());
  }
  const sim::MachineSettings& ms = s.machine().settings();
  // The adapter's first I/O range; its start and length give the port window printed below.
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
  cx.say(fmt::format("  driver settings for \"{}\":\n", printable(cx.g.driver_args)));
  std::string settings = settings_table(ds);
  // Indents each line of the settings table; the substring keeps each line's newline.
  for (std::size_t p = 0; p < settings.size();) {
    std::size_t e = settings.find('\n', p);
    cx.say("  " + settings.substr(p, e - p + 1));
    p = e + 1;
  }

  cx.say("\nBus scan\n");
  std::vector<ScanFailure> scan_failures;
  auto devices = scan_bus(s, &scan_failures);
  j["devices"] = nlohmann::json::array();
  for (const auto& d : devices) {
    j["devices"].push_back(device_json(d));
    cx.say("  " + printable(lsscsi_line(d)) + "\n");
  }
  for (const auto& f : scan_failures) {
    cx.say(fmt::format("  [0:0:{}:{}]  {} failed: {}\n", f.target, f.lun, f.command, f.outcome));
    failures.push_back(fmt::format("demo: scan: [0:0:{}:{}] {} failed: {}", f.target, f.lun, f.command, f.outcome));
  }
  // Scan failures are listed above but do not stop the demo; later stages use only the devices
  // found.
  if (devices.empty()) cx.say("  no devices\n");

  // The disk: write a pattern, read it back, compare.
  const ScannedDevice* disk = nullptr;
  const ScannedDevice* cd = nullptr;
  for (const auto& d : devices) {
    // Peripheral type 0 is taken as the disk and 5 as the CD-ROM; the first of each with a known
    // capacity is used.
    if (!disk && d.inquiry.peripheral_type == 0 && d.capacity) disk = &d;
    if (!cd && d.inquiry.peripheral_type == 5 && d.capacity) cd = &d;
  }
  j["disk_test"] = nullptr;
  if (disk) {
    Address a{disk->target, disk->lun};
    const UnitInfo* unit = s.sim().unit(a.target, a.lun);
    cx.say(fmt::format("\nDisk {}\n", unit_name(a)));
    // The write test would overwrite a file-backed disk or fail on a read-only one, so such disks
    // are skipped.
    if (unit && (unit->file_backed || unit->read_only)) {
      cx.say("  skipped: the demo writes only to in-memory disks\n");
    } else {
      Capacity cap = *disk->capacity;
      // Capped at the plan and the capacity, then cut to whole blocks: 1,000,000 bytes on 512-byte
      // blocks becomes 1953 blocks, 999,936 bytes.
      std::uint64_t bytes = std::min<std::uint64_t>(plan.disk_bytes, cap.bytes());
      std::uint64_t blocks = bytes / cap.block_size;
      bytes = blocks * cap.block_size;
      std::vector<std::uint8_t> pattern(bytes);
      // Seeded from the options, so the same seed writes the same pattern.
      std::mt19937_64 rng(cx.g.seed);
      for (std::size_t i = 0; i < pattern.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(pattern.data() + i, &v, std::min<std::size_t>(8, pattern.size() - i));
      }
      // Reselections are counted as a difference, since the counter also covers the scan's
      // commands.
      std::uint64_t reselections0 = s.machine().target(a.target).reselections();
      nlohmann::json dt{{"target", a.target}, {"lun", a.lun}, {"bytes", bytes}};
      sim::Nanos t0 = s.machine().clock().now();
      Moved w;
      {
        // The bar lives only inside this block, so it ends before the result line is printed.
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
      // The read-back runs only after a complete write; otherwise r stays default and verified is
      // false.
      if (w.ok) {
        Progress progress(cx.err, cx.g.progress, "demo: read", bytes);
        r = move_blocks(s, a, cap, 0, blocks, false, [&](std::uint8_t* buf, std::size_t n, std::uint64_t done) {
          // memcmp finds out quickly whether a chunk differs; only then is it scanned for the
          // first differing byte, and once one is found later chunks are not compared.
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
      // True only when the write and the read both completed and no byte differed.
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
    // At least 17 blocks, so sector 16 with the volume descriptor is read, yet never more than the
    // disc holds.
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
    // The label is looked for even after a failed read, in whatever data arrived; "no descriptor"
    // is printed only when the whole read completed.
    if (auto volume = iso_volume_label(disc)) {
      ct["volume"] = *volume;
      cx.say(fmt::format("  ISO 9660 primary volume descriptor at sector 16: volume \"{}\"\n", printable(*volume)));
    } else if (m.ok) {
      cx.say("  no ISO 9660 volume descriptor at sector 16\n");
    }
    j["cdrom_test"] = ct;
  }

  // A small benchmark on machines of its own.
  cx.say(fmt::format("\nBenchmark: {}, scratch disk without disconnection\n", size_iec(plan.bench.sizes.front())));
  // The demo's benchmark never shows a progress bar, whatever the options say.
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
    // A benchmark failure is recorded like the others rather than ending the demo.
    failures.push_back(std::string("demo: ") + e.what());
  }

  double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  j["real_time_s"] = real;
  // The clock's absolute time covers everything the main machine simulated since its start, not
  // only the timed tests.
  sim::Nanos sim_ns = s.machine().clock().now();
  cx.say(fmt::format("\nTime\n  simulated {:.3f} s on the main machine, real {:.3f} s for the whole demo\n",
                     static_cast<double>(sim_ns) / 1e9, real));
  auto breaches = s.breaches();
  cx.say(fmt::format("\nProtocol breaches: {}\n", breaches.empty() ? "none" : std::to_string(breaches.size())));
  for (const auto& b : breaches) cx.say("  " + b + "\n");
  if (s.card_removed_at()) cx.say("\nCard: " + s.removal_text() + "\n");
  // The command fails on the first recorded failure; without any, finish still turns breaches or a
  // removed card into a failure.
  if (!failures.empty()) fail(s, j, failures.front());
  return finish(s, j);
}

}  // namespace cardscsi
