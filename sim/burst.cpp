#include "burst.h"

#include <algorithm>
#include <string>

#include "bus_monitor.h"

namespace sim {

using chip_timing::kAckSetup;
using chip_timing::kSequencerDelay;

BurstEngine::BurstEngine(ProtocolChip& chip, ScsiBus& bus) : chip_(chip), bus_(bus), clock_(bus.clock()) {}

BurstEngine::~BurstEngine() {
  if (wake_) clock_.cancel(wake_);
}

bool BurstEngine::begin(Target& target, Phase p) {
  if (target_ || (p != Phase::kDataIn && p != Phase::kDataOut)) return false;
  ProtocolChip& c = chip_;
  const Target::Xfer& x = target.x_;
  if (!target.plain_transfer(p)) return false;
  if (!c.present_ || c.pulls_due_ > 0) return false;
  if (!bus_.only_monitor_observes() || !bus_.others_drive_nothing(c.handle_, target.handle_)) return false;
  const std::uint16_t l = bus_.lines();
  if (!(l & kBSY) || (l & (kSEL | kRST | kREQ | kACK)) || phase_of(l) != p) return false;
  if (c.hs_ != Hs::kIdle || c.owed_ != 0 || c.latch_count_ != 0 || c.ack_ || c.out_valid_ || c.has_pending_write_ ||
      c.arb_ != ProtocolChip::Arb::kIdle || c.arb_drive_ || (c.driving_.lines & (kSEL | kRST)) || c.driving_.data != 0)
    return false;
  // A synchronous chip pulses ACK whatever REQ does: against an asynchronous
  // target the interlock breaks, and the monitor must see it.
  if (c.sync_ != 0 && !x.sync) return false;
  BusMonitor* m = bus_.monitor();
  if (m && !m->allows_burst(target.id_, x.sync, x.offset)) return false;

  ++bursts_;
  target_ = &target;
  phase_ = p;
  input_ = x.input;
  sync_ = x.sync;
  byte_latency_ = target.settings_.byte_latency;
  data_setup_ = target.data_setup_delay();
  monitor_ = m;
  record_bytes_ = m && m->records_bytes();
  check_pulses_ = m && m->checks_pulses();
  now_ = clock_.now();
  reqs_ = acks_ = 0;
  stepping_ = false;
  c.burst_ = this;
  bus_.set_active_burst(this);
  read_chip_settings();
  // The first steps of Target::start_xfer.
  if (x.sync) {
    if (input_) target.out_.data = x.tx[0];
    set_target(Step::kPulse, now_ + data_setup_);
  } else if (input_) {
    next_byte<true>();
  } else {
    next_byte<false>();
  }
  rearm();
  return true;
}

// ---------------------------------------------------------------- running

BurstEngine::Slot* BurstEngine::earliest() {
  const bool chip_first = chip_step_.at < target_step_.at ||
                          (chip_step_.at == target_step_.at && chip_step_.seq < target_step_.seq);
  return chip_first ? &chip_step_ : &target_step_;
}

void BurstEngine::run_to(Nanos t) {
  if (!target_) return;
  if (input_) {
    if (sync_) run_steps<true, true>(t);
    else run_steps<true, false>(t);
  } else {
    if (sync_) run_steps<false, true>(t);
    else run_steps<false, false>(t);
  }
}

template <bool In, bool Sync>
void BurstEngine::run_steps(Nanos t) {
  while (target_) {
    Slot* s = earliest();
    if (s->at > t) break;
    now_ = s->at;
    const Step step = s->step;
    s->at = kNever;
    s->step = Step::kNone;
    dispatch<In, Sync>(step);
  }
  if (target_) now_ = t;
}

template <bool In, bool Sync>
void BurstEngine::dispatch(Step s) {
  switch (s) {
    case Step::kNone: return;
    case Step::kChipRaise: chip_raise<In, Sync>(); return;
    case Step::kChipRelease: chip_release<In, Sync>(); return;
    case Step::kReqOn:
      target_->x_.wait = Wait::kAckTrue;
      set_req<In>(true);
      return;
    case Step::kReqOff:
      target_->x_.wait = Wait::kAckFalse;
      set_req<In>(false);
      return;
    case Step::kNext: next_byte<In>(); return;
    case Step::kPulse: sync_pulse<In>(); return;
    case Step::kSyncReqOff: sync_req_off<In>(); return;
  }
}

void BurstEngine::set_chip(Step s, Nanos at) {
  if (chip_step_.step != Step::kNone) internal_error("the chip has two steps pending");
  chip_step_ = Slot{at, seq_++, s};
  rearm_due_ = true;
}

void BurstEngine::set_target(Step s, Nanos at) {
  if (target_step_.step != Step::kNone) internal_error("the target has two steps pending");
  target_step_ = Slot{at, seq_++, s};
  rearm_due_ = true;
}

bool BurstEngine::near_end() const {
  const Target::Xfer& x = target_->x_;
  if (sync_) return x.count - x.reqs <= 1;
  return byte_latency_ == 0 || x.count - x.acks <= 1;
}

// The transfer cannot end before this time. A synchronous target spaces
// its REQ pulses at least a period apart and ends only after its last one;
// an asynchronous one spends at least twice its byte latency on each byte
// (after ACK, before it releases REQ; after ACK is released, before the
// next byte) and ends a byte latency after the last.
Nanos BurstEngine::lower_bound() const {
  const Target::Xfer& x = target_->x_;
  if (sync_) return now_ + static_cast<Nanos>(x.count - x.reqs - 1) * x.period;
  return now_ + static_cast<Nanos>(x.count - x.acks - 1) * 2 * byte_latency_;
}

// One wake event on the clock, never later than the burst's next step that
// matters: the end of the transfer, or, while the interrupt line is watched,
// every step. Without a pending step the burst waits for the driver, whose
// next port access moves it on. While no step was scheduled since the last
// time, the wake then set is still early enough.
void BurstEngine::rearm() {
  if (!target_ || !rearm_due_) return;
  rearm_due_ = false;
  const Slot* s = earliest();
  if (s->step == Step::kNone) return;
  Nanos want = s->at;
  if (!stepping_ && !near_end()) want = std::max(want, lower_bound());
  if (wake_ && wake_at_ <= want) return;
  if (wake_) clock_.cancel(wake_);
  wake_at_ = want;
  wake_ = clock_.schedule(want, [this] {
    wake_ = 0;
    rearm_due_ = true;
    run_to(clock_.now());
    rearm();
  });
}

void BurstEngine::catch_up() {
  if (!target_) return;
  run_to(clock_.now());
  rearm();
}

void BurstEngine::read_chip_settings() {
  chip_stale_ = false;
  fifo_serves_ = chip_.fifo_serves(phase_);
  chip_sync_ = chip_.sync_for(phase_);
  chip_period_ = chip::sync_period_ns(chip_.sync_);
}

void BurstEngine::before_access(std::uint16_t offset, bool write, std::uint32_t value) {
  using namespace chip;
  stepping_ = false;  // the driver is at work: its accesses move the burst on
  run_to(clock_.now());
  if (!target_) return;
  // Only these registers change how the chip answers.
  chip_stale_ = write && (offset == kCtrl || offset == kSync || offset == kMode);
  bool fits;
  if (!write) {
    // SCSI_DATA handshakes a byte itself; SCSI_IDBUS shows the data lines.
    fits = offset != kData && offset != kIdBus;
  } else {
    switch (offset) {
      case kData:
      case kBus:
      case kIdBus: fits = false; break;
      case kMode: fits = (value & 0xFF) != kModeArbitrate; break;
      // A synchronous chip against an asynchronous target: see begin().
      case kSync: fits = (value & 0xFF) < 0x80 || target_->x_.sync; break;
      default: fits = true; break;
    }
  }
  if (!fits) end();
}

void BurstEngine::service() {
  if (now_ != clock_.now()) run_to(clock_.now());
  if (!target_) return;
  if (chip_stale_) read_chip_settings();
  if (input_) chip_try_service<true>();
  else chip_try_service<false>();
}

void BurstEngine::watch_interrupt() {
  if (!target_) return;
  run_to(clock_.now());
  if (!target_) return;
  stepping_ = true;
  rearm_due_ = true;
  rearm();
}

std::uint16_t BurstEngine::live_lines() {
  catch_up();
  if (!target_) return bus_.lines();
  std::uint16_t l = bus_.lines() & ~(kREQ | kACK);
  l |= target_->out_.lines & kREQ;
  if (chip_.ack_) l |= kACK;
  return l;
}

std::uint8_t BurstEngine::data() const {
  return static_cast<std::uint8_t>(target_->out_.data | (chip_.out_valid_ ? chip_.out_byte_ : 0));
}

template <bool In>
void BurstEngine::set_req(bool on) {
  Target& t = *target_;
  if (on) {
    t.out_.lines |= kREQ;
    req_rose<In>();
  } else {
    t.out_.lines &= static_cast<std::uint16_t>(~kREQ);
    req_fell();
  }
}

// ---------------------------------------------------------------- the chip's side
// ProtocolChip::on_bus_change, service, raise_ack and release_ack, for a
// data phase with BSY asserted throughout.

template <bool In>
void BurstEngine::req_rose() {
  ProtocolChip& c = chip_;
  ++reqs_;
  const std::uint8_t d = data();
  if (In && record_bytes_) monitor_->burst_byte(now_, phase_, d);
  c.owe_req(now_);
  if (check_pulses_) monitor_->burst_req(now_);
  if (In) c.latch_push(d);
  chip_try_service<In>();
}

void BurstEngine::req_fell() {
  ProtocolChip& c = chip_;
  if (c.hs_ == Hs::kAck && !c.hs_sync_) {
    c.hs_ = Hs::kRelease;
    set_chip(Step::kChipRelease, now_ + kSequencerDelay);
  }
}

template <bool In>
void BurstEngine::chip_try_service() {
  ProtocolChip& c = chip_;
  if (c.present_ && c.hs_ == Hs::kIdle && c.owed_ > 0) chip_service<In>();
}

template <bool In>
void BurstEngine::chip_service() {
  ProtocolChip& c = chip_;
  // The other way to answer, a SCSI_DATA write, ends a burst before it is
  // made.
  if (!fifo_serves_) return;
  Nanos at;
  if constexpr (In) {
    if (c.fifo_count_ >= chip::kFifoSize || c.latch_count_ == 0 || !c.fifo_takes_input()) return;
    c.fifo_[(c.fifo_head_ + c.fifo_count_) % chip::kFifoSize] = c.latch_pop();
    ++c.fifo_count_;
    at = now_ + kSequencerDelay;
  } else {
    if (c.fifo_count_ == 0) return;
    c.out_byte_ = c.fifo_[c.fifo_head_];
    c.fifo_head_ = (c.fifo_head_ + 1) % chip::kFifoSize;
    --c.fifo_count_;
    c.out_valid_ = true;
    at = now_ + kAckSetup;
  }
  c.hs_sync_ = chip_sync_;
  c.hs_period_ = chip_period_;
  if (c.hs_sync_ && at < c.earliest_ack_) at = c.earliest_ack_;
  at = c.answer_owed(at, (target_->out_.lines & kREQ) != 0);
  c.hs_ = Hs::kSetup;
  set_chip(Step::kChipRaise, at);
}

template <bool In, bool Sync>
void BurstEngine::chip_raise() {
  ProtocolChip& c = chip_;
  if (c.hs_ != Hs::kSetup) return;
  c.ack_ = true;
  c.hs_ = Hs::kAck;
  c.last_ack_up_ = now_;
  ++acks_;
  if (check_pulses_) monitor_->burst_ack(now_);
  if (!In && record_bytes_) monitor_->burst_byte(now_, phase_, data());
  target_ack<In, Sync>(true);
  if (c.hs_ != Hs::kAck) return;
  if (c.hs_sync_) {
    // A synchronous ACK is a pulse of half the period.
    c.hs_ = Hs::kRelease;
    set_chip(Step::kChipRelease, now_ + c.hs_period_ / 2);
  } else if (!(target_->out_.lines & kREQ)) {
    c.hs_ = Hs::kRelease;
    set_chip(Step::kChipRelease, now_ + kSequencerDelay);
  }
}

template <bool In, bool Sync>
void BurstEngine::chip_release() {
  ProtocolChip& c = chip_;
  if (c.hs_ != Hs::kRelease) return;
  c.earliest_ack_ = c.hs_sync_ ? c.last_ack_up_ + c.hs_period_ : 0;
  c.ack_ = false;
  c.out_valid_ = false;
  c.hs_ = Hs::kIdle;
  target_ack<In, Sync>(false);
  if (!target_) {
    // The transfer ended with this ACK; the chip goes on at signal level.
    c.try_service();
    return;
  }
  chip_try_service<In>();
}

// ---------------------------------------------------------------- the target's side
// Target::xfer_ack, xfer_next, xfer_sync_pulse, xfer_sync_req_off and
// xfer_check_done, without the faults that end a burst before it begins.

template <bool In, bool Sync>
void BurstEngine::target_ack(bool asserted) {
  Target::Xfer& x = target_->x_;
  if (!x.active) return;
  if constexpr (Sync) {
    if (!asserted) {
      check_done();
      return;
    }
    if (x.acks >= x.reqs) return;
    if (!In) x.rx->push_back(data());
    ++x.acks;
    if (x.offset_wait) {
      x.offset_wait = false;
      set_target(Step::kPulse, now_ + x.period / 2);
    }
  } else {
    if (asserted && x.wait == Wait::kAckTrue) {
      if (!In) x.rx->push_back(data());
      x.atn_at_ack = (bus_.lines() & kATN) != 0;
      set_target(Step::kReqOff, now_ + byte_latency_);
    } else if (!asserted && x.wait == Wait::kAckFalse) {
      x.wait = Wait::kNone;
      ++x.acks;
      set_target(Step::kNext, now_ + byte_latency_);
    }
  }
}

template <bool In>
void BurstEngine::next_byte() {
  Target& t = *target_;
  Target::Xfer& x = t.x_;
  if (x.acks >= x.count) {
    x.active = false;
    finish();
    return;
  }
  if constexpr (In) {
    // Data first, REQ a deskew plus cable skew later.
    t.out_.data = x.tx[x.acks];
    set_target(Step::kReqOn, now_ + data_setup_);
  } else {
    x.wait = Wait::kAckTrue;
    set_req<In>(true);
  }
}

template <bool In>
void BurstEngine::sync_pulse() {
  Target::Xfer& x = target_->x_;
  if (!x.active || x.req_on || x.reqs >= x.count) return;
  if (x.reqs - x.acks >= x.offset) {
    x.offset_wait = true;
    return;
  }
  ++x.reqs;
  x.req_on = true;
  set_req<In>(true);
  set_target(Step::kSyncReqOff, now_ + x.period / 2);
}

template <bool In>
void BurstEngine::sync_req_off() {
  Target& t = *target_;
  Target::Xfer& x = t.x_;
  x.req_on = false;
  if (In && x.reqs < x.count) t.out_.data = x.tx[x.reqs];
  set_req<In>(false);
  if (x.reqs < x.count) set_target(Step::kPulse, now_ + (x.period - x.period / 2));
  else check_done();
}

void BurstEngine::check_done() {
  Target::Xfer& x = target_->x_;
  if (x.acks < x.count || x.req_on || chip_.ack_) return;
  x.active = false;
  finish();
}

// ---------------------------------------------------------------- ends

void BurstEngine::finish() {
  Target& t = *target_;
  if (clock_.now() != now_) internal_error("a transfer ended between two wake events");
  end();
  auto done = std::move(t.xfer_done_);
  done();
}

void BurstEngine::end() {
  Target& t = *target_;
  ProtocolChip& c = chip_;
  target_ = nullptr;
  c.burst_ = nullptr;
  bus_.set_active_burst(nullptr);
  if (wake_) {
    clock_.cancel(wake_);
    wake_ = 0;
  }
  // The lines as the two parties drive them now.
  c.driving_ = c.compute_drive();
  bus_.restate(c.handle_, c.driving_);
  bus_.restate(t.handle_, t.out_);
  c.last_seen_ = bus_.lines();
  if (monitor_) monitor_->absorb_burst(reqs_, acks_);
  // The pending steps go on the clock, in the order they were scheduled.
  Slot first = chip_step_, second = target_step_;
  chip_step_ = target_step_ = Slot{};
  if (first.step == Step::kNone || (second.step != Step::kNone && second.seq < first.seq)) std::swap(first, second);
  for (const Slot& s : {first, second}) {
    switch (s.step) {
      case Step::kNone: break;
      case Step::kChipRaise: c.schedule_raise(s.at); break;
      case Step::kChipRelease: c.schedule_release(s.at); break;
      case Step::kReqOn: t.schedule_xfer_step(Target::XferStep::kReqOn, s.at); break;
      case Step::kReqOff: t.schedule_xfer_step(Target::XferStep::kReqOff, s.at); break;
      case Step::kNext: t.schedule_xfer_step(Target::XferStep::kNext, s.at); break;
      case Step::kPulse: t.schedule_xfer_step(Target::XferStep::kSyncPulse, s.at); break;
      case Step::kSyncReqOff: t.schedule_xfer_step(Target::XferStep::kSyncReqOff, s.at); break;
    }
  }
}

void BurstEngine::interrupt() {
  if (!target_) return;
  run_to(clock_.now());
  if (target_) end();
}

void BurstEngine::forget(Target& target) {
  if (target_ != &target) return;
  target_ = nullptr;
  chip_.burst_ = nullptr;
  bus_.set_active_burst(nullptr);
  chip_step_ = target_step_ = Slot{};
  if (wake_) {
    clock_.cancel(wake_);
    wake_ = 0;
  }
}

void BurstEngine::internal_error(const char* text) { chip_.breach(std::string("fast data path: ") + text); }

}  // namespace sim
