// The fast path of the data phases: FIFO data moved between the chip and a
// target in bursts, with exactly the times the handshakes take.
//
// At signal level each data byte is four or five bus changes, each told to
// the chip, the target and the monitor, and as many events on the clock. In
// a data phase only two parties act, and on one line each: the target
// drives REQ (and the data, when it sends), the chip answers with ACK from
// its FIFO. The driver sees nothing of it but the FIFO count, the events
// and the bus status, all through the chip's ports.
//
// A burst runs those two handshake state machines, the chip's and the
// target's, on their own fields, with the same steps and the same delays,
// but with two event slots of its own (one per party: neither ever has two
// steps pending) in place of the clock's queue and direct calls in place of
// the bus's notifications. Steps at one time run in the order they were
// scheduled, as on the clock. It runs lazily, up to the time of
//  - each access to the chip's ports (which may also move it on: a FIFO
//    read makes room, a FIFO write gives data, SCSI_CTRL 0x90 starts it);
//  - each query of the interrupt line, which only the port driver makes
//    between the driver's calls: from then on until the next port access,
//    every step is an event on the clock, so that the line changes at the
//    time it would;
//  - a wake event on the clock, never later than the end of the transfer:
//    a lower bound of the time the target's remaining bytes take (its REQ
//    period, or twice its byte latency) until one byte is left, then every
//    step. So the end, where the target's flow goes on, falls at its exact
//    time.
//
// A burst begins when a target starts a transfer in a data phase and nothing
// needs the individual edges:
//  - the monitor keeps no change list (no VCD) and nobody else observes the
//    bus;
//  - no device but the chip and the target drives a line;
//  - the card is present and no pull of it is due;
//  - the target has no fault that acts inside a handshake (stuck REQ, bus
//    free after some bytes), and no script step acts inside the transfer
//    (Target::plain_transfer: a scripted target's datain and dataout steps
//    are a transfer each, which the burst ends with, so the script goes on
//    at signal level from the step's exact end);
//  - the handshake cannot breach the protocol, so the monitor can take the
//    burst as a whole: it follows this target's connection with every REQ
//    of the phase answered; a synchronous target keeps within the offset
//    the monitor believes agreed; the chip is not set synchronous against
//    an asynchronous target (its ACK pulses would break the interlock).
//    Otherwise the monitor must see the edges, and does.
//
// The burst ends when the transfer ends, and at once when anything needs
// the bus as it really is: a port access outside the data path (SCSI_DATA,
// SCSI_BUS, SCSI_IDBUS, arbitration, a SCSI_SYNC value the monitor could
// object to), a drive by any device, a card pull due, the fast path
// switched off. Ending restates the bus lines as the two parties drive
// them, adds the burst's REQs and ACKs (and, when kept, its bytes) to the
// monitor, and puts the pending steps on the clock as the signal-level
// path would have them; from there the signal-level path goes on.
#pragma once

#include <cstdint>

#include "chip.h"
#include "clock.h"
#include "scsi_bus.h"
#include "target.h"

namespace sim {

class BusMonitor;

class BurstEngine {
 public:
  BurstEngine(ProtocolChip& chip, ScsiBus& bus);
  ~BurstEngine();
  BurstEngine(const BurstEngine&) = delete;
  BurstEngine& operator=(const BurstEngine&) = delete;

  // The target starts a transfer in phase p (its transfer record set up):
  // true when the burst took it over.
  bool begin(Target& target, Phase p);
  bool active() const { return target_ != nullptr; }
  // Bursts begun so far.
  std::uint64_t bursts() const { return bursts_; }

  // ---- the chip's side
  // Runs the burst up to the clock's time.
  void catch_up();
  // A port access comes: catches up, and ends the burst when the access
  // needs the bus as it really is.
  void before_access(std::uint16_t offset, bool write, std::uint32_t value);
  // After the access: the wake event for what the burst does next.
  void after_access() {
    if (chip_stale_) read_chip_settings();
    rearm();
  }
  // The chip may answer a REQ now (a FIFO access, a mode or control write).
  void service();
  // The interrupt line is watched from outside the driver's calls.
  void watch_interrupt();
  // The bus lines with REQ and ACK as they are now.
  std::uint16_t live_lines();

  // ---- ends
  // Something needs the bus as it really is: catch up and end now.
  void interrupt();
  // The target goes away: the burst is dropped without a trace.
  void forget(Target& target);

