/*
 * Carries out the port driver's side of the miniport's life and forwards the driver's C service
 * calls to it. load hands DriverEntry two tag addresses; svc_initialize accepts the registration
 * only if those tags come back, and copies it into hw_. find_adapter then builds config_ and the
 * access ranges from AdapterResources, and the call_ methods enter the driver one at a time. Each
 * entry into the driver is wrapped in a CallGuard, which counts nesting in depth_, times the
 * outermost call and, when that call ends, delivers any asserted interrupt. The extern "C"
 * services at the end find their PortDriver through current(), the newest entry on a thread-local
 * list, and forward to the svc_ methods, which record what the driver did and note breaches.
 */
#include "port_driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "platform/vmm.h"

namespace host {

namespace {
// The live port drivers of this thread, newest last: the services bind to
// the newest. One may end before a newer one does.
thread_local std::vector<PortDriver*> g_live;

// The driver object and registry path we hand DriverEntry: opaque to the
// driver, checked when they come back through ScsiPortInitialize.
int g_driver_object_tag;
int g_registry_path_tag;

// The most buses a configuration may declare; after HwFindAdapter, a NumberOfBuses of 0 or above
// this is recorded as a breach.
constexpr unsigned kMaxPaths = 8;
}  // namespace

// Marks a call into the driver. When the outermost call returns, the
// interrupt line is looked at: an interrupt raised while the driver was
// busy is delivered as soon as it is inside none of its calls, as a real
// port driver's ISR runs once the adapter's lock is released.
// It also measures how long each outermost call holds the processor.
struct PortDriver::CallGuard {
  // Only the outermost guard, the one taking depth_ from 0 to 1, records the start time, so nested
  // calls count within the call they are in.
  explicit CallGuard(PortDriver& p) : port(p) {
    if (port.depth_++ == 0) port.call_start_ = port.clock_.now();
  }
  ~CallGuard() {
    // When the count is back to 0, longest_call_ keeps the largest outermost duration (a call from
    // 1000 ns to 1500 ns gives 500 ns) and interrupts are delivered; the guards of
    // deliver_interrupts' own calls come back here but return at once through delivering_.
    if (--port.depth_ == 0) {
      port.longest_call_ = std::max(port.longest_call_, port.clock_.now() - port.call_start_);
      port.deliver_interrupts();
    }
  }
  PortDriver& port;
};

PortDriver::PortDriver(sim::Clock& clock, sim::IoSpace& io) : clock_(clock), io_(io) {
  // From construction on, this is the port driver the C services bind to on this thread, until a
  // newer one is made or this one ends.
  g_live.push_back(this);
}

// std::erase removes every entry for this port driver, including one a ThreadBinding pushed; that
// binding's destructor then finds nothing to remove.
PortDriver::~PortDriver() { std::erase(g_live, this); }

PortDriver* PortDriver::current() { return g_live.empty() ? nullptr : g_live.back(); }

// The port is pushed again even if it is already listed, so it becomes the newest.
PortDriver::ThreadBinding::ThreadBinding(PortDriver& port) : port_(port) { g_live.push_back(&port_); }

PortDriver::ThreadBinding::~ThreadBinding() {
  // The newest entry for this port driver is ours.
  auto it = std::find(g_live.rbegin(), g_live.rend(), &port_);
  // std::next(it).base() is the forward iterator of the element the reverse iterator points at, so
  // only the newest entry for port_ is erased and older entries stay.
  if (it != g_live.rend()) g_live.erase(std::next(it).base());
}

void PortDriver::breach(std::string text) { breaches_.push_back(std::move(text)); }

// Only the three call records are emptied; breaches, stall totals and interrupt counts are kept.
void PortDriver::clear_records() {
  notifications_.clear();
  error_log_.clear();
  complete_requests_.clear();
}

// ---------------------------------------------------------------- loading

ULONG PortDriver::load(DriverEntryFn entry) { return load(std::make_unique<HostMiniport>(entry, hw_)); }

// The HostMiniport built by the other overload holds a reference to hw_, so the registration that
// svc_initialize copies there during DriverEntry is what its later calls use.
ULONG PortDriver::load(std::unique_ptr<Miniport> miniport) {
  miniport_ = std::move(miniport);
  // Guarded like every call into the driver, so an interrupt raised during DriverEntry is
  // delivered when it returns.
  CallGuard guard(*this);
  return miniport_->driver_entry(&g_driver_object_tag, &g_registry_path_tag);
}

bool PortDriver::read_device_extension(std::size_t offset, void* out, std::size_t length) const {
  // For a driver that keeps its own records, the bytes come from there and the local extension is
  // not consulted.
  if (miniport_ && miniport_->has_own_records()) return miniport_->read_device_extension(offset, out, length);
  const std::size_t size = hw_.DeviceExtensionSize;
  // Written as length > size - offset after checking offset <= size, so no sum can wrap: with size
  // 64, offset 60 and length 8, 8 > 4 fails.
  if (!device_extension_ || offset > size || length > size - offset) return false;
  std::memcpy(out, device_extension_.get() + offset, length);
  return true;
}

std::uint8_t PortDriver::device_extension_byte(Miniport::ExtField table, unsigned target, unsigned lun) const {
  std::uint8_t v = 0;
  // Each per-unit table is 8 by 8 bytes indexed target*8+lun; target 2, LUN 3 reads
  // offset_of(table)+19. An out-of-range unit or a failed read leaves 0.
  if (miniport_ && target < 8 && lun < 8) read_device_extension(miniport_->offset_of(table) + target * 8 + lun, &v, 1);
  return v;
}

ULONG PortDriver::svc_initialize(PVOID arg1, PVOID arg2, PHW_INITIALIZATION_DATA data,
                                 PVOID context) {
  // STATUS_REVISION_MISMATCH and STATUS_INVALID_PARAMETER, as the real port
  // driver answers a registration it cannot accept.
  constexpr ULONG kRevisionMismatch = 0xC0000059;
  constexpr ULONG kInvalidParameter = 0xC000000D;
  // refuse stores the reason as registration_error_, records it as a breach and returns the status
  // ScsiPortInitialize gives the driver.
  auto refuse = [&](ULONG status, std::string why) {
    registration_error_ = std::move(why);
    breach("ScsiPortInitialize: " + registration_error_);
    return status;
  };
  // The checks run in order and the first failure decides the status; a refused call leaves hw_,
  // the extension and the units as they were.
  if (registered_) return refuse(kInvalidParameter, "a second registration");
  // Both tag addresses must come back exactly as load passed them to DriverEntry.
  if (arg1 != &g_driver_object_tag || arg2 != &g_registry_path_tag)
    return refuse(kInvalidParameter, "the driver object or registry path was not passed through");
  if (data == nullptr) return refuse(kInvalidParameter, "no HW_INITIALIZATION_DATA");
  // The declared size must lie between the size without the control fields and the full structure.
  if (data->HwInitializationDataSize > sizeof(HW_INITIALIZATION_DATA) ||
      data->HwInitializationDataSize < HW_INITIALIZATION_DATA_SIZE_NO_CONTROL)
    return refuse(kRevisionMismatch, "HwInitializationDataSize " +
                                         std::to_string(data->HwInitializationDataSize) +
                                         " is not a size of this structure");
  if (!data->HwInitialize || !data->HwStartIo || !data->HwFindAdapter || !data->HwResetBus)
    return refuse(kInvalidParameter, "an entry point the port driver needs is missing");
  // The interface type must lie in [Internal, MaximumInterfaceType).
  if (data->AdapterInterfaceType < Internal || data->AdapterInterfaceType >= MaximumInterfaceType)
    return refuse(kInvalidParameter, "interface type out of range");
  // find_adapter fills access range 0, so at least one range must be registered.
  if (data->NumberOfAccessRanges == 0)
    return refuse(kInvalidParameter, "no access range registered");

  // Zeroed first because only HwInitializationDataSize bytes are copied, so fields past a shorter
  // size stay zero.
  hw_ = {};
  std::memcpy(&hw_, data, data->HwInitializationDataSize);
  hw_context_ = context;
  registered_ = true;
  registration_error_.clear();
  // A zero-filled extension of DeviceExtensionSize bytes, with at least one byte; units_ is
  // emptied so unit extensions are remade at the new SpecificLuExtensionSize.
  device_extension_.reset(new unsigned char[hw_.DeviceExtensionSize ? hw_.DeviceExtensionSize : 1]());
  units_.clear();
  return 0;  // STATUS_SUCCESS
}

// ---------------------------------------------------------------- discovery

ULONG PortDriver::find_adapter(const AdapterResources& res, const char* argument_string,
                               BOOLEAN* again) {
  // Without an accepted registration there are no routines to call, so discovery stops with
  // SP_RETURN_ERROR.
  if (!registered_) {
    breach("find_adapter before a registration was accepted");
    return SP_RETURN_ERROR;
  }
  // Only the first range comes from res; any further ranges the registration asked for stay
  // zeroed.
  access_ranges_.assign(hw_.NumberOfAccessRanges, ACCESS_RANGE{});
  access_ranges_[0].RangeStart.QuadPart = res.io_port;
  access_ranges_[0].RangeLength = res.io_length;
  access_ranges_[0].RangeInMemory = FALSE;

  config_ = {};
  config_.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
  config_.SystemIoBusNumber = res.system_io_bus_number;
  config_.AdapterInterfaceType = hw_.AdapterInterfaceType;
  config_.BusInterruptLevel = res.interrupt_level;
  config_.InterruptMode = res.interrupt_mode;
  // These carry SP_UNINITIALIZED_VALUE, left for the miniport to set.
  config_.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
  config_.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
  config_.DmaChannel = SP_UNINITIALIZED_VALUE;
  config_.DmaPort = SP_UNINITIALIZED_VALUE;
  config_.NumberOfAccessRanges = hw_.NumberOfAccessRanges;
  // AccessRanges points into access_ranges_, so that vector must not be resized while config_ is
  // in use; access_range(i) reaches the same entries.
  config_.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(access_ranges_.data());
  config_.NumberOfBuses = 1;
  // The miniport sets its own initiator ID; the port driver leaves it unset.
  for (auto& id : config_.InitiatorBusId) id = static_cast<CCHAR>(SP_UNINITIALIZED_VALUE);
  config_.MapBuffers = hw_.MapBuffers;
  config_.NeedPhysicalAddresses = hw_.NeedPhysicalAddresses;
  config_.TaggedQueuing = hw_.TaggedQueuing;
  config_.AutoRequestSense = hw_.AutoRequestSense;
  config_.MultipleRequestPerLu = hw_.MultipleRequestPerLu;
  config_.ReceiveEvent = hw_.ReceiveEvent;
  // Targets and LUNs are 0-7, the limits unit_extension and device_extension_byte also check.
  config_.MaximumNumberOfTargets = 8;
  config_.MaximumNumberOfLogicalUnits = 8;
  config_.DeviceExtensionSize = hw_.DeviceExtensionSize;
  config_.SpecificLuExtensionSize = hw_.SpecificLuExtensionSize;
  config_.SrbExtensionSize = hw_.SrbExtensionSize;

  // The string is copied so the driver gets a writable buffer that outlives the caller's; a null
  // string is still passed on as null.
  argument_string_ = argument_string ? argument_string : "";
  // Again starts as TRUE and is handed to the caller only if it asked for it.
  BOOLEAN again_local = TRUE;
  ULONG result;
  {
    CallGuard guard(*this);
    result = miniport_->find_adapter(device_extension_.get(), hw_context_, nullptr,
                                     argument_string ? argument_string_.data() : nullptr, &config_,
                                     &again_local);
  }
  if (again) *again = again_local;
  // Checked after the call because the miniport may change NumberOfBuses; unit_extension uses it
  // to bound the path.
  if (config_.NumberOfBuses == 0 || config_.NumberOfBuses > kMaxPaths)
    breach("NumberOfBuses " + std::to_string(config_.NumberOfBuses) + " out of range");
  return result;
}

BOOLEAN PortDriver::initialize() {
  // Counted before the call, whatever HwInitialize returns.
  ++initialize_calls_;
  CallGuard guard(*this);
  return miniport_->initialize(device_extension_.get());
}

void* PortDriver::unit_extension(UCHAR path, UCHAR target, UCHAR lun) {
  // Each (path, target, lun) gets a zero-filled block of SpecificLuExtensionSize bytes (at least
  // one) on first use, and later calls return the same block.
  if (!registered_ || path >= config_.NumberOfBuses || target >= 8 || lun >= 8) return nullptr;
  auto& slot = units_[{path, target, lun}];
  if (!slot)
    slot.reset(new unsigned char[hw_.SpecificLuExtensionSize ? hw_.SpecificLuExtensionSize : 1]());
  return slot.get();
}

// ---------------------------------------------------------------- calls

BOOLEAN PortDriver::call_start_io(PSCSI_REQUEST_BLOCK srb) {
  CallGuard guard(*this);
  // Saved and restored around the call so that, after a nested HwStartIo, the outer request is
  // marked again; svc_complete_request skips the marked request.
  PSCSI_REQUEST_BLOCK outer = in_start_io_;
  in_start_io_ = srb;
  BOOLEAN result = miniport_->start_io(device_extension_.get(), srb);
  in_start_io_ = outer;
  return result;
}

BOOLEAN PortDriver::call_interrupt() {
  CallGuard guard(*this);
  // Without a registered HwInterrupt the driver is not entered and FALSE is returned.
  return hw_.HwInterrupt ? miniport_->interrupt(device_extension_.get()) : FALSE;
}

BOOLEAN PortDriver::call_reset_bus(ULONG path) {
  CallGuard guard(*this);
  return miniport_->reset_bus(device_extension_.get(), path);
}

void PortDriver::call_timer() {
  // The callback and due time are cleared before the call, so a new RequestTimerCall made inside
  // the callback stays pending.
  if (!timer_) return;
  PHW_TIMER fn = timer_;
  timer_ = nullptr;
  timer_due_.reset();
  CallGuard guard(*this);
  miniport_->timer(fn, device_extension_.get());
}

bool PortDriver::run_timer() {
  // With no timer pending, the clock is left alone and false is returned.
  if (!timer_due_) return false;
  clock_.advance_to(*timer_due_);
  call_timer();
  return true;
}

int PortDriver::deliver_interrupts() {
  // A line that stays asserted after this many calls is a stuck interrupt;
  // a real system would disable it, and so do we, with a breach recorded.
  constexpr int kMaxCalls = 64;
  // The calls below end in a CallGuard that would deliver again: the loop
  // here is the one that does.
  if (delivering_) return 0;
  // Set here and cleared only after the loop, so guards ending inside the loop do not start a
  // second one.
  delivering_ = true;
  int calls = 0;
  // The line is read again before each call, so a driver that clears it ends the loop; after
  // kMaxCalls calls with the line still asserted, the loop stops and a breach is recorded.
  while (depth_ == 0 && interrupt_line_ && interrupt_line_()) {
    if (calls == kMaxCalls) {
      breach("interrupt line stays asserted after " + std::to_string(kMaxCalls) + " calls");
      break;
    }
    ++calls;
    ++interrupt_calls_;
    call_interrupt();
  }
  delivering_ = false;
  return calls;
}

void PortDriver::idle_until(sim::Nanos t) {
  deliver_interrupts();
  for (;;) {
    std::optional<sim::Nanos> next = clock_.next_event_time();
    // The timer runs when it is due at or before both t and the next clock event, so a tie goes to
    // the timer: with both at 5 ms, the timer runs first and the loop then takes the event.
    if (timer_due_ && *timer_due_ <= t && (!next || *timer_due_ <= *next)) {
      clock_.advance_to(*timer_due_);
      call_timer();  // its guard delivers what the timer raised
      continue;
    }
    // Events after t are left for later; the clock is finally moved to t itself and the line
    // checked once more.
    if (!next || *next > t) break;
    clock_.advance_to(*next);
    deliver_interrupts();
  }
  clock_.advance_to(t);
  deliver_interrupts();
}

void* PortDriver::map_physical(std::uint64_t phys, ULONG length) {
  // With no mapper set, nothing is mapped and nullptr is returned.
  return mapper_ ? mapper_(phys, length) : nullptr;
}

// ---------------------------------------------------------------- services

bool PortDriver::check_extension(PVOID ext, const char* service) {
  // Services taking an extension insist on the exact pointer handed to the routines; any other
  // pointer records a breach and the service does nothing.
  if (ext != device_extension_.get()) {
    breach(std::string(service) + ": not the device extension");
    return false;
  }
  return true;
}

PVOID PortDriver::svc_get_device_base(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number,
                                      SCSI_PHYSICAL_ADDRESS address, ULONG length,
                                      BOOLEAN io_space) {
  if (!check_extension(ext, "ScsiPortGetDeviceBase")) return nullptr;
  if (bus != config_.AdapterInterfaceType || bus_number != config_.SystemIoBusNumber) {
    breach("ScsiPortGetDeviceBase: bus type or number differs from the configuration");
    return nullptr;
  }
  if (!io_space) {
    breach("ScsiPortGetDeviceBase: memory space requested for an I/O range");
    return nullptr;
  }
  // The range must lie inside an access range the system assigned.
  bool inside = false;
  // Only I/O ranges count, and [address, address+length) must fit in one, summed in 64 bits: with
  // range 0x340 of length 16, 0x348 fits with length 8 but not with length 9.
  for (const auto& r : access_ranges_) {
    auto start = static_cast<std::uint64_t>(r.RangeStart.QuadPart);
    if (!r.RangeInMemory && address.QuadPart >= static_cast<LONGLONG>(start) &&
        static_cast<std::uint64_t>(address.QuadPart) + length <= start + r.RangeLength)
      inside = true;
  }
  // Zero length, and anything reaching past the 64 KiB port space, are refused as well.
  if (!inside || length == 0 || address.QuadPart + length > 0x10000) {
    breach("ScsiPortGetDeviceBase: range outside the adapter's resources");
    return nullptr;
  }
  // I/O space maps one to one, as on a PC.
  return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(address.QuadPart));
}

