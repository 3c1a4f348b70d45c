#include "chip.h"

#include <cstdio>

#include "burst.h"

namespace sim {

namespace chip {

std::string register_name(std::uint16_t offset) {
  switch (offset) {
    case kData: return "SCSI_DATA";
    case kBus: return "SCSI_BUS";
    case kCtrl: return "SCSI_CTRL";
    case kSync: return "SCSI_SYNC";
    case kMode: return "SCSI_MODE";
    case kReg5: return "SCSI_REG5";
    case kScratch: return "SCSI_SCRATCH";
    case kIdBus: return "SCSI_IDBUS";
    case kReg9: return "SCSI_REG9";
    case kWide: return "SCSI_WIDE";
    case kFifo: return "SCSI_FIFO";
    case kFifoCount: return "SCSI_FIFO_COUNT";
    default: return "port " + std::to_string(offset);
  }
}

}  // namespace chip

namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

std::string access_text(std::uint16_t offset, unsigned width, bool write) {
  return std::to_string(8 * width) + (write ? "-bit write of " : "-bit read of ") + chip::register_name(offset);
}

constexpr std::uint16_t kWatched = kBSY | kSEL | kRST | kREQ | kMSG | kCD | kIO;

bool valid_bus_value(std::uint8_t v) {
  switch (v) {
    case 0x00: case 0x80: case 0x81: case 0x84: case 0x86: case 0x88: case 0x8A: case 0x8E: return true;
    default: return false;
  }
}

}  // namespace

using namespace chip;
using namespace chip_timing;

ProtocolChip::ProtocolChip(Clock& clock, ScsiBus& bus, std::string name)
    : clock_(clock), bus_(bus), name_(std::move(name)) {
  handle_ = bus_.attach(this, name_, kWatched);
  last_seen_ = bus_.lines();
}

// The bus keeps no way to detach; the owner destroys the chip with the bus.
ProtocolChip::~ProtocolChip() {
  if (fast_) bus_.set_burst_engine(nullptr);
}

void ProtocolChip::breach(std::string text) {
  breaches_.push_back(ModelBreach{clock_.now(), std::move(text)});
}

std::string ProtocolChip::breach_report() const {
  std::string out;
  for (const auto& b : breaches_) out += "  at " + std::to_string(b.time) + " ns: " + b.text + "\n";
  return out;
}

// ---------------------------------------------------------------- the card

void ProtocolChip::power_on_state() {
  bus_ctrl_ = ctrl_ = sync_ = mode_ = scratch_ = idbus_ = 0;
  wide_open_ = wide_framed_ = rst_seen_ = expect_mode_write_ = false;
  fifo_output_ = false;
  ++arb_epoch_;
  arb_ = Arb::kIdle;
  arb_won_ = arb_drive_ = false;
  has_pending_write_ = false;
  fifo_head_ = fifo_count_ = 0;
  reset_handshake();
  update_drive();
}

void ProtocolChip::remove_card() {
  if (!present_) return;
  if (burst_) burst_->interrupt();
  present_ = false;
  power_on_state();  // drives nothing: present_ is false
  if (presence_observer_) presence_observer_(false);
}

void ProtocolChip::remove_card_at(Nanos t) {
  // A pull needs the bus as it really is when it comes: no burst runs
  // while one is due.
  ++pulls_due_;
  if (burst_) burst_->interrupt();
  clock_.schedule(t, [this] {
    --pulls_due_;
    remove_card();
  });
}

void ProtocolChip::set_fast_data_path(bool on) {
  if (on == (fast_ != nullptr)) return;
  if (on) {
    fast_ = std::make_unique<BurstEngine>(*this, bus_);
    bus_.set_burst_engine(fast_.get());
  } else {
    if (burst_) burst_->interrupt();
    bus_.set_burst_engine(nullptr);
    fast_.reset();
  }
}

std::uint64_t ProtocolChip::bursts() const { return fast_ ? fast_->bursts() : 0; }

