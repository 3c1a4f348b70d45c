// The stand-in for the SCSI port driver.
//
// It loads the miniport the way the documented port driver does: it calls
// DriverEntry once, checks the registration, allocates the zero-filled
// device extension and one unit extension per path, target and LUN, fills a
// PORT_CONFIGURATION_INFORMATION for discovery, and calls the registered
// routines one at a time. It implements every port service the driver uses;
// port I/O goes to the simulated machine's I/O port space, and stalls
// advance the virtual clock.
//
// It is strict: what a real port driver would not accept is reported as a
// breach (see breaches()), not silently tolerated.
//
// The extern "C" services bind to the PortDriver that is current on the
// calling thread: the most recently constructed one that is still alive.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "miniport.h"
#include "platform/scsiport.h"
#include "sim/clock.h"
#include "sim/io_space.h"

namespace host {

using DriverEntryFn = ULONG(MPAPI*)(PVOID, PVOID);

struct NotificationRecord {
  sim::Nanos time;
  SCSI_NOTIFICATION_TYPE type;
  PSCSI_REQUEST_BLOCK srb = nullptr;  // RequestComplete
  PHW_TIMER timer = nullptr;          // RequestTimerCall
  ULONG timer_us = 0;                 // RequestTimerCall
};

struct ErrorLogRecord {
  sim::Nanos time;
  PSCSI_REQUEST_BLOCK srb;
  UCHAR path, target, lun;
  ULONG error_code;
  ULONG unique_id;
};

enum class Direction { kNone, kIn, kOut };

// What a caller gets back from execute().
struct CommandResult {
  UCHAR srb_status = SRB_STATUS_PENDING;  // SRB_STATUS(...) of the final attempt
  bool autosense_valid = false;
  UCHAR scsi_status = 0;
  std::vector<std::uint8_t> sense;  // valid when autosense_valid
  ULONG bytes = 0;                  // bytes moved (DataTransferLength on return)
  int attempts = 0;
};

struct CompleteRequestRecord {
  sim::Nanos time;
  UCHAR path, target, lun, srb_status;
};

// What the system assigned to the card, as a real port driver learns it
// from the PC Card resources.
struct AdapterResources {
  ULONG io_port = 0x340;
  ULONG io_length = 16;
  ULONG interrupt_level = 10;
  KINTERRUPT_MODE interrupt_mode = Latched;
  ULONG system_io_bus_number = 0;
};

class PortDriver {
 public:
  PortDriver(sim::Clock& clock, sim::IoSpace& io);
  ~PortDriver();
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  // The instance the services bind to on this thread, or nullptr.
  static PortDriver* current();

  // Binds the services to a port driver on the calling thread for the
  // binding's lifetime: a server whose requests arrive on threads other
  // than the one that built the machine wraps each call in one. The
  // caller keeps the calls of different threads apart.
  class ThreadBinding {
   public:
    explicit ThreadBinding(PortDriver& port);
    ~ThreadBinding();
    ThreadBinding(const ThreadBinding&) = delete;
    ThreadBinding& operator=(const ThreadBinding&) = delete;

   private:
    PortDriver& port_;
  };

  // ---- loading
  // Calls entry once with a driver object and registry path of our own.
  // Returns the status DriverEntry returned. registered() tells whether a
  // registration was accepted; registration_error() says why not.
  ULONG load(DriverEntryFn entry);
  // The same with any miniport behind the interface (the shipped image).
  ULONG load(std::unique_ptr<Miniport> miniport);
  // The driver behind the stand-in, or nullptr before load().
  Miniport* miniport() { return miniport_.get(); }
  const Miniport* miniport() const { return miniport_.get(); }
  bool registered() const { return registered_; }
  const std::string& registration_error() const { return registration_error_; }
  const HW_INITIALIZATION_DATA& registration() const { return hw_; }
  int initialize_calls() const { return initialize_calls_; }

  // ---- discovery and start
  // Fills the configuration from res and calls HwFindAdapter once. Returns
  // its result; *again receives the driver's Again.
  ULONG find_adapter(const AdapterResources& res, const char* argument_string,
                     BOOLEAN* again = nullptr);
  // Calls HwInitialize.
  BOOLEAN initialize();
  PORT_CONFIGURATION_INFORMATION& config() { return config_; }
  ACCESS_RANGE& access_range(unsigned i) { return access_ranges_.at(i); }

