/*
 * Turns decoded SCSI data into the text and JSON the tool prints. parse_inquiry and the two
 * capacity parsers read raw response bytes into InquiryData and Capacity, and the formatting
 * functions render those, with ScannedDevice and BenchRow, as lsscsi-style lines, sg_inq and
 * sg_readcap reports, sg_dd summaries, a bench table and JSON objects. lsscsi_line builds on
 * lsscsi_type, lsscsi_size and transfer_text, and bench_table uses size_iec. The functions keep no
 * state between calls, and libsgutils2 supplies the long device-type names and the hex dump
 * layout.
 */
#include "report.h"

#include <fmt/format.h>
#include <scsi/sg_lib.h>

#include <algorithm>
#include <cmath>

namespace cardscsi {

namespace {

// Reads up to len bytes starting at from and stops early at the end of d, so a short reply gives a
// shorter or empty string; non-printable bytes become spaces and trailing spaces are dropped, so
// the bytes "DISK    " give "DISK".
std::string ascii_field(const std::vector<std::uint8_t>& d, std::size_t from, std::size_t len) {
  std::string s;
  for (std::size_t i = from; i < from + len && i < d.size(); ++i)
    s += (d[i] >= 0x20 && d[i] < 0x7F) ? static_cast<char>(d[i]) : ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// Each field is read only when its byte is present, so a buffer of any length, even an empty one,
// gives a result whose missing fields keep their defaults. Byte 0 splits into the qualifier (top 3
// bits) and the device type (low 5 bits): 0x05 gives qualifier 0 and type 5.
InquiryData parse_inquiry(const std::vector<std::uint8_t>& d) {
  InquiryData q;
  if (d.empty()) return q;
  q.peripheral_qualifier = d[0] >> 5;
  q.peripheral_type = d[0] & 0x1F;
  if (d.size() > 1) q.removable = (d[1] & 0x80) != 0;
  if (d.size() > 2) q.version = d[2];
  if (d.size() > 3) q.response_format = d[3] & 0x0F;
  if (d.size() > 4) q.additional_length = d[4];
  if (d.size() > 7) {
    // The byte 7 flags are 0x80 RelAdr, 0x20 WBus16, 0x10 Sync, 0x08 Linked and 0x02 CmdQue; each
    // masked value converts to bool.
    q.reladr = d[7] & 0x80;
    q.wbus16 = d[7] & 0x20;
    q.sync = d[7] & 0x10;
    q.linked = d[7] & 0x08;
    q.cmdque = d[7] & 0x02;
  }
  // Vendor is bytes 8 to 15, product 16 to 31 and revision 32 to 35; ascii_field clips each range
  // to the bytes present.
  q.vendor = ascii_field(d, 8, 8);
  q.product = ascii_field(d, 16, 16);
  q.revision = ascii_field(d, 32, 4);
  return q;
}

// READ CAPACITY(10) returns two big-endian 32-bit words, the last LBA and then the block length.
// With fewer than 8 bytes both stay zero, so blocks() is 1 and bytes() is 0.
Capacity parse_capacity(const std::vector<std::uint8_t>& d) {
  Capacity c;
  if (d.size() < 8) return c;
  c.last_lba = (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) | (std::uint32_t(d[2]) << 8) | d[3];
  c.block_size = (std::uint32_t(d[4]) << 24) | (std::uint32_t(d[5]) << 16) | (std::uint32_t(d[6]) << 8) | d[7];
  return c;
}

// The loop shifts in bytes 0 to 7 as a big-endian 64-bit LBA, so 00 00 00 01 00 00 00 00 gives
// 0x100000000; bytes 8 to 11 hold the block length, and long_form records which command the value
// came from.
Capacity parse_capacity16(const std::vector<std::uint8_t>& d) {
  Capacity c;
  if (d.size() < 12) return c;
  for (int i = 0; i < 8; ++i) c.last_lba = (c.last_lba << 8) | d[i];
  c.block_size = (std::uint32_t(d[8]) << 24) | (std::uint32_t(d[9]) << 16) | (std::uint32_t(d[10]) << 8) | d[11];
  c.long_form = true;
  return c;
}

// An indent of -1 gives no newlines, and ensure_ascii false leaves valid UTF-8 unescaped.
std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works through unsigned char, so bytes 0x80 and above pass through unchanged and UTF-8 sequences
// survive; an ESC byte comes out as the four characters \x1b.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  return out;
}

// The 0x1F mask keeps every byte inside the 32 entries, so a type byte with high bits set is named
// by its low 5 bits: 0x05 gives "cd/dvd" and 0x1F gives "no dev".
std::string lsscsi_type(std::uint8_t pdt) {
  static const char* const kNames[] = {
      "disk",    "tape",    "printer", "process", "worm",    "cd/dvd",  "scanner", "optical",
      "mediumx", "comms",   "(0xa)",   "(0xb)",   "storage", "enclosu", "sim dsk", "opti rd",
      "bridge",  "osd",     "adi",     "sec man", "zbc",     "(0x15)",  "(0x16)",  "(0x17)",
      "(0x18)",  "(0x19)",  "(0x1a)",  "(0x1b)",  "(0x1c)",  "(0x1d)",  "wlun",    "no dev"};
  return kNames[pdt & 0x1F];
}

// Divides by 1000 until the value is under 1000 or the unit reaches PB, then picks the decimals
// that keep three significant digits: 67,108,864 bytes gives "67.1MB", 5,000,000 gives "5.00MB",
// and anything under 1000 prints the exact count, such as "512B".
std::string lsscsi_size(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000.0 && u < 5) v /= 1000.0, ++u;
  if (u == 0) return fmt::format("{}B", bytes);
  if (v < 10.0) return fmt::format("{:.2f}{}", v, kUnits[u]);
  if (v < 100.0) return fmt::format("{:.1f}{}", v, kUnits[u]);
  return fmt::format("{:.0f}{}", v, kUnits[u]);
}

// nullopt means there is no agreement, hence "async"; factor 50 is a 200 ns period, and 1000 / 200
// gives "sync 5.0 MB/s".
std::string transfer_text(const std::optional<SyncAgreement>& s) {
  if (!s) return "async";
  // One byte per period on the 8-bit bus; the factor is the period in 4 ns.
  double mb_s = 1000.0 / (4.0 * s->period_factor);
  return fmt::format("sync {:.1f} MB/s (factor {}, offset {})", mb_s, s->period_factor, s->offset);
}

// Host and channel are always 0. The widths only pad, so a vendor or product longer than its
// column pushes later columns right instead of being cut, and the size shows "-" when there is no
// capacity.
std::string lsscsi_line(const ScannedDevice& d) {
  std::string hctl = fmt::format("[0:0:{}:{}]", d.target, d.lun);
  std::string size = d.capacity ? lsscsi_size(d.capacity->bytes()) : "-";
  return fmt::format("{:<13}{:<8}{:<9}{:<17}{:<5}{:>8}  {}", hctl, lsscsi_type(d.inquiry.peripheral_type),
                     d.inquiry.vendor, d.inquiry.product, d.inquiry.revision, size, transfer_text(d.sync));
}

// Every key starts out present, with blocks, block_size and sync set to null, so the JSON has the
// same keys whether or not a capacity or a sync agreement was found; the optionals then fill them
// in.
nlohmann::json device_json(const ScannedDevice& d) {
  nlohmann::json j{
      {"hctl", fmt::format("0:0:{}:{}", d.target, d.lun)},
      {"target", d.target},
      {"lun", d.lun},
      {"type", lsscsi_type(d.inquiry.peripheral_type)},
      {"peripheral_type", d.inquiry.peripheral_type},
      {"vendor", d.inquiry.vendor},
      {"product", d.inquiry.product},
      {"revision", d.inquiry.revision},
      {"blocks", nullptr},
      {"block_size", nullptr},
      {"sync", nullptr},
  };
  if (d.capacity) {
    // blocks() is last_lba + 1, so a last LBA of 131071 gives 131072 blocks.
    j["blocks"] = d.capacity->blocks();
    j["block_size"] = d.capacity->block_size;
  }
  if (d.sync) j["sync"] = {{"period_factor", d.sync->period_factor}, {"offset", d.sync->offset}};
  return j;
}

// sg_get_pdt_str writes the long device-type name into the 64-byte buffer, and only versions 1 and
// 2 get a bracketed tag.
std::string sg_inq_report(const InquiryData& q) {
  char pdt[64];
  sg_get_pdt_str(q.peripheral_type, sizeof pdt, pdt);
  const char* version = q.version == 2 ? "  [SCSI-2]" : q.version == 1 ? "  [SCSI-1]" : "";
  std::string out = "standard INQUIRY:\n";
  out += fmt::format("  PQual={}  PDT={}  RMB={}  version=0x{:02x}{}\n", q.peripheral_qualifier, q.peripheral_type,
                     int(q.removable), q.version, version);
  out += fmt::format("  Resp_data_format={}\n", q.response_format);
  out += fmt::format("  [RelAdr={}]  WBus16={}  Sync={}  [Linked={}]  CmdQue={}\n", int(q.reladr), int(q.wbus16),
                     int(q.sync), int(q.linked), int(q.cmdque));
  // The reported length counts the whole response, the additional length plus the 5 header bytes,
  // so an additional length of 31 prints length=36 (0x24).
  out += fmt::format("    length={} (0x{:x})   Peripheral device type: {}\n", q.additional_length + 5,
                     q.additional_length + 5, pdt);
  out += fmt::format(" Vendor identification: {}\n", q.vendor);
  out += fmt::format(" Product identification: {}\n", q.product);
  out += fmt::format(" Product revision level: {}\n", q.revision);
  return out;
}

// The size is blocks() times the block length: a last LBA of 131071 with 512-byte blocks gives
// 67108864 bytes, 64.0 MiB and 0.07 GB.
std::string sg_readcap_report(const Capacity& c) {
  std::string out = "Read Capacity results:\n";
  out += fmt::format("   Last LBA={} (0x{:x}), Number of logical blocks={}\n", c.last_lba, c.last_lba, c.blocks());
  out += fmt::format("   Logical block length={} bytes\n", c.block_size);
  out += "Hence:\n";
  double bytes = static_cast<double>(c.bytes());
  out += fmt::format("   Device size: {} bytes, {:.1f} MiB, {:.2f} GB\n", c.bytes(), bytes / (1 << 20), bytes / 1e9);
  return out;
}

// Every record is reported as full (+0 partial). The rate line is left out when sim_ns is 0, which
// avoids a division by zero; 1,000,000 bytes in 100,000,000 ns give 0.100000 secs at 10.00 MB/sec.
std::string sg_dd_summary(std::uint64_t records_in, std::uint64_t records_out, std::uint64_t bytes,
                          std::uint64_t sim_ns) {
  std::string out = fmt::format("{}+0 records in\n{}+0 records out\n", records_in, records_out);
  double secs = static_cast<double>(sim_ns) / 1e9;
  if (sim_ns > 0)
    out += fmt::format("time to transfer data: {:.6f} secs (simulated) at {:.2f} MB/sec\n", secs,
                       static_cast<double>(bytes) / 1e6 / secs);
  return out;
}

// A binary unit is used only when it divides the size evenly: 65536 gives "64 KiB", 1572864 gives
// "1536 KiB", and 1000 gives "1000 B".
std::string size_iec(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} B", bytes);
}