void ProtocolChip::catch_up() const {
  if (burst_) burst_->catch_up();
}

std::uint16_t ProtocolChip::live_lines() const { return burst_ ? burst_->live_lines() : bus_.lines(); }

void ProtocolChip::insert_card() {
  if (present_) return;
  present_ = true;
  last_seen_ = bus_.lines();
  free_since_ = clock_.now();
  power_on_state();
  if (presence_observer_) presence_observer_(true);
}

bool ProtocolChip::irq_asserted() const {
  // Asked between the driver's calls: a burst then moves event by event, so
  // that the line changes when it would at signal level.
  if (burst_) burst_->watch_interrupt();
  return present_ && ctrl_ != kCtrlOff && (events() & kEventMask) != 0;
}

// ---------------------------------------------------------------- lines

void ProtocolChip::update_drive() {
  const Drive d = compute_drive();
  if (!(d == driving_)) {
    driving_ = d;
    bus_.drive(handle_, d);
  }
}

Drive ProtocolChip::compute_drive() const {
  Drive d;
  if (present_) {
    if (bus_ctrl_ & kBusDrive) {
      if (bus_ctrl_ & kBusRst) d.lines |= kRST;
      if (bus_ctrl_ & kBusSel) d.lines |= kSEL;
      if (bus_ctrl_ & kBusBsy) d.lines |= kBSY;
      if (bus_ctrl_ & kBusAtn) d.lines |= kATN;
    }
    if (arb_drive_) d.lines |= kBSY;
    if (ack_) d.lines |= kACK;
    // The ID byte is on the data lines while arbitrating and while the
    // chip drives SEL (selection); otherwise an output byte may be.
    if (arb_drive_ || (d.lines & kSEL)) {
      d.data = idbus_;
    } else if (out_valid_) {
      d.data = out_byte_;
    }
  }
  return d;
}

std::uint8_t ProtocolChip::status_byte() const {
  const std::uint16_t l = live_lines();
  std::uint8_t s = 0;
  if (l & kBSY) s |= kStatBsy;
  if (l & kMSG) s |= kStatMsg;
  if (l & kIO) s |= kStatIo;
  if (l & kCD) s |= kStatCd;
  if (l & kREQ) s |= kStatReq;
  if (l & kSEL) s |= kStatSel;
  return s;
}

std::uint8_t ProtocolChip::events() const {
  std::uint8_t ev = 0;
  if (rst_seen_) ev |= kEventBusReset;
  const std::uint16_t l = bus_.lines();
  // Reselection: SEL and I/O with BSY released (SCSI-2 reselection phase).
  if (mode_ == kModeIdle && (l & kSEL) && (l & kIO) && !(l & kBSY)) ev |= kEventReselect;
  if ((ctrl_ & kCtrlConnected) && owed_ > 0 && hs_ == Hs::kIdle && (l & kBSY)) {
    if (!fifo_on()) {
      ev |= kEventRequest;
    } else if (!fifo_serves(phase_of(l))) {
      ev |= kEventMismatch;
    } else if (mode_ == kModeDataOut && fifo_count_ == 0) {
      // DATA OUT with nothing in the FIFO to answer the REQ with: the chip
      // asks the driver for data.
      ev |= kEventRequest;
    }
  }
  return ev;
}

// ---------------------------------------------------------------- ports

std::uint32_t ProtocolChip::io_read(std::uint16_t offset, unsigned width) {
  if (!open()) return 0xFFFFFFFFu;
  if (burst_) [[unlikely]] return read_port_in_burst(offset, width);
  return read_port(offset, width);
}

void ProtocolChip::io_write(std::uint16_t offset, unsigned width, std::uint32_t value) {
  if (!open()) return;
  if (burst_) [[unlikely]] {
    write_port_in_burst(offset, width, value);
    return;
  }
  write_port(offset, width, value);
}