  // ---- the records
  void* device_extension() { return device_extension_.get(); }
  // Bytes of the device extension as the driver keeps it (for the image, in
  // its own memory). False outside the extension.
  bool read_device_extension(std::size_t offset, void* out, std::size_t length) const;
  // One byte of a per-unit table of the device extension.
  std::uint8_t device_extension_byte(Miniport::ExtField table, unsigned target, unsigned lun) const;
  // The unit extension of (path, target, lun), or nullptr outside the
  // configured paths, targets 0-7 and LUNs 0-7.
  void* unit_extension(UCHAR path, UCHAR target, UCHAR lun);

  // ---- calling the driver, one call at a time
  BOOLEAN call_start_io(PSCSI_REQUEST_BLOCK srb);
  BOOLEAN call_interrupt();
  BOOLEAN call_reset_bus(ULONG path);
  void call_timer();  // runs the pending timer callback now, if any
  bool in_driver() const { return depth_ > 0; }
  // The longest time one call into the driver has held the processor (the
  // driver's own nested calls count with the call they are in).
  sim::Nanos longest_call() const { return longest_call_; }
  void reset_longest_call() { longest_call_ = 0; }

  // ---- the timer
  // One timer at a time; a new request replaces it; a delay of 0 cancels it.
  // Delays are rounded up to kTimerResolutionUs.
  static constexpr ULONG kTimerResolutionUs = 10000;
  std::optional<sim::Nanos> timer_due() const { return timer_due_; }
  // Runs virtual time forward to the timer's due time and calls it. Returns
  // false when no timer is pending.
  bool run_timer();

  // ---- interrupts
  // The interrupt line of the adapter. Whenever the driver is inside none
  // of its calls and the line is asserted, the stand-in calls HwInterrupt:
  // when the outermost call into the driver returns, at every event while
  // idle_until() runs the machine, and on deliver_interrupts().
  void set_interrupt_line(std::function<bool()> line) { interrupt_line_ = std::move(line); }
  // Calls HwInterrupt while the line is asserted (bounded). Returns the
  // number of calls made. Does nothing inside a call into the driver.
  int deliver_interrupts();
  // HwInterrupt calls made on the interrupt line so far.
  int interrupt_calls() const { return interrupt_calls_; }
  // Runs the machine forward to virtual time t with the driver idle: each
  // clock event in turn, the timer when it falls due, and the interrupt
  // delivered after each.
  void idle_until(sim::Nanos t);
  void idle_for(sim::Nanos dt) { idle_until(clock_.now() + dt); }

  // ---- the request path
  // Queues a request that the caller owns until it is handed back. The port
  // driver starts requests with HwStartIo one at a time, only after the
  // driver asked for the next one, and never two for one logical unit.
  void submit(PSCSI_REQUEST_BLOCK srb);
  bool is_done(PSCSI_REQUEST_BLOCK srb) const;
  // Runs the adapter (starting requests, delivering interrupts, running the
  // timer and request time-outs, letting virtual time run forward when idle)
  // until done() holds or nothing is left that could change anything.
  // Returns done().
  bool run_until(const std::function<bool()>& done);
  // Runs until every submitted request has been handed back.
  bool run_until_idle();
  std::size_t outstanding() const { return requests_.size(); }
  // Called for each request as it is handed back to its owner.
  std::function<void(PSCSI_REQUEST_BLOCK)> on_handed_back;

  // Issues one command and waits for it, making the retries a disk class
  // driver makes: up to kRetries more attempts on unit attention and on busy.
  static constexpr int kRetries = 4;
  CommandResult execute(UCHAR target, UCHAR lun, const std::vector<std::uint8_t>& cdb,
                        void* buffer, ULONG length, Direction direction, ULONG timeout_s = 10,
                        UCHAR path = 0);
  // Sends a reset-bus request through HwStartIo and waits for it.
  UCHAR reset_bus_request(UCHAR path = 0);

  // ---- the mapping service (see platform/vmm.h)
  using Mapper = std::function<void*(std::uint64_t phys, ULONG length)>;
  void set_mapper(Mapper m) { mapper_ = std::move(m); }
  void* map_physical(std::uint64_t phys, ULONG length);

  // ---- records of what the driver did
  const std::vector<NotificationRecord>& notifications() const { return notifications_; }
  const std::vector<ErrorLogRecord>& error_log() const { return error_log_; }
  const std::vector<CompleteRequestRecord>& complete_requests() const { return complete_requests_; }
  // Things a real port driver would not accept (bad port numbers, a
  // notification for a request never started, ...).
  const std::vector<std::string>& breaches() const { return breaches_; }
  std::uint64_t stalled_us() const { return stalled_us_; }
  std::uint64_t stall_calls() const { return stall_calls_; }
  void clear_records();

