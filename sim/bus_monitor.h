// A bus analyser on the simulated SCSI bus.
//
// It is attached as an observer, so it sees every change of the wired-OR
// with its virtual time. It
//  - records the changes (for the VCD waveform and the log string);
//  - records every byte that crossed the bus, latched as a receiver would
//    (input phases on REQ asserted, output phases on ACK asserted);
//  - checks the protocol and records each breach with its time and a short
//    text. Tests fail on any breach they did not inject; expect_breach()
//    marks the ones a test provokes on purpose.
//
// The analyser follows SDTR exchanges in the message phases, so it knows
// when a target's DATA phases run synchronously (where REQ and ACK are
// pulses, up to `offset` REQs may run ahead of the ACKs, and neither REQ
// nor ACK pulses may come closer together than the agreed period) and when
// the asynchronous interlock applies.
//
// A reply to a message (MESSAGE REJECT, or an SDTR answering the target's)
// must be announced with ATN at the ACK of the last byte of the message it
// answers (SCSI-2: before that ACK is released); the analyser checks the
// first MESSAGE OUT after a MESSAGE IN phase for it.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "scsi_bus.h"

namespace sim {

struct BusChange {
  Nanos time;
  Drive state;  // the bus after the change
};

struct Breach {
  Nanos time;
  std::string text;
  bool expected;  // matched an expect_breach() pattern
};

struct BusByte {
  Nanos time;
  Phase phase;
  std::uint8_t value;
};

struct VcdOptions {
  // Adds an 8-bit vector DB next to DB0..DB7 for viewers that like buses.
  // Off by default: the VCD input of Debian 12's sigrok loses data after
  // a vector value line.
  bool data_vector = false;
};

class BusMonitor final : private BusObserver {
 public:
  struct Options {
    int initiator_id = 7;
    bool record_changes = true;  // keep the change list (needed for VCD)
    // Keep every byte that crossed (bytes()); off for long runs, where the
    // list would grow by 16 bytes per byte moved. Messages are followed
    // either way.
    bool record_bytes = true;
  };

  explicit BusMonitor(ScsiBus& bus) : BusMonitor(bus, Options{}) {}
  BusMonitor(ScsiBus& bus, Options options);
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;
  ~BusMonitor() override;

  const std::vector<BusChange>& changes() const { return changes_; }
  const std::vector<BusByte>& bytes() const { return bytes_; }
  // The bytes of one phase, in order (e.g. all DATA IN bytes of a run).
  std::vector<std::uint8_t> bytes_in(Phase p) const;
  // DATA IN and DATA OUT bytes handshaken so far (counted also when bytes
  // are not recorded): what actually crossed the bus.
  std::uint64_t data_bytes() const { return data_bytes_; }

  const std::vector<Breach>& breaches() const { return breaches_; }
  // Marks breaches whose text contains `pattern` as expected, those already
  // recorded and those still to come.
  void expect_breach(std::string pattern);
  std::vector<Breach> unexpected_breaches() const;
  std::size_t count_breaches(const std::string& pattern) const;
  // Human-readable list of breaches (for test failure messages).
  std::string report() const;

  // The synchronous agreement the analyser believes in for a target
  // (offset 0: asynchronous).
  std::uint8_t sync_offset(int target) const { return sync_[target & 7].offset; }
  std::uint8_t sync_factor(int target) const { return sync_[target & 7].factor; }

  std::string signal_string() const { return sim::signal_string(bus_.state()); }

