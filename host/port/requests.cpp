// The port driver's request path: queueing, starting requests one at a
// time, completion, request sense for a miniport without automatic sense,
// request time-outs with a bus reset, and the idle loop that lets virtual
// time run forward to the next thing that can happen.
#include <algorithm>
#include <cstring>

#include "port_driver.h"

namespace host {

namespace {
constexpr UCHAR kCheckCondition = 0x02;
constexpr UCHAR kBusyStatus = 0x08;
constexpr UCHAR kSenseLength = 18;
constexpr UCHAR kRequestSenseOpcode = 0x03;
constexpr UCHAR kUnitAttention = 0x06;
// A request with TimeOutValue 0 gets the class drivers' usual 10 s.
constexpr ULONG kDefaultTimeoutS = 10;
}  // namespace

void PortDriver::submit(PSCSI_REQUEST_BLOCK srb) {
  if (!srb) return;
  for (const auto& r : requests_)
    if (r.srb == srb) {
      breach("a request submitted twice");
      return;
    }
  srb->SrbStatus = SRB_STATUS_PENDING;
  std::erase(handed_back_, srb);  // the caller may reuse a request block
  Request r;
  r.srb = srb;
  requests_.push_back(std::move(r));
}

bool PortDriver::is_done(PSCSI_REQUEST_BLOCK srb) const {
  return std::none_of(requests_.begin(), requests_.end(),
                      [&](const Request& r) { return r.srb == srb; });
}

bool PortDriver::start_next() {
  if (!next_request_ || depth_ > 0) return false;
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (it->state != ReqState::kQueued) continue;
    // Without tagged queuing one command per logical unit is active at a
    // time; the port driver's own REQUEST SENSE goes first for its unit.
    // Aborts and resets are not commands of the unit's queue: they go to the
    // adapter while the unit's command is active, which is what they are for.
    bool busy = false;
    for (const auto& r : requests_) {
      if (it->srb->Function != SRB_FUNCTION_EXECUTE_SCSI) break;
      if (&r == &*it || r.state == ReqState::kQueued) continue;
      if (it->is_sense && &r == it->parent) continue;
      if (r.srb->PathId == it->srb->PathId && r.srb->TargetId == it->srb->TargetId &&
          r.srb->Lun == it->srb->Lun)
        busy = true;
    }
    if (busy) continue;
    it->state = ReqState::kStarted;
    ULONG timeout = it->srb->TimeOutValue ? it->srb->TimeOutValue : kDefaultTimeoutS;
    it->deadline = clock_.now() + static_cast<sim::Nanos>(timeout) * sim::kSecond;
    next_request_ = false;
    call_start_io(it->srb);
    return true;
  }
  return false;
}

void PortDriver::request_completed(PSCSI_REQUEST_BLOCK srb, UCHAR status_override,
                                   bool from_complete_request) {
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.srb == srb; });
  if (it == requests_.end() || it->state == ReqState::kQueued) {
    breach("RequestComplete for a request that is not active");
    return;
  }
  if (it->state == ReqState::kSensing) {
    breach("RequestComplete for a request already completed");
    return;
  }
  if (miniport_) miniport_->released(srb);
  if (from_complete_request) srb->SrbStatus = status_override;
  if (srb->SrbStatus == SRB_STATUS_PENDING) {
    breach("RequestComplete with SrbStatus still pending");
    srb->SrbStatus = SRB_STATUS_ERROR;
  }

  if (it->is_sense) {
    Request* parent = it->parent;
    PSCSI_REQUEST_BLOCK p = parent->srb;
    UCHAR st = SRB_STATUS(srb->SrbStatus);
    if (st == SRB_STATUS_SUCCESS || st == SRB_STATUS_DATA_OVERRUN) {
      ULONG n = std::min<ULONG>(srb->DataTransferLength, p->SenseInfoBufferLength);
      std::memcpy(p->SenseInfoBuffer, parent->sense_data.data(), n);
      p->SenseInfoBufferLength = static_cast<UCHAR>(n);
      p->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
    auto parent_it = std::find_if(requests_.begin(), requests_.end(),
                                  [&](const Request& r) { return &r == parent; });
    requests_.erase(it);
    hand_back(parent_it);
    return;
  }

  // No automatic sense in the miniport: after a CHECK CONDITION the port
  // driver fetches the sense data itself, before any other request for the
  // unit, and hands the request back with it.
  if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_ERROR && srb->ScsiStatus == kCheckCondition &&
      !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && srb->SenseInfoBuffer &&
      srb->SenseInfoBufferLength > 0 && !from_complete_request) {
    it->state = ReqState::kSensing;
    it->sense_data.assign(srb->SenseInfoBufferLength, 0);
    it->sense_srb = std::make_unique<SCSI_REQUEST_BLOCK>();
    SCSI_REQUEST_BLOCK& s = *it->sense_srb;
    s.Length = sizeof(SCSI_REQUEST_BLOCK);
    s.Function = SRB_FUNCTION_EXECUTE_SCSI;
    s.PathId = srb->PathId;
    s.TargetId = srb->TargetId;
    s.Lun = srb->Lun;
    s.CdbLength = 6;
    s.Cdb[0] = kRequestSenseOpcode;
    s.Cdb[4] = srb->SenseInfoBufferLength;
    s.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_AUTOSENSE | SRB_FLAGS_DISABLE_DISCONNECT;
    s.DataTransferLength = srb->SenseInfoBufferLength;
    s.DataBuffer = it->sense_data.data();
    s.TimeOutValue = srb->TimeOutValue;
    Request sense;
    sense.srb = &s;
    sense.is_sense = true;
    sense.parent = &*it;
    requests_.push_front(std::move(sense));
    return;
  }
  hand_back(it);
}