// Width is stored in bytes and reported in bits, so 4 becomes 32; the rates are rounded to two
// decimals before they go into the JSON.
nlohmann::json bench_row_json(const BenchRow& r) {
  auto round2 = [](double v) { return std::round(v * 100.0) / 100.0; };
  return {{"width", r.width * 8},
          {"sync", r.sync},
          {"direction", r.write ? "write" : "read"},
          {"size", r.size},
          {"sim_mb_s", round2(r.sim_mb_s)},
          {"accesses_per_kib", round2(r.accesses_per_kib)},
          {"host_mb_s", round2(r.host_mb_s)}};
}

// The header format matches the row format column for column, so a width changed in one must be
// changed in the other.
std::string bench_table(const std::vector<BenchRow>& rows) {
  std::string out = fmt::format("{:>7}  {:<5}  {:<5}  {:>7}  {:>9}  {:>13}  {:>10}\n", "width", "xfer", "dir", "size",
                                "sim MB/s", "accesses/KiB", "host MB/s");
  for (const BenchRow& r : rows)
    out += fmt::format("{:>3}-bit  {:<5}  {:<5}  {:>7}  {:>9.2f}  {:>13.1f}  {:>10.2f}\n", r.width * 8,
                       r.sync ? "sync" : "async", r.write ? "write" : "read", size_iec(r.size), r.sim_mb_s,
                       r.accesses_per_kib, r.host_mb_s);
  return out;
}

std::string hex_dump(const std::vector<std::uint8_t>& data) {
  // hex2str lays out one line; the leadin carries the line's offset.
  std::string out;
  char line[128];
  // Each step covers one 16-byte line, and the last line takes whatever remains: 20 bytes give a
  // 16-byte line at 0000 and a 4-byte line at 0010.
  for (std::size_t off = 0; off < data.size(); off += 16) {
    std::string leadin = fmt::format(" {:04x}  ", off);
    int len = static_cast<int>(std::min<std::size_t>(16, data.size() - off));
    // hex2str returns the number of characters it wrote into the 128-byte line; a count of zero or
    // less appends nothing.
    int n = hex2str(data.data() + off, len, leadin.c_str(), 0, sizeof line, line);
    if (n > 0) out.append(line, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace cardscsi