  // ---- the fast path of the data phases (sim/burst.h)
  // Whether a burst of the connected target's data phase may run unseen:
  // the analyser keeps no change list, is following a connection with that
  // target, has every REQ of the phase answered, and would find nothing to
  // report in a burst's handshakes but the spacing of synchronous pulses,
  // which the burst reports (a synchronous target keeps within the offset
  // the analyser believes agreed). Otherwise the edges are needed.
  bool allows_burst(int target, bool sync, unsigned offset) const {
    if (options_.record_changes || state_ != BusState::kConnected || target_ != target || reqs_ != acks_) return false;
    return !sync || (target >= 0 && target < 8 && sync_[target].offset >= offset);
  }
  bool records_bytes() const { return options_.record_bytes; }
  // A synchronous agreement: a burst reports each REQ and ACK assertion,
  // which are checked against the agreed period as at signal level.
  bool checks_pulses() const { return synchronous(); }
  void burst_req(Nanos t) { check_period(t, last_req_rise_, "REQ"); }
  void burst_ack(Nanos t) { check_period(t, last_ack_rise_, "ACK"); }
  // A byte a burst moved, latched as a receiver would (input at REQ, output
  // at ACK).
  void burst_byte(Nanos t, Phase p, std::uint8_t v) { bytes_.push_back(BusByte{t, p, v}); }
  // The REQ and ACK assertions of a burst, counted as if seen. A burst
  // runs only in a data phase, so each of its ACKs is a data byte moved.
  void absorb_burst(std::uint32_t reqs, std::uint32_t acks) {
    reqs_ += reqs;
    acks_ += acks;
    data_bytes_ += acks;
  }

  // IEEE 1364 Value Change Dump: timescale 1 ns, scope `scsi`, one-bit wires
  // BSY SEL RST ATN ACK REQ MSG CD IO and DB0..DB7, asserted = 1.
  void write_vcd(std::ostream& out, const VcdOptions& options = {}) const;
  // Throws std::runtime_error when the file cannot be written.
  void write_vcd_file(const std::string& path, const VcdOptions& options = {}) const;

 private:
  enum class BusState : std::uint8_t { kFree, kArbitration, kSelection, kConnected, kReset };
  struct Sync {
    std::uint8_t factor = 0;
    std::uint8_t offset = 0;
  };

  // The bus calls observe() directly for every change; its common case (a
  // REQ or ACK edge or a data change inside a connection) is checked here,
  // inline, and everything else in observe_slow().
  friend class ScsiBus;
  void observe(Nanos t, Drive before, Drive after) {
    if (options_.record_changes) changes_.push_back(BusChange{t, after});
    const std::uint16_t changed = before.lines ^ after.lines;
    if (state_ == BusState::kConnected && !(changed & (kRST | kBSY | kSEL | kATN | kPhaseLines))) [[likely]] {
      handshake(t, before, after);
      if (!conflict_reported_ && bus_.data_drivers() > 1) [[unlikely]]
        report_conflict(t);
      return;
    }
    observe_slow(t, before, after);
  }
  // The checks of check_connected() for a change that leaves SEL, ATN and
  // the phase lines alone.
  void handshake(Nanos t, Drive before, Drive after) {
    const std::uint16_t now = after.lines;
    const std::uint16_t was = before.lines;
    const std::uint16_t changed = was ^ now;
    const Phase phase = phase_of(now);
    const bool sync = (phase == Phase::kDataIn || phase == Phase::kDataOut) && synchronous();
    const bool input = (now & kIO) != 0;
    if (changed & kREQ) {
      if (now & kREQ) {
        if (!sync && (now & kACK)) [[unlikely]]
          breach_text(t, "REQ/ACK out of order: REQ asserted while ACK still asserted");
        ++reqs_;
        if (sync) {
          if (reqs_ - acks_ > sync_[target_].offset) [[unlikely]]
            breach_offset(t);
          check_period(t, last_req_rise_, "REQ");
        }
        if (input) latch_byte(t, phase, after.data);
      } else if (!sync && acks_ < reqs_) [[unlikely]] {
        breach_text(t, "REQ/ACK out of order: REQ negated before ACK");
      }
    }
    if (changed & kACK) {
      if (now & kACK) {
        if (acks_ >= reqs_) [[unlikely]] {
          breach_in_phase(t, "ACK without REQ in %s", phase);
        } else {
          if (!input) latch_byte(t, phase, after.data);
          count_data_byte(phase);
        }
        ++acks_;
        if (sync) check_period(t, last_ack_rise_, "ACK");
        if (phase == Phase::kMessageIn) msgin_ack_atn_ = (now & kATN) != 0;
      } else if (!sync && (now & kREQ)) [[unlikely]] {
        breach_text(t, "REQ/ACK out of order: ACK negated while REQ asserted");
      }
    }
    // Data must hold still while the receiver may latch it.
    if (!sync && before.data != after.data) {
      if (input && (now & kREQ) && (was & kREQ) && acks_ < reqs_) [[unlikely]]
        breach_in_phase(t, "data changed while REQ asserted in %s", phase);
      else if (!input && (now & kACK) && (was & kACK)) [[unlikely]]
        breach_in_phase(t, "data changed while ACK asserted in %s", phase);
    }
  }
  // Synchronous pulses of one kind at least the agreed period apart.
  void check_period(Nanos t, Nanos& last, const char* what) {
    const Nanos period = 4 * Nanos(sync_[target_].factor);
    if (last != kNoPulse && t - last < period) [[unlikely]]
      breach_period(t, what, t - last, period);
    last = t;
  }
  void latch_byte(Nanos t, Phase phase, std::uint8_t value) {
    if (options_.record_bytes) bytes_.push_back(BusByte{t, phase, value});
    if (phase == Phase::kMessageIn || phase == Phase::kMessageOut) msg_bytes_.push_back(value), msg_phase_ = phase;
  }
  // A data byte is moved when the initiator's ACK answers its REQ.
  void count_data_byte(Phase phase) {
    if (phase == Phase::kDataIn || phase == Phase::kDataOut) ++data_bytes_;
  }
  void on_bus_observe(Nanos t, Drive before, Drive after) override { observe(t, before, after); }
  void observe_slow(Nanos t, Drive before, Drive after);
  void check_connected(Nanos t, Drive before, Drive after);
  [[gnu::cold, gnu::noinline]] void breach(Nanos t, std::string text);
  [[gnu::cold, gnu::noinline]] void breach_text(Nanos t, const char* text);
  [[gnu::cold, gnu::noinline]] void breach_in_phase(Nanos t, const char* format, Phase phase);
  [[gnu::cold, gnu::noinline]] void breach_offset(Nanos t);
  [[gnu::cold, gnu::noinline]] void breach_period(Nanos t, const char* what, Nanos gap, Nanos period);
  [[gnu::cold, gnu::noinline, gnu::format(printf, 3, 4)]] void breachf(Nanos t, const char* format, ...);
  [[gnu::cold, gnu::noinline]] void report_conflict(Nanos t);
  void end_phase();
  void begin_phase(Phase ended);
  void parse_messages(const std::vector<std::uint8_t>& msgs, bool from_initiator);
  void to_free(Nanos t);
  bool synchronous() const { return target_ >= 0 && sync_[target_].offset != 0; }
  bool matches_expected(const std::string& text) const;