PVOID PortDriver::svc_get_logical_unit(PVOID ext, UCHAR path, UCHAR target, UCHAR lun) {
  if (!check_extension(ext, "ScsiPortGetLogicalUnit")) return nullptr;
  return unit_extension(path, target, lun);
}

void PortDriver::svc_notification(SCSI_NOTIFICATION_TYPE type, PVOID ext,
                                  PSCSI_REQUEST_BLOCK srb, PHW_TIMER timer, ULONG timer_us) {
  if (!check_extension(ext, "ScsiPortNotification")) return;
  // Every accepted notification is recorded with the current virtual time; an unsupported type
  // returns before anything is recorded.
  NotificationRecord rec{clock_.now(), type};
  switch (type) {
    case RequestComplete:
      rec.srb = srb;
      if (!srb) breach("RequestComplete without a request");
      break;
    case NextRequest:
    case NextLuRequest:
      // Either form only lets the next request be sent.
      next_request_ = true;
      break;
    case ResetDetected:
      break;
    case RequestTimerCall:
      rec.timer = timer;
      rec.timer_us = timer_us;
      // A zero delay or a null callback cancels any pending timer.
      if (timer_us == 0 || !timer) {
        timer_ = nullptr;
        timer_due_.reset();
      } else {
        // Rounded up to the timer's resolution, in 64 bits: a delay near the
        // top of the 32-bit range must not wrap to a short one.
        const std::uint64_t rounded =
            (std::uint64_t{timer_us} + kTimerResolutionUs - 1) / kTimerResolutionUs * kTimerResolutionUs;
        // For example, 15000 us rounds up to 20000 us, due 20 ms from now; this replaces any
        // pending timer.
        timer_ = timer;
        timer_due_ = clock_.now() + static_cast<sim::Nanos>(rounded) * sim::kMicrosecond;
      }
      break;
    default:
      breach("ScsiPortNotification: unsupported notification " + std::to_string(type));
      return;
  }
  notifications_.push_back(rec);
  // After the record and the hook, a request still tracked is completed; one already handed back
  // is a breach, and any other request is only recorded.
  if (type == RequestComplete && srb) {
    if (on_request_complete) on_request_complete(srb);
    bool tracked = std::any_of(requests_.begin(), requests_.end(),
                               [&](const Request& r) { return r.srb == srb; });
    if (tracked)
      request_completed(srb, 0, false);
    else if (std::find(handed_back_.begin(), handed_back_.end(), srb) != handed_back_.end())
      breach("RequestComplete for a request already handed back");
  }
}

