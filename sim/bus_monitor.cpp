/*
 * Implements the analyser's out-of-line parts: attaching to the bus, recording breaches against
 * the expected patterns, the bus-state machine for reset, free, arbitration and selection, the
 * connected-phase checks when SEL, ATN or the phase lines change, SDTR tracking and VCD output.
 * The bus calls the inline observe(), which handles plain handshake edges itself and sends every
 * other change to observe_slow(). observe_slow() passes connected-state changes on to
 * check_connected(). When a phase ends, end_phase() hands the collected message bytes to
 * parse_messages(), which updates sync_. The offset and period checks of later data phases read
 * sync_ through synchronous().
 */
#include "bus_monitor.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

bool is_data_phase(Phase p) { return p == Phase::kDataIn || p == Phase::kDataOut; }
bool is_input(std::uint16_t lines) { return (lines & kIO) != 0; }

}  // namespace

BusMonitor::BusMonitor(ScsiBus& bus, Options options)
    : bus_(bus), options_(options), initial_(bus.state()), start_time_(bus.clock().now()) {
  free_since_ = start_time_;
  // A bus already held at construction counts as connected, but target_ stays -1, so no SDTR
  // agreement is kept or applied until the next selection.
  if ((initial_.lines & (kBSY | kSEL)) != 0) state_ = BusState::kConnected;
  bus_.attach_monitor(this);
}

BusMonitor::~BusMonitor() { bus_.detach_monitor(this); }

std::vector<std::uint8_t> BusMonitor::bytes_in(Phase p) const {
  std::vector<std::uint8_t> out;
  for (const BusByte& b : bytes_)
    if (b.phase == p) out.push_back(b.value);
  return out;
}

bool BusMonitor::matches_expected(const std::string& text) const {
  for (const std::string& pat : expected_)
    if (text.find(pat) != std::string::npos) return true;
  return false;
}

void BusMonitor::expect_breach(std::string pattern) {
  expected_.push_back(std::move(pattern));
  // Breaches recorded before the pattern was added are re-matched; the OR keeps marks set by
  // earlier patterns.
  for (Breach& b : breaches_) b.expected = b.expected || matches_expected(b.text);
}

std::vector<Breach> BusMonitor::unexpected_breaches() const {
  std::vector<Breach> out;
  for (const Breach& b : breaches_)
    if (!b.expected) out.push_back(b);
  return out;
}

std::size_t BusMonitor::count_breaches(const std::string& pattern) const {
  std::size_t n = 0;
  // Counts matching breaches whether or not they are expected.
  for (const Breach& b : breaches_) n += b.text.find(pattern) != std::string::npos;
  return n;
}

std::string BusMonitor::report() const {
  std::ostringstream s;
  for (const Breach& b : breaches_)
    s << b.time << " ns: " << b.text << (b.expected ? " (expected)" : "") << "\n";
  return s.str();
}

void BusMonitor::breach(Nanos t, std::string text) {
  // The expected flag is fixed against the patterns known now; a later expect_breach() updates it.
  bool exp = matches_expected(text);
  breaches_.push_back(Breach{t, std::move(text), exp});
}

void BusMonitor::breachf(Nanos t, const char* format, ...) {
  char text[160];
  std::va_list args;
  va_start(args, format);
  // Text longer than 159 characters is cut off by vsnprintf.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  breach(t, text);
}

void BusMonitor::to_free(Nanos t) {
  // Message bytes are parsed before target_ is cleared, since parse_messages() applies SDTRs to
  // target_.
  end_phase();
  state_ = BusState::kFree;
  free_since_ = t;
  arbitrated_ = false;
  conflict_reported_ = false;
  target_ = -1;
  reqs_ = acks_ = 0;
  last_was_sdtr_ = false;
  // Passing DATA OUT clears follows_msgin_, so a later selection starts without a pending reply
  // check.
  begin_phase(Phase::kDataOut);  // no phase ended: not MESSAGE IN
}