std::uint32_t ProtocolChip::read_port_in_burst(std::uint16_t offset, unsigned width) {
  burst_->before_access(offset, false, 0);
  const std::uint32_t v = read_port(offset, width);
  if (burst_) burst_->after_access();
  return v;
}

void ProtocolChip::write_port_in_burst(std::uint16_t offset, unsigned width, std::uint32_t value) {
  burst_->before_access(offset, true, value);
  write_port(offset, width, value);
  if (burst_) burst_->after_access();
}

void ProtocolChip::service_in_burst() { burst_->service(); }

std::uint32_t ProtocolChip::read_port(std::uint16_t offset, unsigned width) {
  if (expect_mode_write_) {
    expect_mode_write_ = false;
    breach("SCSI_MODE 0x01 not followed at once by a SCSI_MODE write (read of " + register_name(offset) + ")");
  }
  if (wide_framed_ && !(offset == kFifo && width == 4)) check_wide_frame(offset, width, false);
  if (offset == kFifo) {
    if (width == 1 || width == 2 || width == 4) return read_fifo(width);
  } else if (offset == kFifoCount) {
    if (width == 2) return static_cast<std::uint32_t>(fifo_count_);
  } else if (width == 1) {
    switch (offset) {
      case kData: return read_data();
      case kBus: return status_byte();
      case kCtrl: {
        std::uint8_t v = arb_won_ ? kCtrlArbWon : 0;
        if (events() & kEventMask) v |= kCtrlIrq;
        return v;
      }
      case kMode: return events();
      case kScratch: return scratch_;
      case kIdBus: return read_idbus();
      case kReg9: return kReg9Value;
      case kWide: return wide_open_ ? kWideGranted : 0;
      case kSync:
      case kReg5:
        breach("read of write-only register " + register_name(offset));
        return 0xFF;
      default:
        breach("read of " + register_name(offset) + ", which is never addressed on its own");
        return 0xFF;
    }
  }
  breach(std::to_string(8 * width) + "-bit read of " + register_name(offset));
  return 0xFFFFFFFFu;
}

void ProtocolChip::write_port(std::uint16_t offset, unsigned width, std::uint32_t value) {
  if (expect_mode_write_) {
    expect_mode_write_ = false;
    if (offset != kMode || width != 1)
      breach("SCSI_MODE 0x01 not followed at once by a SCSI_MODE write (write of " + register_name(offset) + ")");
  }
  if (wide_framed_ && !(offset == kFifo && width == 4)) check_wide_frame(offset, width, true);
  if (offset == kFifo && (width == 1 || width == 2 || width == 4)) {
    write_fifo(width, value);
    return;
  }
  if (width != 1) {
    breach(std::to_string(8 * width) + "-bit write of " + register_name(offset));
    return;
  }
  const auto v = static_cast<std::uint8_t>(value);
  switch (offset) {
    case kData: write_data(v); return;
    case kBus: write_bus(v); return;
    case kCtrl:
      if (v != kCtrlOff && v != kCtrlIdle && v != kCtrlConnected && v != kCtrlFifo) {
        breach("SCSI_CTRL written " + hex(v));
        return;
      }
      ctrl_ = v;
      try_service();
      return;
    case kSync:
      if (v != 0 && v < 0x80) {
        breach("SCSI_SYNC written " + hex(v));
        return;
      }
      sync_ = v;
      return;
    case kMode: write_mode(v); return;
    case kReg5:
      if (v != 0) breach("SCSI_REG5 written " + hex(v));
      return;
    case kScratch: scratch_ = v; return;
    case kIdBus:
      idbus_ = v;
      update_drive();
      return;
    case kWide:
      if (v == kWideRequest) {
        if (wide_framed_) breach("SCSI_WIDE 0x80 while the 32-bit gate is already open");
        wide_framed_ = true;
        ++wide_requests_;
        const bool refused = wide_refuse_every_ != 0 && wide_requests_ % wide_refuse_every_ == 0;
        wide_open_ = grant_wide_ && !refused;
      } else if (v == 0) {
        wide_framed_ = false;
        wide_open_ = false;
      } else {
        breach("SCSI_WIDE written " + hex(v));
      }
      return;
    default:
      breach("write of " + hex(v) + " to " + register_name(offset) +
             (offset == kReg9 || offset == kFifoCount ? ", which is read-only" : ", which is never addressed on its own"));
      return;
  }
}