void PortDriver::hand_back(std::list<Request>::iterator it) {
  PSCSI_REQUEST_BLOCK srb = it->srb;
  requests_.erase(it);
  handed_back_.push_back(srb);
  if (on_handed_back) on_handed_back(srb);
}

std::optional<sim::Nanos> PortDriver::next_deadline() const {
  std::optional<sim::Nanos> next;
  for (const auto& r : requests_)
    if (r.state == ReqState::kStarted && (!next || r.deadline < *next)) next = r.deadline;
  return next;
}

void PortDriver::expire_timeouts() {
  for (auto& r : requests_) {
    if (r.state != ReqState::kStarted || r.deadline > clock_.now()) continue;
    // As the real port driver does: reset the bus through the miniport; the
    // requests it completes with SRB_STATUS_BUS_RESET are handed back, and
    // the request that timed out gets the time-out status.
    PSCSI_REQUEST_BLOCK timed_out = r.srb;
    UCHAR path = timed_out->PathId;
    timed_out_ = timed_out;
    call_reset_bus(path);
    timed_out_ = nullptr;
    if (!is_done(timed_out)) {
      // The miniport did not complete it: the port driver does.
      auto it = std::find_if(requests_.begin(), requests_.end(),
                             [&](const Request& q) { return q.srb == timed_out; });
      if (it->state == ReqState::kStarted) {
        if (miniport_) miniport_->released(timed_out);
        timed_out->SrbStatus = SRB_STATUS_TIMEOUT;
        hand_back(it);
      }
    }
    next_request_ = true;
    return;  // the list changed; the caller looks again
  }
}

bool PortDriver::run_until(const std::function<bool()>& done) {
  sim::Nanos stuck_at = ~sim::Nanos{0};
  while (!done()) {
    bool progress = false;
    // A line that stays asserted without the driver clearing it is not
    // delivered again until virtual time moves on.
    if (clock_.now() != stuck_at) {
      int calls = deliver_interrupts();
      if (calls > 0) {
        progress = true;
        if (interrupt_line_ && interrupt_line_()) stuck_at = clock_.now();
      }
    }
    if (timer_due_ && *timer_due_ <= clock_.now()) {
      call_timer();
      progress = true;
    }
    std::size_t before = handed_back_.size();
    expire_timeouts();
    if (handed_back_.size() != before) progress = true;
    if (start_next()) progress = true;
    if (progress) continue;

    // Idle: run forward to the next event, timer or time-out.
    std::optional<sim::Nanos> next = clock_.next_event_time();
    auto earliest = [&](std::optional<sim::Nanos> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    earliest(timer_due_);
    earliest(next_deadline());
    if (!next) break;  // nothing can change any more
    clock_.advance_to(std::max(*next, clock_.now()));
  }
  return done();
}

bool PortDriver::run_until_idle() {
  return run_until([&] { return requests_.empty(); });
}

CommandResult PortDriver::execute(UCHAR target, UCHAR lun, const std::vector<std::uint8_t>& cdb,
                                  void* buffer, ULONG length, Direction direction,
                                  ULONG timeout_s, UCHAR path) {
  CommandResult result;
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    SCSI_REQUEST_BLOCK srb{};
    std::uint8_t sense[kSenseLength] = {};
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = path;
    srb.TargetId = target;
    srb.Lun = lun;
    srb.CdbLength = static_cast<UCHAR>(std::min<std::size_t>(cdb.size(), sizeof(srb.Cdb)));
    std::memcpy(srb.Cdb, cdb.data(), srb.CdbLength);
    srb.SrbFlags = direction == Direction::kIn    ? SRB_FLAGS_DATA_IN
                   : direction == Direction::kOut ? SRB_FLAGS_DATA_OUT
                                                  : SRB_FLAGS_NO_DATA_TRANSFER;
    srb.DataTransferLength = length;
    srb.DataBuffer = buffer;
    srb.TimeOutValue = timeout_s;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = kSenseLength;

    submit(&srb);
    if (!run_until([&] { return is_done(&srb); })) {
      breach("a request was never completed and nothing is left to run");
      requests_.remove_if([&](const Request& r) { return r.srb == &srb || (r.is_sense && r.parent && r.parent->srb == &srb); });
    }
    result.attempts = attempt + 1;
    result.srb_status = SRB_STATUS(srb.SrbStatus);
    result.autosense_valid = (srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0;
    result.scsi_status = srb.ScsiStatus;
    result.sense.clear();
    if (result.autosense_valid) result.sense.assign(sense, sense + srb.SenseInfoBufferLength);
    result.bytes = srb.DataTransferLength;

    bool unit_attention =
        result.autosense_valid && result.sense.size() > 2 && (result.sense[2] & 0x0F) == kUnitAttention;
    bool busy = result.srb_status == SRB_STATUS_BUSY || result.scsi_status == kBusyStatus;
    if (!unit_attention && !busy) break;
  }
  return result;
}

UCHAR PortDriver::reset_bus_request(UCHAR path) {
  SCSI_REQUEST_BLOCK srb{};
  srb.Length = sizeof(srb);
  srb.Function = SRB_FUNCTION_RESET_BUS;
  srb.PathId = path;
  srb.TimeOutValue = kDefaultTimeoutS;
  submit(&srb);
  run_until([&] { return is_done(&srb); });
  return srb.SrbStatus;
}

}  // namespace host