// Bookkeeping for the phase that begins after `ended`.
void BusMonitor::begin_phase(Phase ended) {
  follows_msgin_ = ended == Phase::kMessageIn;
  // The ATN seen at the last MESSAGE IN ACK moves to the new phase and is then cleared; the pulse
  // times are reset, so the first synchronous pulse of a phase is never checked against the
  // previous phase.
  follows_msgin_atn_ = msgin_ack_atn_;
  msgin_ack_atn_ = false;
  last_req_rise_ = last_ack_rise_ = kNoPulse;
}

// Every change but the common ones observe() checks inline (the change is
// already recorded).
void BusMonitor::observe_slow(Nanos t, Drive before, Drive after) {
  const std::uint16_t now = after.lines;
  const std::uint16_t changed = before.lines ^ now;

  // RESET condition: everything else is meaningless while RST is asserted.
  if (changed & kRST) {
    if (now & kRST) {
      rst_start_ = t;
      end_phase();
      state_ = BusState::kReset;
    } else {
      // Measured from the RST assertion stored in rst_start_.
      if (t - rst_start_ < timing::kResetHoldTime)
        breach(t, "RST held " + std::to_string(t - rst_start_) + " ns, less than the reset hold time");
      // A reset drops every target's synchronous agreement.
      sync_ = {};
      to_free(t);
    }
    return;
  }
  if (state_ == BusState::kReset) return;

  // Neither BSY nor SEL is asserted, so the bus is free whatever state came before.
  if ((now & (kBSY | kSEL)) == 0) {
    if (state_ != BusState::kFree) to_free(t);
    if ((now & (kREQ)) && (changed & kREQ)) breach(t, "REQ asserted on a free bus");
    return;
  }

  switch (state_) {
    case BusState::kFree:
      // SEL without BSY straight from a free bus: reported, but still followed as a selection so
      // the connection is tracked.
      if ((changed & kSEL) && (now & kSEL) && !(now & kBSY)) {
        breach(t, "selection without a won arbitration");
        state_ = BusState::kSelection;
        sel_start_ = t;
        break;
      }
      // BSY rising on a free bus opens arbitration, which must wait the bus free delay after
      // free_since_.
      if ((changed & kBSY) && (now & kBSY)) {
        if (t - free_since_ < timing::kBusFreeDelay)
          breach(t, "arbitration began " + std::to_string(t - free_since_) + " ns after bus free, before the bus free delay");
        state_ = BusState::kArbitration;
        arb_start_ = t;
      }
      break;
    case BusState::kArbitration:
      if ((changed & kSEL) && (now & kSEL)) {
        sel_start_ = t;
        state_ = BusState::kSelection;
        if (t - arb_start_ < timing::kArbitrationDelay) {
          breach(t, "selection without a won arbitration: SEL " + std::to_string(t - arb_start_) +
                        " ns into arbitration, before the arbitration delay");
          break;
        }
        // The device that asserted SEL must own the highest ID on the bus.
        unsigned high = after.data ? 1u << (std::bit_width(static_cast<unsigned>(after.data)) - 1) : 0;
        // high is the top data bit on the bus; for example data 0x84 gives bit_width 8 and high
        // 0x80, so a SEL driver whose own data lacks 0x80 lost.
        for (std::size_t h = 0; h < bus_.device_count(); ++h) {
          const Drive& d = bus_.driven_by(static_cast<ScsiBus::Handle>(h));
          if ((d.lines & kSEL) && !(d.data & high)) {
            breach(t, "selection without a won arbitration: " + bus_.name_of(static_cast<ScsiBus::Handle>(h)) +
                          " asserted SEL with a higher ID on the bus");
            break;
          }
        }
        arbitrated_ = true;
      }
      break;
    case BusState::kSelection:
      // The IDs are valid while SEL is asserted and the selecting device has
      // let go of BSY (reselection: with I/O).
      if ((now & kSEL) && !(now & kBSY)) selection_ids_ = after.data;
      // SEL released with BSY held: the target answered, so the connection begins.
      if ((changed & kSEL) && !(now & kSEL) && (now & kBSY)) {
        state_ = BusState::kConnected;
        // The target is the highest selection ID other than the initiator's; for example IDs 0x81
        // with initiator 7 give 0x01 and target 0, and with no other ID target_ is -1.
        std::uint8_t others = static_cast<std::uint8_t>(selection_ids_ & ~(1u << options_.initiator_id));
        target_ = others ? std::bit_width(static_cast<unsigned>(others)) - 1 : -1;
        reqs_ = acks_ = 0;
        msg_bytes_.clear();
        last_was_sdtr_ = false;
        begin_phase(Phase::kDataOut);
      }
      break;
    case BusState::kConnected:
      check_connected(t, before, after);
      break;
    case BusState::kReset:
      break;
  }

  // Conflicting drivers of the data lines: arbitration puts several IDs on
  // the bus, and the losers get a bus clear delay to let go after SEL.
  if (!conflict_reported_ && state_ != BusState::kArbitration &&
      !(state_ == BusState::kSelection && t - sel_start_ < timing::kBusClearDelay) && bus_.data_drivers() > 1)
    report_conflict(t);
}