// Between SCSI_WIDE 0x80 and 0x00 the gate frames one 32-bit pass: only
// SCSI_WIDE reads, 32-bit FIFO accesses and the closing write belong.
void ProtocolChip::check_wide_frame(std::uint16_t offset, unsigned width, bool write) {
  // (A 32-bit SCSI_FIFO access, the gate's purpose, is not called here.)
  if (offset == kWide && width == 1 && !write) return;
  if (offset == kWide && width == 1 && write) {
    // Only 0x00 closes it; a second request is reported at the write.
    return;
  }
  breach("32-bit gate left open: " + access_text(offset, width, write) + " before SCSI_WIDE 0x00");
  // Reported once per pass.
  wide_framed_ = false;
}

void ProtocolChip::write_bus(std::uint8_t v) {
  if (!valid_bus_value(v)) breach("SCSI_BUS written " + hex(v));
  bus_ctrl_ = v;
  update_drive();
}

void ProtocolChip::write_mode(std::uint8_t v) {
  switch (v) {
    case kModeClear:
      clear_chip();
      expect_mode_write_ = true;
      return;
    case kModeAckReset:
      rst_seen_ = false;
      return;
    case kModeArbitrate:
      if (idbus_ == 0) breach("arbitration started with no ID in SCSI_IDBUS");
      end_arbitration();
      mode_ = v;
      arb_won_ = false;
      arb_ = Arb::kWaitFree;
      arbitration_try();
      return;
    case kModeManual:
    case kModeOutput:
    case kModeIdle:
    case kModeDataIn:
    case kModeDataOut:
      end_arbitration();
      mode_ = v;
      try_service();
      return;
    default:
      breach("SCSI_MODE written " + hex(v));
      return;
  }
}

// ---------------------------------------------------------------- SCSI_DATA

void ProtocolChip::write_data(std::uint8_t v) {
  if (!(mode_ & kModeOutput)) {
    breach("SCSI_DATA written in SCSI_MODE " + hex(mode_) + ", which has no output");
    return;
  }
  if (has_pending_write_ || hs_ != Hs::kIdle) {
    breach("SCSI_DATA written before the previous byte was handshaken");
    return;
  }
  const std::uint16_t l = bus_.lines();
  if ((l & kIO) && (l & kREQ)) {
    breach("SCSI_DATA written while the target is sending (I/O asserted)");
    return;
  }
  has_pending_write_ = true;
  pending_write_ = v;
  try_service();
}

bool ProtocolChip::req_waiting() const {
  return hs_ == Hs::kIdle && owed_ > 0 && (bus_.lines() & kBSY);
}

std::uint8_t ProtocolChip::read_data() {
  if (mode_ != kModeManual && mode_ != kModeDataIn)
    breach("SCSI_DATA read in SCSI_MODE " + hex(mode_) + ", which has no input");
  const std::uint16_t l = bus_.lines();
  const Phase p = phase_of(l);
  if (req_waiting() && (l & kIO) && !fifo_serves(p)) {
    if (p == Phase::kMessageIn && idbus_seen_serial_ != req_serial_ - owed_ + 1)
      breach("MESSAGE IN byte acknowledged without being read from SCSI_IDBUS");
    idbus_seen_serial_ = 0;
    const std::uint8_t b = latch_count_ ? latch_pop() : bus_.data();
    answer_req();
    hs_sync_ = false;
    raise_ack();
    return b;
  }
  // No REQ awaiting an answer: the data lines, and no handshake.
  if ((l & kBSY) && !(l & kIO) && (l & kREQ))
    breach("SCSI_DATA read while the target asks for a byte in " + std::string(phase_name(p)));
  else if (bus_ctrl_ & kBusDrive)
    breach("SCSI_DATA read with no REQ to answer while the chip holds the bus");
  return bus_.data();
}

