// One run of cardscsi on the simulated machine: the machine with its
// targets, the traces, and the records every command reports (virtual
// time, port accesses, breaches, the driver's error log).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine_setup.h"
#include "output_file.h"
#include "reg_trace.h"
#include "report.h"

namespace cardscsi {

// The longest --timeout: an hour, as long as any command of a disk or CD-ROM
// can sensibly take (a whole-device FORMAT on old disks).
constexpr std::uint64_t kLongestTimeoutS = 3600;

struct GlobalOptions {
  bool json = false;
  std::string trace_vcd, trace_regs;
  std::optional<std::uint64_t> io_cycle_ns, card_pull_ns;
  // The time-out each command is sent with (the request's TimeOutValue), in
  // seconds: 1 to kLongestTimeoutS. 10 is what the class drivers use.
  std::uint64_t timeout_s = 10;
  std::uint64_t seed = 1;
  bool progress = false;  // resolved: --progress, --no-progress, or whether stderr is a terminal
  std::vector<std::string> targets;  // --target values; empty: the default bus
  std::string driver_args;
  std::string driver = "host";  // --driver: host, image or image=PATH
  bool signal_level = false;  // every data byte at signal level (no fast path)
  std::ostream* stdout_stream = nullptr;  // what "-" names as an output file
  std::istream* stdin_stream = nullptr;   // what "-" names as an input file
};

// The machine options of the command line: "none" empties the bus, no
// --target gives the default bus. Throws UsageError for a bad spec.
MachineOptions machine_options(const GlobalOptions& g);

// A failure of the work (exit status 1), reported in one line.
struct WorkFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A SCSI address T[:L]; throws UsageError.
struct Address {
  int target = 0, lun = 0;
};
Address parse_address(const std::string& text);

class Session {
 public:
  // Opens the trace files (UsageError when they cannot be created) and
  // builds the machine.
  Session(const GlobalOptions& g, MachineOptions options);
  explicit Session(const GlobalOptions& g) : Session(g, machine_options(g)) {}
  ~Session();

  SimMachine& sim() { return *machine_; }
  host::PortDriver& port() { return machine_->port(); }
  sim::Machine& machine() { return machine_->machine(); }

  // Starts the adapter; throws WorkFailed when the driver did not find or
  // could not initialize it.
  void start();

  host::CommandResult execute(const Address& a, const std::vector<std::uint8_t>& cdb, void* buffer,
                              std::uint32_t length, host::Direction dir);
  const std::optional<host::CommandResult>& last() const { return last_; }
  // The data bytes the last command actually moved: the driver's count when
  // it succeeded; after a failure no more than crossed the bus (a request
  // that failed before its data phase keeps the length asked for).
  std::uint64_t last_moved() const { return last_moved_; }

  // INQUIRY (standard data, or the VPD page) and READ CAPACITY; nullopt
  // when the command failed. read_capacity uses READ CAPACITY(16) when the
  // last LBA does not fit READ CAPACITY(10).
  std::optional<InquiryData> inquiry(const Address& a, std::vector<std::uint8_t>* raw = nullptr);
  std::optional<std::vector<std::uint8_t>> inquiry_vpd(const Address& a, std::uint8_t page);
  std::optional<Capacity> read_capacity(const Address& a);
  // The driver's agreement for a unit (DeviceExtension), nullopt when async.
  std::optional<SyncAgreement> sync_agreement(const Address& a);
  // The largest whole-block transfer per command: 64 KiB, within the
  // adapter's MaximumTransferLength.
  std::uint32_t chunk_bytes(std::uint32_t block_size);

  // Port accesses so far by width.
  std::uint64_t accesses() const;
  double real_seconds() const;
  // Breaches blamed on the driver: every one, unless the card was pulled;
  // then those before the removal (what follows it comes of the removal).
  std::vector<std::string> breaches() const;
  std::vector<std::string> breaches_after_removal() const;
  // The virtual time the card was pulled at, once it is out.
  std::optional<sim::Nanos> card_removed_at() const;
  // "card removed at T ns", or empty while the card is in.
  std::string removal_text() const;

  // Adds the session keys to a JSON report (sim_time_ns, port_accesses,
  // breaches, error_log, and the last command's srb_status, scsi_status and
  // sense when `command_keys`), writes and commits the traces, and flushes
  // file images. Returns the breaches.
  std::vector<std::string> close(nlohmann::json& j, bool command_keys = true);

 private:
  void flush_regs();

  GlobalOptions g_;
  std::unique_ptr<AtomicOutput> vcd_, regs_;
  std::unique_ptr<SimMachine> machine_;
  PortNames names_;
  std::string regs_buffer_;
  std::string regs_error_;
  std::optional<host::CommandResult> last_;
  std::uint64_t last_moved_ = 0;
  const void* tracked_buffer_ = nullptr;
  std::uint64_t attempt_start_ = 0;
  std::optional<std::uint64_t> bus_bytes_of_request_;
  std::optional<sim::Nanos> pull_at_;
  std::optional<std::size_t> port_breaches_at_pull_;
  std::chrono::steady_clock::time_point real_start_;
  bool closed_ = false;
};

// Fails the work with `message`: closes the session into j first, so the
// JSON report and the traces are complete.
[[noreturn]] void fail(Session& s, nlohmann::json& j, const std::string& message);

// The one-line name of a command's outcome: "SUCCESS", "CHECK CONDITION: Medium Error: ...".
std::string outcome_text(const host::CommandResult& r);

nlohmann::json error_log_json(const std::vector<host::ErrorLogRecord>& log);

}  // namespace cardscsi