// Lists every device driving any data bit; the flag stops further reports until to_free() clears
// it.
void BusMonitor::report_conflict(Nanos t) {
  std::string who;
  for (std::size_t h = 0; h < bus_.device_count(); ++h)
    if (bus_.driven_by(static_cast<ScsiBus::Handle>(h)).data) who += " " + bus_.name_of(static_cast<ScsiBus::Handle>(h));
  breach(t, "conflicting data drivers outside arbitration:" + who);
  conflict_reported_ = true;
}

// Thin cold wrappers, so the inline handshake() stays small on its hot path.
void BusMonitor::breach_text(Nanos t, const char* text) { breach(t, text); }

void BusMonitor::breach_in_phase(Nanos t, const char* format, Phase phase) { breachf(t, format, phase_name(phase)); }

void BusMonitor::breach_period(Nanos t, const char* what, Nanos gap, Nanos period) {
  breachf(t, "%s pulses %llu ns apart, less than the agreed period of %llu ns", what,
          static_cast<unsigned long long>(gap), static_cast<unsigned long long>(period));
}

void BusMonitor::breach_offset(Nanos t) {
  breachf(t, "REQ offset %u exceeds the agreed offset %u", reqs_ - acks_, unsigned(sync_[target_].offset));
}

void BusMonitor::check_connected(Nanos t, Drive before, Drive after) {
  const std::uint16_t now = after.lines;
  const std::uint16_t was = before.lines;
  const std::uint16_t changed = was ^ now;

  if (changed & (kSEL | kPhaseLines)) [[unlikely]] {
    if ((changed & kSEL) && (now & kSEL)) {
      breach(t, "SEL asserted during a connection");
      return;
    }
    if (changed & kPhaseLines) {
      // REQ held across the change is reported first; otherwise any REQs still unanswered are
      // reported.
      if ((was & kREQ) && (now & kREQ)) breachf(t, "phase change while REQ asserted in %s", phase_name(phase_of(was)));
      else if (reqs_ > acks_)
        breachf(t, "phase change with %u REQ unacknowledged in %s", reqs_ - acks_, phase_name(phase_of(was)));
      if ((was & kACK) && (now & kACK)) breachf(t, "phase change while ACK asserted in %s", phase_name(phase_of(was)));
      // The ending phase's messages are parsed and its counts reset, and begin_phase() learns
      // whether MESSAGE IN just ended.
      end_phase();
      reqs_ = acks_ = 0;
      begin_phase(phase_of(was));
    }
  }
  const Phase phase = phase_of(now);
  // Pulse and offset rules apply only in data phases under a nonzero agreed offset.
  const bool sync = is_data_phase(phase) && synchronous();

  if ((changed & kATN) && !(now & kATN) && (now & kACK) && phase == Phase::kMessageOut) [[unlikely]]
    breach(t, "ATN negated while ACK asserted in MESSAGE OUT");

  if (changed & kREQ) {
    if (now & kREQ) {
      if (!sync && (now & kACK)) [[unlikely]]
        breach(t, "REQ/ACK out of order: REQ asserted while ACK still asserted");
      ++reqs_;
      if (sync) {
        // For example, with offset 8 the ninth REQ before any ACK gives 9 > 8.
        if (reqs_ - acks_ > sync_[target_].offset) [[unlikely]]
          breachf(t, "REQ offset %u exceeds the agreed offset %u", reqs_ - acks_, unsigned(sync_[target_].offset));
        check_period(t, last_req_rise_, "REQ");
      }
      // Input bytes are latched at REQ, output bytes at the ACK below.
      if (is_input(now)) latch_byte(t, phase, after.data);
    } else if (!sync && acks_ < reqs_) [[unlikely]] {
      breach(t, "REQ/ACK out of order: REQ negated before ACK");
    }
  }
  if (changed & kACK) {
    if (now & kACK) {
      if (acks_ >= reqs_) [[unlikely]] {
        breachf(t, "ACK without REQ in %s", phase_name(phase));
      } else {
        if (!is_input(now)) latch_byte(t, phase, after.data);
        count_data_byte(phase);
      }
      // acks_ is advanced even after an ACK without REQ.
      ++acks_;
      if (sync) check_period(t, last_ack_rise_, "ACK");
      // Each MESSAGE IN ACK overwrites this, so only the last byte's ATN reaches the next phase.
      if (phase == Phase::kMessageIn) msgin_ack_atn_ = (now & kATN) != 0;
    } else if (!sync && (now & kREQ)) [[unlikely]] {
      breach(t, "REQ/ACK out of order: ACK negated while REQ asserted");
    }
  }
  // Data must hold still while the receiver may latch it.
  if (!sync && before.data != after.data && !(changed & kPhaseLines)) {
    if (is_input(now) && (now & kREQ) && (was & kREQ) && acks_ < reqs_) [[unlikely]]
      breachf(t, "data changed while REQ asserted in %s", phase_name(phase));
    else if (!is_input(now) && (now & kACK) && (was & kACK)) [[unlikely]]
      breachf(t, "data changed while ACK asserted in %s", phase_name(phase));
  }
}