void PortDriver::svc_complete_request(PVOID ext, UCHAR path, UCHAR target, UCHAR lun,
                                      UCHAR status) {
  if (!check_extension(ext, "ScsiPortCompleteRequest")) return;
  // Recorded and passed to the hook before any matching request is completed.
  complete_requests_.push_back(CompleteRequestRecord{clock_.now(), path, target, lun, status});
  if (on_complete_request) on_complete_request(path, target, lun, status);
  // Every active request that matches; 0xFF matches every target or LUN.
  // The request HwStartIo is being called with is not yet the miniport's to
  // have completed elsewhere: the miniport completes it itself when the call
  // ends (a reset-bus request does exactly that).
  std::vector<PSCSI_REQUEST_BLOCK> matching;
  for (const auto& r : requests_) {
    if (r.state != ReqState::kStarted || r.srb == in_start_io_) continue;
    const SCSI_REQUEST_BLOCK& q = *r.srb;
    if (q.PathId == path && (target == 0xFF || q.TargetId == target) && (lun == 0xFF || q.Lun == lun))
      matching.push_back(r.srb);
  }
  // Matches are gathered before any is completed, so no completion runs during the walk of
  // requests_; is_done skips any already finished by then, and the timed-out request gets
  // SRB_STATUS_TIMEOUT instead of status.
  for (PSCSI_REQUEST_BLOCK q : matching) {
    if (is_done(q)) continue;
    request_completed(q, q == timed_out_ ? UCHAR{SRB_STATUS_TIMEOUT} : status, true);
  }
}