  ScsiBus& bus_;
  Options options_;
  Drive initial_;
  Nanos start_time_;
  std::vector<BusChange> changes_;
  std::vector<BusByte> bytes_;
  std::vector<Breach> breaches_;
  std::vector<std::string> expected_;

  BusState state_ = BusState::kFree;
  Nanos free_since_ = 0;
  Nanos arb_start_ = 0;
  Nanos sel_start_ = 0;
  Nanos rst_start_ = 0;
  bool arbitrated_ = false;
  bool conflict_reported_ = false;
  std::uint8_t selection_ids_ = 0;
  int target_ = -1;

  // Handshake bookkeeping of the current information phase.
  static constexpr Nanos kNoPulse = ~Nanos(0);
  std::uint32_t reqs_ = 0;
  std::uint32_t acks_ = 0;
  Nanos last_req_rise_ = kNoPulse;  // synchronous data phases
  Nanos last_ack_rise_ = kNoPulse;
  bool msgin_ack_atn_ = false;        // ATN at the last MESSAGE IN ACK
  // The current phase began right after a MESSAGE IN phase, and whether
  // ATN was asserted at that phase's last ACK.
  bool follows_msgin_ = false;
  bool follows_msgin_atn_ = false;
  std::uint64_t data_bytes_ = 0;
  std::vector<std::uint8_t> msg_bytes_;  // bytes of the current message phase
  Phase msg_phase_ = Phase::kDataOut;
  std::array<Sync, 8> sync_{};
  // The last SDTR seen on this connection, for MESSAGE REJECT after it.
  bool last_was_sdtr_ = false;
  bool last_sdtr_from_initiator_ = false;
};

}  // namespace sim