void BusMonitor::end_phase() {
  // Only message phases fill msg_bytes_.
  if (msg_bytes_.empty()) return;
  // msg_phase_ tells whether the initiator sent these bytes.
  parse_messages(msg_bytes_, msg_phase_ == Phase::kMessageOut);
  msg_bytes_.clear();
}

// Follows the SDTR exchanges: an SDTR sets the agreement it carries for the
// connected target (the last SDTR of an exchange stands), a MESSAGE REJECT
// answering an SDTR makes it asynchronous, and BUS DEVICE RESET clears it.
void BusMonitor::parse_messages(const std::vector<std::uint8_t>& m, bool from_initiator) {
  // A reply opens the MESSAGE OUT that follows the message it answers.
  bool reply_announced = true;
  // Only the first message of the MESSAGE OUT right after a MESSAGE IN is checked for
  // announcement.
  if (from_initiator && follows_msgin_ && !m.empty()) {
    const bool reject = m[0] == 0x07;
    const bool sdtr = m.size() >= 3 && m[0] == 0x01 && m[1] == 0x03 && m[2] == 0x01;
    if ((reject || sdtr) && !follows_msgin_atn_) {
      // An unannounced reply that is a rejection does not cancel the SDTR it answers.
      reply_announced = false;
      breach(bus_.clock().now(), std::string(reject ? "MESSAGE REJECT" : "SDTR answer") +
                                     " without ATN at the ACK of the last byte of the message it answers");
    }
  }
  std::size_t i = 0;
  while (i < m.size()) {
    std::uint8_t b = m[i];
    if (b == 0x01) {
      if (i + 1 >= m.size()) break;
      // A length byte of 0 stands for 256.
      std::size_t len = m[i + 1] ? m[i + 1] : 256;
      // i + 4 < size ensures both SDTR argument bytes are present before they are read.
      if (i + 4 < m.size() && len == 3 && m[i + 2] == 0x01 && target_ >= 0) {
        sync_[target_] = Sync{m[i + 3], m[i + 4]};
        // Factor 0 forces the offset to 0, so the target counts as asynchronous.
        if (m[i + 3] == 0) sync_[target_].offset = 0;
        last_was_sdtr_ = true;
        last_sdtr_from_initiator_ = from_initiator;
      } else {
        last_was_sdtr_ = false;
      }
      // Skips the whole extended message; a length running past the end leaves the loop.
      i += 2 + len;
      continue;
    }
    if (b == 0x07) {
      // A rejection not announced in time leaves the SDTR standing: the
      // target took it at the ACK.
      if (last_was_sdtr_ && last_sdtr_from_initiator_ != from_initiator && target_ >= 0 &&
          (reply_announced || i > 0))
        sync_[target_] = Sync{};
    } else if (b == 0x0C && from_initiator && target_ >= 0) {
      sync_[target_] = Sync{};
    }
    // Messages 0x20 to 0x2F carry one more byte, skipped here.
    if (b >= 0x20 && b <= 0x2F) ++i;
    // Any other message breaks the SDTR-then-REJECT pairing.
    last_was_sdtr_ = false;
    ++i;
  }
}