// The data lines. In a connection they hold a message byte only in MESSAGE
// IN with REQ waiting, and reach the register in manual mode only.
std::uint8_t ProtocolChip::read_idbus() {
  const std::uint16_t l = bus_.lines();
  if ((l & kSEL) || !(l & kBSY)) return bus_.data();
  const Phase p = phase_of(l);
  if (p != Phase::kMessageIn || !req_waiting()) {
    breach("SCSI_IDBUS read in " + std::string(phase_name(p)) + " with no message byte waiting");
  } else if (mode_ != kModeManual) {
    breach("SCSI_IDBUS read in SCSI_MODE " + hex(mode_) + ": a message byte is read in manual mode");
  } else {
    const std::uint64_t serial = req_serial_ - owed_ + 1;
    if (idbus_seen_serial_ == serial) breach("MESSAGE IN byte read again without an acknowledge");
    idbus_seen_serial_ = serial;
  }
  return bus_.data();
}

// ---------------------------------------------------------------- FIFO

void ProtocolChip::write_fifo(unsigned width, std::uint32_t v) {
  if (width == 4 && !wide_open_) {
    breach("32-bit SCSI_FIFO write without the SCSI_WIDE grant");
    return;
  }
  if (fifo_count_ + width > kFifoSize) {
    breach("SCSI_FIFO write of " + std::to_string(width) + " bytes would overflow (" +
           std::to_string(fifo_count_) + " held)");
    return;
  }
  if (fifo_count_ > 0 && !fifo_output_) {
    breach("SCSI_FIFO written while it holds " + std::to_string(fifo_count_) + " bytes from the target");
    return;
  }
  fifo_output_ = true;
  // The lowest byte goes first; width is 1, 2 or 4.
  const std::size_t tail = fifo_head_ + fifo_count_;
  fifo_[tail % kFifoSize] = static_cast<std::uint8_t>(v);
  if (width > 1) fifo_[(tail + 1) % kFifoSize] = static_cast<std::uint8_t>(v >> 8);
  if (width > 2) {
    fifo_[(tail + 2) % kFifoSize] = static_cast<std::uint8_t>(v >> 16);
    fifo_[(tail + 3) % kFifoSize] = static_cast<std::uint8_t>(v >> 24);
  }
  fifo_count_ += width;
  try_service();
}

std::uint32_t ProtocolChip::read_fifo(unsigned width) {
  if (width == 4 && !wide_open_) {
    breach("32-bit SCSI_FIFO read without the SCSI_WIDE grant");
    return 0xFFFFFFFFu;
  }
  if (fifo_count_ < width) {
    breach("SCSI_FIFO read of " + std::to_string(width) + " bytes with " + std::to_string(fifo_count_) + " held");
    return 0xFFFFFFFFu;
  }
  if (fifo_output_) {
    breach("SCSI_FIFO read of bytes written for the target");
    return 0xFFFFFFFFu;
  }
  // The oldest byte is the lowest; width is 1, 2 or 4.
  const std::size_t h = fifo_head_;
  std::uint32_t v = fifo_[h];
  if (width > 1) v |= std::uint32_t(fifo_[(h + 1) % kFifoSize]) << 8;
  if (width > 2) v |= std::uint32_t(fifo_[(h + 2) % kFifoSize]) << 16 | std::uint32_t(fifo_[(h + 3) % kFifoSize]) << 24;
  fifo_head_ = (h + width) % kFifoSize;
  fifo_count_ -= width;
  try_service();
  return v;
}

// ---------------------------------------------------------------- handshake

void ProtocolChip::input_joins_output() {
  breach("bytes from the target would join bytes written for the target in the FIFO");
}

void ProtocolChip::latch_overflow() {
  breach("more than " + std::to_string(latch_.size()) + " input bytes requested without acknowledge");
}

