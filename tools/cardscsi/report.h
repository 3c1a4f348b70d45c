// Output in the manner of the SCSI tools people know: lsscsi lines,
// sg_inq and sg_readcap reports, sg_dd summaries; and the bench table.
// Pure functions of decoded data, so they are tested without a machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cardscsi {

struct InquiryData {
  std::uint8_t peripheral_qualifier = 0;
  std::uint8_t peripheral_type = 0;
  bool removable = false;
  std::uint8_t version = 0;
  std::uint8_t response_format = 0;
  std::uint8_t additional_length = 0;
  bool wbus16 = false, sync = false, linked = false, cmdque = false, reladr = false;
  std::string vendor, product, revision;  // trailing spaces removed
};
// Decodes standard INQUIRY data (at least 5 bytes; strings from the bytes present).
InquiryData parse_inquiry(const std::vector<std::uint8_t>& data);

struct Capacity {
  std::uint64_t last_lba = 0;
  std::uint32_t block_size = 0;
  bool long_form = false;  // from READ CAPACITY(16)
  std::uint64_t blocks() const { return last_lba + 1; }
  std::uint64_t bytes() const { return blocks() * block_size; }
};
// Decodes READ CAPACITY(10) data (8 bytes) or READ CAPACITY(16) data (at least 12).
Capacity parse_capacity(const std::vector<std::uint8_t>& data);
Capacity parse_capacity16(const std::vector<std::uint8_t>& data);

// The transfer agreement the driver holds for a unit; nullopt: asynchronous.
struct SyncAgreement {
  std::uint8_t period_factor = 0;
  std::uint8_t offset = 0;
};

struct ScannedDevice {
  int target = 0, lun = 0;
  InquiryData inquiry;
  std::optional<Capacity> capacity;
  std::optional<SyncAgreement> sync;
};

// lsscsi's short name of a peripheral device type: "disk", "cd/dvd", ...
std::string lsscsi_type(std::uint8_t peripheral_type);
// Size as lsscsi -s prints it: decimal units, three significant digits ("67.1MB").
std::string lsscsi_size(std::uint64_t bytes);
// "sync 10.0 MB/s (factor 25, offset 8)" or "async".
std::string transfer_text(const std::optional<SyncAgreement>& sync);
// [H:C:T:L]  type  vendor  product  revision  size  transfer
std::string lsscsi_line(const ScannedDevice& d);
nlohmann::json device_json(const ScannedDevice& d);

std::string sg_inq_report(const InquiryData& inq);
std::string sg_readcap_report(const Capacity& cap);

// sg_dd's closing lines: records in and out (full+partial), the time (virtual)
// and the rate in MB/s (10^6 bytes).
std::string sg_dd_summary(std::uint64_t records_in, std::uint64_t records_out, std::uint64_t bytes,
                          std::uint64_t sim_ns);

struct BenchRow {
  unsigned width = 4;  // FIFO access width in bytes
  bool sync = false;
  bool write = false;
  std::uint64_t size = 0;  // bytes moved
  double sim_mb_s = 0, accesses_per_kib = 0, host_mb_s = 0;
};
nlohmann::json bench_row_json(const BenchRow& r);
std::string bench_table(const std::vector<BenchRow>& rows);
// "4 KiB", "64 KiB", "1 MiB".
std::string size_iec(std::uint64_t bytes);

// A JSON report as text, one line. Text from outside (paths, arguments,
// what a target or an image holds) may be any bytes: what is not UTF-8 is
// replaced, never fatal.
std::string json_text(const nlohmann::json& j);

// Text from outside made safe for a terminal: control bytes (ESC, CR,
// DEL...) but newline and tab are shown as \xHH escapes; everything else is kept.
std::string printable(std::string_view text);

// A hex dump with offsets and ASCII, as sg3_utils prints data (libsgutils2).
std::string hex_dump(const std::vector<std::uint8_t>& data);

}  // namespace cardscsi