void PortDriver::svc_stall(ULONG us) {
  // The real service is meant for short waits; longer ones are still honoured.
  stalled_us_ += us;
  ++stall_calls_;
  // Only virtual time passes: a stall of 1000 moves the clock 1 ms.
  clock_.advance(static_cast<sim::Nanos>(us) * sim::kMicrosecond);
}

void PortDriver::svc_log_error(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target,
                               UCHAR lun, ULONG code, ULONG unique) {
  if (!check_extension(ext, "ScsiPortLogError")) return;
  error_log_.push_back(ErrorLogRecord{clock_.now(), srb, path, target, lun, code, unique});
}

std::optional<std::uint16_t> PortDriver::port_number(const void* port, unsigned width) {
  auto value = reinterpret_cast<std::uintptr_t>(port);
  // The pointer value is the port number, as svc_get_device_base hands it out, and the last byte
  // must lie below 0x10000: width 4 at 0xFFFC passes, at 0xFFFD it is a breach.
  if (value > 0x10000 - width) {
    breach("port I/O to address " + std::to_string(value) + ", outside the I/O port space");
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint32_t PortDriver::svc_port_read(const void* port, unsigned width) {
  auto p = port_number(port, width);
  // A refused read returns all ones, cut to their width by the callers.
  return p ? io_.read(*p, width) : 0xFFFFFFFFu;
}

void PortDriver::svc_port_write(const void* port, unsigned width, std::uint32_t value) {
  if (auto p = port_number(port, width)) io_.write(*p, width, value);
}

namespace {
// One value of width bytes at p, in the machine's order, unaligned.
void put_value(unsigned char* p, unsigned width, std::uint32_t v) {
  // memcpy stores in host byte order through a pointer that may be unaligned.
  if (width == 1) {
    *p = static_cast<std::uint8_t>(v);
  } else if (width == 2) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}
std::uint32_t get_value(const unsigned char* p, unsigned width) {
  if (width == 1) return *p;
  if (width == 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
  }
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

// The port is looked at once, being the same for every access; a bad one is
// recorded at every access, as the single forms do.
void PortDriver::svc_port_read_buffer(const void* port, unsigned width, void* buf, std::uint32_t count) {
  // A count of 0 does nothing, not even the port check.
  if (count == 0) return;
  auto* out = static_cast<unsigned char*>(buf);
  const auto p = port_number(port, width);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t v = 0xFFFFFFFFu;
    if (p) v = io_.read(*p, width);
    else if (i > 0) port_number(port, width);
    // Element i goes at byte width*i, computed in size_t; a refused port leaves all ones there.
    put_value(out + std::size_t{width} * i, width, v);
  }
}

void PortDriver::svc_port_write_buffer(const void* port, unsigned width, const void* buf, std::uint32_t count) {
  if (count == 0) return;
  const auto* in = static_cast<const unsigned char*>(buf);
  const auto p = port_number(port, width);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A refused write still reads each element but sends nothing.
    const std::uint32_t v = get_value(in + std::size_t{width} * i, width);
    if (p) io_.write(*p, width, v);
    else if (i > 0) port_number(port, width);
  }
}

}  // namespace host

// ---------------------------------------------------------------- the C services

using host::PortDriver;

namespace {
PortDriver& port() {
  PortDriver* p = PortDriver::current();
  if (!p) __builtin_trap();  // a service called with no port driver: a test set-up fault
  return *p;
}
}  // namespace

extern "C" {

ULONG MPAPI ScsiPortInitialize(PVOID a1, PVOID a2, PHW_INITIALIZATION_DATA data, PVOID ctx) {
  return port().svc_initialize(a1, a2, data, ctx);
}

PVOID MPAPI ScsiPortGetDeviceBase(PVOID ext, INTERFACE_TYPE bus, ULONG bus_number,
                                  SCSI_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN io_space) {
  return port().svc_get_device_base(ext, bus, bus_number, address, length, io_space);
}

SCSI_PHYSICAL_ADDRESS MPAPI ScsiPortConvertUlongToPhysicalAddress(ULONG_PTR address) {
  SCSI_PHYSICAL_ADDRESS pa;
  // Only the low 32 bits are kept, zero-extended into the 64-bit value.
  pa.QuadPart = static_cast<LONGLONG>(address & 0xFFFFFFFFu);
  return pa;
}

PVOID MPAPI ScsiPortGetLogicalUnit(PVOID ext, UCHAR path, UCHAR target, UCHAR lun) {
  return port().svc_get_logical_unit(ext, path, target, lun);
}

VOID MPCDECL ScsiPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID ext, ...) {
  va_list ap;
  va_start(ap, ext);
  PSCSI_REQUEST_BLOCK srb = nullptr;
  PHW_TIMER timer = nullptr;
  ULONG timer_us = 0;
  // Extra arguments are read only for the two types that carry them; other types pass on a null
  // request, a null callback and a zero delay.
  if (type == RequestComplete) {
    srb = va_arg(ap, PSCSI_REQUEST_BLOCK);
  } else if (type == RequestTimerCall) {
    timer = va_arg(ap, PHW_TIMER);
    timer_us = va_arg(ap, ULONG);
  }
  va_end(ap);
  port().svc_notification(type, ext, srb, timer, timer_us);
}

VOID MPAPI ScsiPortCompleteRequest(PVOID ext, UCHAR path, UCHAR target, UCHAR lun, UCHAR status) {
  port().svc_complete_request(ext, path, target, lun, status);
}

VOID MPAPI ScsiPortStallExecution(ULONG delay) { port().svc_stall(delay); }

VOID MPAPI ScsiPortLogError(PVOID ext, PSCSI_REQUEST_BLOCK srb, UCHAR path, UCHAR target,
                            UCHAR lun, ULONG code, ULONG unique) {
  port().svc_log_error(ext, srb, path, target, lun, code, unique);
}

UCHAR MPAPI ScsiPortReadPortUchar(PUCHAR p) { return static_cast<UCHAR>(port().svc_port_read(p, 1)); }
USHORT MPAPI ScsiPortReadPortUshort(PUSHORT p) { return static_cast<USHORT>(port().svc_port_read(p, 2)); }
ULONG MPAPI ScsiPortReadPortUlong(PULONG p) { return port().svc_port_read(p, 4); }
VOID MPAPI ScsiPortWritePortUchar(PUCHAR p, UCHAR v) { port().svc_port_write(p, 1, v); }
VOID MPAPI ScsiPortWritePortUshort(PUSHORT p, USHORT v) { port().svc_port_write(p, 2, v); }
VOID MPAPI ScsiPortWritePortUlong(PULONG p, ULONG v) { port().svc_port_write(p, 4, v); }

VOID MPAPI ScsiPortReadPortBufferUchar(PUCHAR p, PUCHAR buf, ULONG n) { port().svc_port_read_buffer(p, 1, buf, n); }
// The buffers need not be aligned: the data go byte-wise into memory.
VOID MPAPI ScsiPortReadPortBufferUshort(PUSHORT p, PUSHORT buf, ULONG n) { port().svc_port_read_buffer(p, 2, buf, n); }
VOID MPAPI ScsiPortReadPortBufferUlong(PULONG p, PULONG buf, ULONG n) { port().svc_port_read_buffer(p, 4, buf, n); }
VOID MPAPI ScsiPortWritePortBufferUchar(PUCHAR p, PUCHAR buf, ULONG n) { port().svc_port_write_buffer(p, 1, buf, n); }
VOID MPAPI ScsiPortWritePortBufferUshort(PUSHORT p, PUSHORT buf, ULONG n) { port().svc_port_write_buffer(p, 2, buf, n); }
VOID MPAPI ScsiPortWritePortBufferUlong(PULONG p, PULONG buf, ULONG n) { port().svc_port_write_buffer(p, 4, buf, n); }

// The host's stand-in for the Windows 9x mapping service.
PVOID MapPhysToLinear(ULONG phys, ULONG length, ULONG /*flags*/) {
  // phys is widened to 64 bits for the mapper, and the flags are not used.
  return port().map_physical(phys, length);
}

}  // extern "C"