void ProtocolChip::forget_reqs() {
  owed_ = 0;
  req_head_ = 0;
  answered_any_ = false;
  idbus_seen_serial_ = 0;
}

void ProtocolChip::reset_handshake() {
  ++hs_epoch_;
  hs_ = Hs::kIdle;
  forget_reqs();
  latch_head_ = latch_count_ = 0;
  ack_ = out_valid_ = false;
  has_pending_write_ = false;
  earliest_ack_ = 0;
  update_drive();
}

// Starts the answer to the oldest REQ not yet answered, when the FIFO or a
// SCSI_DATA write can give it.
void ProtocolChip::service() {
  const std::uint16_t l = bus_.lines();
  if (!(l & kBSY)) return;
  const Phase p = phase_of(l);
  const bool in = l & kIO;
  const Nanos now = clock_.now();
  Nanos at;
  if (fifo_serves(p)) {
    if (in) {
      if (fifo_count_ >= kFifoSize || latch_count_ == 0 || !fifo_takes_input()) return;
      fifo_[(fifo_head_ + fifo_count_) % kFifoSize] = latch_pop();
      ++fifo_count_;
      at = now + kSequencerDelay;
    } else {
      if (fifo_count_ == 0) return;
      out_byte_ = fifo_[fifo_head_];
      fifo_head_ = (fifo_head_ + 1) % kFifoSize;
      --fifo_count_;
      out_valid_ = true;
      at = now + kAckSetup;
    }
    hs_sync_ = sync_for(p);
    hs_period_ = sync_period_ns(sync_);
  } else if (!in && has_pending_write_ && !fifo_on()) {
    out_byte_ = pending_write_;
    out_valid_ = true;
    has_pending_write_ = false;
    at = now + kAckSetup;
    hs_sync_ = false;
  } else {
    return;
  }
  // Synchronous: ACK edges at least one period apart.
  if (hs_sync_ && at < earliest_ack_) at = earliest_ack_;
  at = answer_owed(at, (l & kREQ) != 0);
  hs_ = Hs::kSetup;
  update_drive();
  schedule_raise(at);
}

void ProtocolChip::schedule_raise(Nanos at) {
  const std::uint64_t epoch = hs_epoch_;
  clock_.schedule(at, [this, epoch] {
    if (epoch == hs_epoch_ && hs_ == Hs::kSetup) raise_ack();
  });
}

void ProtocolChip::raise_ack() {
  ack_ = true;
  hs_ = Hs::kAck;
  last_ack_up_ = clock_.now();
  update_drive();  // the target may drop REQ inside this call
  if (hs_ != Hs::kAck) return;
  if (hs_sync_) {
    // A synchronous ACK is a pulse of half the period.
    schedule_release(clock_.now() + hs_period_ / 2);
  } else if (!(bus_.lines() & kREQ)) {
    schedule_release(clock_.now() + kSequencerDelay);
  }
  // Otherwise (asynchronous) ACK stays until the target releases REQ.
}

void ProtocolChip::schedule_release(Nanos at) {
  hs_ = Hs::kRelease;
  const std::uint64_t epoch = hs_epoch_;
  clock_.schedule(at, [this, epoch] {
    if (epoch == hs_epoch_ && hs_ == Hs::kRelease) release_ack();
  });
}

void ProtocolChip::release_ack() {
  earliest_ack_ = hs_sync_ ? last_ack_up_ + hs_period_ : 0;
  ack_ = false;
  out_valid_ = false;
  hs_ = Hs::kIdle;
  update_drive();  // the target may raise the next REQ inside this call
  try_service();
}

// ---------------------------------------------------------------- the bus