  // Called for every RequestComplete after it is recorded (the request path
  // hooks in here).
  std::function<void(PSCSI_REQUEST_BLOCK)> on_request_complete;
  // Called for every ScsiPortCompleteRequest after it is recorded.
  std::function<void(UCHAR path, UCHAR target, UCHAR lun, UCHAR status)> on_complete_request;

  sim::Clock& clock() { return clock_; }
  sim::IoSpace& io() { return io_; }

  // ---- services (called by the extern "C" functions)
  ULONG svc_initialize(PVOID arg1, PVOID arg2, PHW_INITIALIZATION_DATA data, PVOID context);
  PVOID svc_get_device_base(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number,
                            SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN io_space);
  PVOID svc_get_logical_unit(PVOID ext, UCHAR path, UCHAR target, UCHAR lun);
  void svc_notification(SCSI_NOTIFICATION_TYPE type, PVOID ext, PSCSI_REQUEST_BLOCK srb,
                        PHW_TIMER timer, ULONG timer_us);
  void svc_complete_request(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
  void svc_stall(ULONG us);
  void svc_log_error(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target, UCHAR lun,
                     ULONG code, ULONG unique);
  std::uint32_t svc_port_read(const void* port, unsigned width);
  void svc_port_write(const void* port, unsigned width, std::uint32_t value);
  // The string forms: count accesses of width bytes to one port, from or
  // into buf (no alignment needed), in order, each as svc_port_read or
  // svc_port_write makes it.
  void svc_port_read_buffer(const void* port, unsigned width, void* buf, std::uint32_t count);
  void svc_port_write_buffer(const void* port, unsigned width, const void* buf, std::uint32_t count);

  void breach(std::string text);

 private:
  enum class ReqState { kQueued, kStarted, kSensing };
  struct Request {
    PSCSI_REQUEST_BLOCK srb = nullptr;
    ReqState state = ReqState::kQueued;
    sim::Nanos deadline = 0;
    // The REQUEST SENSE issued for it after a CHECK CONDITION.
    std::unique_ptr<SCSI_REQUEST_BLOCK> sense_srb;
    std::vector<std::uint8_t> sense_data;
    bool is_sense = false;  // this entry is a port-driver REQUEST SENSE
    Request* parent = nullptr;
  };
  void request_completed(PSCSI_REQUEST_BLOCK srb, UCHAR status_override, bool from_complete_request);
  void hand_back(std::list<Request>::iterator it);
  bool start_next();
  void expire_timeouts();
  std::optional<sim::Nanos> next_deadline() const;

  struct CallGuard;
  bool check_extension(PVOID ext, const char* service);
  std::optional<std::uint16_t> port_number(const void* port, unsigned width);

  sim::Clock& clock_;
  sim::IoSpace& io_;

  bool registered_ = false;
  std::string registration_error_;
  HW_INITIALIZATION_DATA hw_{};
  PVOID hw_context_ = nullptr;
  int initialize_calls_ = 0;

  std::unique_ptr<unsigned char[]> device_extension_;
  std::map<std::tuple<UCHAR, UCHAR, UCHAR>, std::unique_ptr<unsigned char[]>> units_;

  PORT_CONFIGURATION_INFORMATION config_{};
  std::vector<ACCESS_RANGE> access_ranges_;
  std::string argument_string_;

  int depth_ = 0;
  sim::Nanos call_start_ = 0;
  sim::Nanos longest_call_ = 0;
  PHW_TIMER timer_ = nullptr;
  std::optional<sim::Nanos> timer_due_;
  std::function<bool()> interrupt_line_;
  bool delivering_ = false;
  int interrupt_calls_ = 0;
  Mapper mapper_;
  std::unique_ptr<Miniport> miniport_;

  std::list<Request> requests_;
  bool next_request_ = true;  // the driver may be sent a request
  PSCSI_REQUEST_BLOCK timed_out_ = nullptr;
  PSCSI_REQUEST_BLOCK in_start_io_ = nullptr;  // the request HwStartIo is running  // during the reset a time-out causes
  std::vector<PSCSI_REQUEST_BLOCK> handed_back_;

  std::vector<NotificationRecord> notifications_;
  std::vector<ErrorLogRecord> error_log_;
  std::vector<CompleteRequestRecord> complete_requests_;
  std::vector<std::string> breaches_;
  std::uint64_t stalled_us_ = 0;
  std::uint64_t stall_calls_ = 0;
};

}  // namespace host