void BusMonitor::write_vcd(std::ostream& out, const VcdOptions& options) const {
  static constexpr struct {
    const char* name;
    std::uint16_t line;
  } kWires[] = {{"BSY", kBSY}, {"SEL", kSEL}, {"RST", kRST}, {"ATN", kATN}, {"ACK", kACK},
                {"REQ", kREQ}, {"MSG", kMSG}, {"CD", kCD},   {"IO", kIO}};
  constexpr int kControl = 9;
  // Wire identifiers are single printable characters counting up from '!'.
  auto id = [](int i) { return static_cast<char>('!' + i); };
  out << "$date simulated $end\n$version cardscsi bus monitor $end\n$timescale 1ns $end\n";
  out << "$scope module scsi $end\n";
  for (int i = 0; i < kControl; ++i) out << "$var wire 1 " << id(i) << " " << kWires[i].name << " $end\n";
  for (int i = 0; i < 8; ++i) out << "$var wire 1 " << id(kControl + i) << " DB" << i << " $end\n";
  if (options.data_vector) out << "$var wire 8 " << id(kControl + 8) << " DB [7:0] $end\n";
  out << "$upscope $end\n$enddefinitions $end\n";

  auto emit = [&](Drive d, Drive prev, bool all) {
    for (int i = 0; i < kControl; ++i)
      if (all || ((d.lines ^ prev.lines) & kWires[i].line)) out << ((d.lines & kWires[i].line) ? '1' : '0') << id(i) << "\n";
    for (int i = 0; i < 8; ++i)
      if (all || (((d.data ^ prev.data) >> i) & 1)) out << (((d.data >> i) & 1) ? '1' : '0') << id(kControl + i) << "\n";
    if (options.data_vector && (all || d.data != prev.data)) {
      out << 'b';
      for (int i = 7; i >= 0; --i) out << (((d.data >> i) & 1) ? '1' : '0');
      out << ' ' << id(kControl + 8) << "\n";
    }
  };
  // The initial state is dumped in full at the monitor's start time.
  out << "#" << start_time_ << "\n$dumpvars\n";
  emit(initial_, initial_, true);
  out << "$end\n";
  // Several changes at one time collapse into the last state at that time.
  Drive shown = initial_;
  std::size_t i = 0;
  Nanos last = start_time_;
  while (i < changes_.size()) {
    Nanos t = changes_[i].time;
    Drive d = changes_[i].state;
    while (i + 1 < changes_.size() && changes_[i + 1].time == t) d = changes_[++i].state;
    ++i;
    // A time whose collapsed state equals the shown one writes nothing.
    if (d == shown) continue;
    out << "#" << t << "\n";
    emit(d, shown, false);
    shown = d;
    last = t;
  }
  // A final timestamp one past the last change gives the last state a visible span.
  out << "#" << last + 1 << "\n";
}

void BusMonitor::write_vcd_file(const std::string& path, const VcdOptions& options) const {
  std::ofstream f(path);
  if (!f) throw std::runtime_error("cannot write VCD file " + path);
  write_vcd(f, options);
  // Write errors show only on the stream after output, so it is checked again.
  if (!f) throw std::runtime_error("error writing VCD file " + path);
}

}  // namespace sim