void ProtocolChip::on_bus_change(ScsiBus& bus, Drive) {
  if (!present_) return;
  // Edges are taken against what this chip saw last, so a nested or
  // deferred notification never counts one edge twice.
  const std::uint16_t now_lines = bus.lines();
  const std::uint16_t was = last_seen_;
  last_seen_ = now_lines;
  const std::uint16_t rose = now_lines & ~was;
  const std::uint16_t fell = was & ~now_lines;

  if (rose & kRST) {
    if (driving_.lines & kRST) {
      // Our own reset pulse: every target lets go; so does the handshake.
      end_arbitration();
      reset_handshake();
    } else {
      bus_reset_seen();
    }
    return;
  }
  if ((fell & (kBSY | kSEL)) && !(now_lines & (kBSY | kSEL))) {
    // Bus free: whatever handshake was going on is over.
    free_since_ = clock_.now();
    reset_handshake();
    if (arb_ == Arb::kWaitFree) arbitration_try();
    return;
  }
  if ((now_lines ^ was) & kPhaseLines) {
    // A new phase: REQs of the old one are gone (the target changes phase
    // only with REQ released).
    forget_reqs();
    latch_head_ = latch_count_ = 0;
  }
  if (rose & kREQ) {
    if (now_lines & kBSY) {
      owe_req(clock_.now());
      if (now_lines & kIO) latch_push(bus.data());
      try_service();
    }
  }
  if (fell & kREQ) {
    // A REQ edge stays owed until answered, even when REQ falls first (a
    // synchronous target's pulse while SCSI_SYNC says asynchronous): the
    // chip then answers it with an ACK pulse.
    if (hs_ == Hs::kAck && !hs_sync_) schedule_release(clock_.now() + kSequencerDelay);
  }
}

void ProtocolChip::bus_reset_seen() {
  // SCSI-2: on RST every device releases all bus signals.
  rst_seen_ = true;
  bus_ctrl_ = 0;
  end_arbitration();
  arb_won_ = false;
  fifo_head_ = fifo_count_ = 0;
  reset_handshake();
}

void ProtocolChip::clear_chip() {
  end_arbitration();
  arb_won_ = false;
  has_pending_write_ = false;
  fifo_head_ = fifo_count_ = 0;
}

// ---------------------------------------------------------------- arbitration

void ProtocolChip::end_arbitration() {
  if (arb_ != Arb::kIdle) {
    arb_ = Arb::kIdle;
    ++arb_epoch_;
  }
  if (arb_drive_) {
    arb_drive_ = false;
    update_drive();
  }
}

void ProtocolChip::arbitration_try() {
  if (arb_ != Arb::kWaitFree) return;
  if (bus_.lines() & (kBSY | kSEL)) return;  // on_bus_change retries at bus free
  const Nanos now = clock_.now();
  // SCSI-2: arbitrate only after the bus free delay (800 ns) of bus free.
  const Nanos ready = free_since_ + timing::kBusFreeDelay;
  const std::uint64_t epoch = arb_epoch_;
  if (now < ready) {
    clock_.schedule(ready, [this, epoch] {
      if (epoch == arb_epoch_) arbitration_try();
    });
    return;
  }
  arb_ = Arb::kArbitrating;
  arb_drive_ = true;
  update_drive();
  // The outcome is known after the arbitration delay (2.4 us).
  clock_.schedule(now + timing::kArbitrationDelay, [this, epoch] {
    if (epoch == arb_epoch_) arbitration_decide();
  });
}

void ProtocolChip::arbitration_decide() {
  if (arb_ != Arb::kArbitrating) return;
  unsigned top = 0;
  for (unsigned b = 0; b < 8; ++b)
    if (idbus_ & (1u << b)) top = b;
  const std::uint8_t higher = static_cast<std::uint8_t>(bus_.data() & (0xFFu << (top + 1)));
  const bool sel_by_other = (bus_.lines() & kSEL) && !(driving_.lines & kSEL);
  if (higher || sel_by_other) {
    arb_ = Arb::kLost;
    arb_drive_ = false;
    update_drive();
  } else {
    arb_ = Arb::kWon;
    arb_won_ = true;
  }
}

}  // namespace sim