 private:
  using Hs = ProtocolChip::Hs;
  using Wait = Target::Wait;

  // One pending step of each party; kNone: free.
  enum class Step : std::uint8_t {
    kNone,
    kChipRaise,    // the chip asserts ACK
    kChipRelease,  // the chip negates ACK
    kReqOn,        // asynchronous: REQ after the data set-up time
    kReqOff,       // asynchronous: REQ off after the byte latency
    kNext,         // asynchronous: the next byte
    kPulse,        // synchronous: the next REQ pulse
    kSyncReqOff,   // synchronous: the end of a REQ pulse
  };
  // A free slot is due never, so that the earlier of the two slots is the
  // next step whenever there is one.
  static constexpr Nanos kNever = ~Nanos{0};
  struct Slot {
    Nanos at = kNever;
    std::uint64_t seq = 0;
    Step step = Step::kNone;
  };

  // The slot due first (a free one when both are free).
  [[gnu::always_inline]] inline Slot* earliest();
  // The steps run by one loop for each kind of transfer (input or output,
  // synchronous or not), so that none of them asks again at every byte.
  void run_to(Nanos t);
  template <bool In, bool Sync>
  void run_steps(Nanos t);
  template <bool In, bool Sync>
  [[gnu::always_inline]] inline void dispatch(Step s);
  [[gnu::always_inline]] inline void set_chip(Step s, Nanos at);
  [[gnu::always_inline]] inline void set_target(Step s, Nanos at);
  void rearm();
  // The chip's registers that decide how it answers a REQ, read at the
  // start and after every port write (nothing else changes them while a
  // burst runs).
  void read_chip_settings();
  [[gnu::always_inline]] inline bool near_end() const;
  [[gnu::always_inline]] inline Nanos lower_bound() const;
  [[gnu::always_inline]] inline std::uint8_t data() const;

  // The chip's side, as ProtocolChip does it at signal level.
  template <bool In>
  [[gnu::always_inline]] inline void req_rose();
  [[gnu::always_inline]] inline void req_fell();
  template <bool In>
  [[gnu::always_inline]] inline void chip_try_service();
  template <bool In>
  [[gnu::always_inline]] inline void chip_service();
  template <bool In, bool Sync>
  [[gnu::always_inline]] inline void chip_raise();
  template <bool In, bool Sync>
  [[gnu::always_inline]] inline void chip_release();
  // The target's side, as Target does it at signal level.
  template <bool In, bool Sync>
  [[gnu::always_inline]] inline void target_ack(bool asserted);
  template <bool In>
  [[gnu::always_inline]] inline void next_byte();
  template <bool In>
  [[gnu::always_inline]] inline void sync_pulse();
  template <bool In>
  [[gnu::always_inline]] inline void sync_req_off();
  [[gnu::always_inline]] inline void check_done();
  template <bool In>
  [[gnu::always_inline]] inline void set_req(bool on);

  // Ends the burst: bus, monitor and pending steps as at signal level.
  void end();
  void finish();
  [[gnu::cold]] void internal_error(const char* text);

  ProtocolChip& chip_;
  ScsiBus& bus_;
  Clock& clock_;

  Target* target_ = nullptr;  // null: no burst
  Phase phase_ = Phase::kDataIn;
  bool input_ = false;
  bool sync_ = false;  // the target's transfer is synchronous
  Nanos byte_latency_ = 0;
  Nanos data_setup_ = 0;
  BusMonitor* monitor_ = nullptr;
  bool record_bytes_ = false;
  bool check_pulses_ = false;  // the monitor checks the pulses against the agreed period
  bool fifo_serves_ = false;   // the chip's FIFO answers this phase
  bool chip_sync_ = false;     // the chip answers with synchronous ACK pulses
  Nanos chip_period_ = 0;      // of those pulses
  bool chip_stale_ = false;    // a port write came since they were read

  Nanos now_ = 0;
  std::uint64_t seq_ = 0;
  Slot chip_step_;
  Slot target_step_;
  std::uint32_t reqs_ = 0;  // REQ and ACK assertions of this burst
  std::uint32_t acks_ = 0;

  Clock::EventId wake_ = 0;
  Nanos wake_at_ = 0;
  bool stepping_ = false;
  bool rearm_due_ = false;  // a step was scheduled, or the wake went, since the last rearm
  std::uint64_t bursts_ = 0;
};

}  // namespace sim
