// The adapter's SCSI protocol chip: 16 I/O ports on one side, the SCSI bus
// (as the initiator, ID 7) on the other.
//
// The chip shows the control and status lines directly, handshakes single
// bytes through SCSI_DATA, arbitrates on request, reports events, and moves
// data-phase bytes through a 2048-byte FIFO by itself. Everything else of
// the protocol (selection, reselection, the choice of phase, messages,
// status) is the driver's, done register by register.
//
// This file is the model's own register map, written from the register
// contract. It never includes the driver's headers, so a wrong constant in
// the driver cannot hide by agreeing with itself.
//
// The contract fixes values and their order, not every inner meaning. The
// one reading this model keeps is the table below; the code follows it and
// nothing else.
//
// ---------------------------------------------------------------------------
// Register map (offset from the base; byte registers unless noted)
//
//  off name            write                                read
//  0   SCSI_DATA       one byte out, one REQ/ACK handshake  one byte in, one REQ/ACK handshake
//  1   SCSI_BUS        control lines the chip drives        bus status lines
//  2   SCSI_CTRL       0x00 0x40 0x80 0x90                  0x01 CTRL_IRQ, 0x02 CTRL_ARB_WON
//  3   SCSI_SYNC       synchronous setting                  (never read: breach)
//  4   SCSI_MODE       mode value or command                event register
//  5   SCSI_REG5       0x00 only                            (never read: breach)
//  7   SCSI_SCRATCH    any value, kept                      the value kept (0x00 at power-on)
//  8   SCSI_IDBUS      ID byte for arbitration/selection    the data lines, no handshake
//  9   SCSI_REG9       (never written: breach)              kReg9Value, fixed
//  11  SCSI_WIDE       0x80 ask for 32-bit FIFO; 0x00 end   0x80 while granted
//  12  SCSI_FIFO       8-, 16-, 32-bit data (32 needs WIDE) 8-, 16-, 32-bit data
//  14  SCSI_FIFO_COUNT (16-bit; never written: breach)      bytes held, 0..2048
//  6, 10, 13, 15 alone: breach. Any other width than the above: breach.
//
// SCSI_BUS write: 0x80 BUS_DRIVE with 0x01 RST, 0x02 SEL, 0x04 BSY, 0x08 ATN.
//   Accepted values: 0x00, 0x80, 0x81, 0x84, 0x86, 0x88, 0x8A, 0x8E. 0x00
//   and 0x80 both assert no line. While the chip drives SEL, the SCSI_IDBUS
//   value is on the data lines (selection); when SEL is released, so are
//   they.
// SCSI_BUS read: 0x01 BSY, 0x02 MSG, 0x04 I/O, 0x08 C/D, 0x10 REQ, 0x20 SEL;
//   0x40 and 0x80 read 0.
//
// ---------------------------------------------------------------------------
// The reading of open values: value -> effect
//
// SCSI_MODE written
//  0x00  manual: no automatic transfer; SCSI_DATA reads handshake input
//        bytes; reselections are not reported.
//  0x01  command "clear", not a mode: ends arbitration (releases the
//        arbitration BSY and ID, clears CTRL_ARB_WON), drops a SCSI_DATA
//        byte not yet handshaken, empties the FIFO. The mode is unchanged.
//        The next access must be a SCSI_MODE write (breach otherwise).
//  0x04  arbitrate: waits for the bus to be free for the bus free delay,
//        asserts BSY and the SCSI_IDBUS byte, and after the arbitration
//        delay sets CTRL_ARB_WON unless a higher ID is on the data lines or
//        another device asserts SEL (then it lets go: lost). The
//        arbitration drive lasts until the next SCSI_MODE write.
//  0x08  output: SCSI_DATA writes go to the target (COMMAND, MESSAGE OUT).
//        A SCSI_DATA write in a mode without bit 0x08 is a breach.
//  0x10  idle: a reselection (SEL and I/O with BSY released) raises event
//        0x08.
//  0x20  command "acknowledge bus reset": clears event 0x40. The mode is
//        unchanged.
//  0x80  data in: with SCSI_CTRL 0x90, the FIFO fills from the target by
//        itself in the DATA IN phase.
//  0xC8  data out: with SCSI_CTRL 0x90, the FIFO empties to the target by
//        itself in the DATA OUT phase; bit 0x08 as for 0x08.
//  any other value: breach.
//
// SCSI_CTRL written
//  0x00  off: interrupt output disabled; no connected events.
//  0x40  idle: interrupt output enabled; idle events only (0x08, 0x40).
//  0x80  connected: interrupt output enabled; events 0x04 and 0x02 are
//        reported too.
//  0x90  connected + FIFO transfer: bit 0x10 lets the FIFO handshake in
//        the phase that SCSI_MODE 0x80 or 0xC8 set up.
//  any other value: breach.
//
// Event register (SCSI_MODE read); reading it clears nothing.
//  0x08  reselection: SCSI_MODE is 0x10 and the bus shows SEL and I/O
//        with BSY released (a level).
//  0x04  a target is requesting: connected (CTRL bit 0x80), BSY, and a REQ
//        that no handshake has answered yet (a level: set from REQ until
//        the byte is handshaken). Not raised while the FIFO transfer is
//        on (CTRL bit 0x10 with SCSI_MODE 0x80 or 0xC8): then REQ in the
//        set-up phase is the FIFO's to serve, and REQ in any other phase
//        raises 0x02 instead. The one exception is DATA OUT with an empty
//        FIFO: the FIFO has nothing to answer the REQ with, so 0x04 asks
//        the driver for data (this is what the phase loop's data-out
//        fallback, CTRL 0x90 then SCSI_MODE 0xC8, waits for).
//  0x02  phase mismatch during a FIFO transfer: the FIFO transfer is on,
//        and the target requests in a phase other than the one set up.
//        The transfer does not handshake that REQ; writing SCSI_CTRL 0x80
//        (FIFO bit off) turns the event into 0x04.
//  0x40  bus reset by another device seen (latched until SCSI_MODE 0x20).
//  0x01, 0x10, 0x20, 0x80: always 0.
// CTRL_IRQ (0x01 of SCSI_CTRL) reads set while any of 0x4E is set.
// CTRL_ARB_WON (0x02) reads set from a won arbitration to SCSI_MODE 0x01
//   or the next arbitration.
// The interrupt line (irq_asserted) is CTRL_IRQ while SCSI_CTRL is not
//   0x00 and the card is present.
//
// SCSI_SYNC written
//  0x00      asynchronous.
//  0xC0|n    synchronous, period 100 + 50n ns (n = low 6 bits).
//  0x80|n    synchronous, period 200 + 50n ns (n = low 6 bits, n < 0x40).
//  0x01-0x7F breach.
//  The setting applies to the FIFO's data-phase handshakes only (SCSI-2:
//  synchronous transfer is for DATA phases); in sync, ACK is a pulse of
//  half the period, ACK edges at least a period apart.
//  In every mode each REQ edge counts as one byte owed until answered (up
//  to the target's offset), even if REQ falls before the answer: a
//  synchronous target met with SCSI_SYNC 0x00 gets one ACK pulse per REQ,
//  at the chip's asynchronous pace. Owed REQs are forgotten at a phase
//  change and at bus free.
//
//  A REQ edge answered after REQ has already fallen (a synchronous target
//  met with SCSI_SYNC 0x00, and the REQs a full or empty FIFO held back)
//  is answered no sooner after the previous ACK than it came after the
//  previous REQ: the chip replays the target's pace, never a faster one.
//
// SCSI_WIDE: 0x80 asks for 32-bit FIFO access and reads back 0x80 when
//   granted (a setting: granted always, never, or refused once in every
//   n requests); 0x00 ends it. The two writes frame one pass: between them
//   only SCSI_WIDE reads and 32-bit SCSI_FIFO accesses belong; any other
//   access, or a second 0x80, is a breach (the gate left open). A 32-bit
//   FIFO access without the grant is a breach.
//
// SCSI_BUS 0x00 and 0x80 both assert no line; they differ in whether the
//   chip holds the bus as the initiator (BUS_DRIVE). While it does, a
//   SCSI_DATA read is a handshake and needs a REQ to answer; after 0x00 the
//   chip has let go, and a SCSI_DATA read with no REQ waiting only returns
//   the data lines (the read that follows the release at the end of a
//   connection).
//
// SCSI_DATA
//  write: the byte waits for REQ in an output phase; at REQ the chip puts
//    it on the data lines and asserts ACK after the deskew + cable skew
//    delay, and releases ACK after the target releases REQ. A write
//    while the previous byte is not yet handshaken, or while the target
//    is sending (I/O with REQ), is a breach.
//  read: an input: only in SCSI_MODE 0x00 or 0x80 (breach in another
//    mode). When REQ in an input phase awaits an answer, returns the byte
//    latched at REQ and asserts ACK at once (released after REQ falls).
//    A MESSAGE IN byte must have been looked at through SCSI_IDBUS before
//    it is acknowledged (breach: a byte acknowledged unseen). With no REQ
//    to answer the read handshakes nothing and returns the data lines; it
//    is a breach while the chip holds the bus (BUS_DRIVE) or while the
//    target is asking for an output byte.
//
// SCSI_IDBUS read: the data lines without a handshake. Meaningful while SEL
//   is on the bus (the IDs of a reselection) and, in a connection, only in
//   MESSAGE IN with a REQ waiting and SCSI_MODE 0x00 (manual: the data
//   lines reach the register only when no automatic transfer owns them).
//   Any other read while a target holds BSY is a breach, and so is a second
//   read of the same byte with no acknowledge between (a REQ answered by
//   reading again).
//
// FIFO: 2048 bytes. A write that would overflow it, and a read of more
//   bytes than it holds, are breaches (the access is dropped; a read
//   returns all ones). It holds bytes of one direction at a time: reading
//   back bytes written for the target, or writing into bytes that came from
//   the target, is a breach. SCSI_MODE 0x01 empties it. A phase change
//   stops the transfer with the FIFO as it is.
//
// Card removal: from then on every port reads all ones and writes are
//   dropped; the chip lets go of every line; the interrupt line drops.
// ---------------------------------------------------------------------------
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "io_space.h"
#include "scsi_bus.h"

namespace sim {

class BurstEngine;

namespace chip {

// Register offsets.
inline constexpr std::uint16_t kData = 0;
inline constexpr std::uint16_t kBus = 1;
inline constexpr std::uint16_t kCtrl = 2;
inline constexpr std::uint16_t kSync = 3;
inline constexpr std::uint16_t kMode = 4;
inline constexpr std::uint16_t kReg5 = 5;
inline constexpr std::uint16_t kScratch = 7;
inline constexpr std::uint16_t kIdBus = 8;
inline constexpr std::uint16_t kReg9 = 9;
inline constexpr std::uint16_t kWide = 11;
inline constexpr std::uint16_t kFifo = 12;
inline constexpr std::uint16_t kFifoCount = 14;
inline constexpr unsigned kPortCount = 16;
inline constexpr std::size_t kFifoSize = 2048;

// SCSI_BUS written.
inline constexpr std::uint8_t kBusRst = 0x01;
inline constexpr std::uint8_t kBusSel = 0x02;
inline constexpr std::uint8_t kBusBsy = 0x04;
inline constexpr std::uint8_t kBusAtn = 0x08;
inline constexpr std::uint8_t kBusDrive = 0x80;

// SCSI_BUS read.
inline constexpr std::uint8_t kStatBsy = 0x01;
inline constexpr std::uint8_t kStatMsg = 0x02;
inline constexpr std::uint8_t kStatIo = 0x04;
inline constexpr std::uint8_t kStatCd = 0x08;
inline constexpr std::uint8_t kStatReq = 0x10;
inline constexpr std::uint8_t kStatSel = 0x20;

// SCSI_CTRL written.
inline constexpr std::uint8_t kCtrlOff = 0x00;
inline constexpr std::uint8_t kCtrlIdle = 0x40;
inline constexpr std::uint8_t kCtrlConnected = 0x80;
inline constexpr std::uint8_t kCtrlFifo = 0x90;
inline constexpr std::uint8_t kCtrlFifoBit = 0x10;
// SCSI_CTRL read.
inline constexpr std::uint8_t kCtrlIrq = 0x01;
inline constexpr std::uint8_t kCtrlArbWon = 0x02;

// SCSI_MODE written.
inline constexpr std::uint8_t kModeManual = 0x00;
inline constexpr std::uint8_t kModeClear = 0x01;
inline constexpr std::uint8_t kModeArbitrate = 0x04;
inline constexpr std::uint8_t kModeOutput = 0x08;
inline constexpr std::uint8_t kModeIdle = 0x10;
inline constexpr std::uint8_t kModeAckReset = 0x20;
inline constexpr std::uint8_t kModeDataIn = 0x80;
inline constexpr std::uint8_t kModeDataOut = 0xC8;

// Event register (SCSI_MODE read).
inline constexpr std::uint8_t kEventMismatch = 0x02;
inline constexpr std::uint8_t kEventRequest = 0x04;
inline constexpr std::uint8_t kEventReselect = 0x08;
inline constexpr std::uint8_t kEventBusReset = 0x40;
inline constexpr std::uint8_t kEventMask = 0x4E;

// SCSI_WIDE.
inline constexpr std::uint8_t kWideRequest = 0x80;
inline constexpr std::uint8_t kWideGranted = 0x80;

// What SCSI_REG9 reads while the card is present.
inline constexpr std::uint8_t kReg9Value = 0x3A;

// Synchronous period of a SCSI_SYNC value in ns; 0 for asynchronous.
constexpr Nanos sync_period_ns(std::uint8_t v) {
  if (v >= 0xC0) return 100 + 50 * Nanos(v & 0x3F);
  if (v >= 0x80) return 200 + 50 * Nanos(v & 0x3F);
  return 0;
}

// Names for traces ("SCSI_MODE"); "port N" for ports without one.
std::string register_name(std::uint16_t offset);

}  // namespace chip

// The chip's own reaction times.
namespace chip_timing {
// Data on the lines before ACK: one deskew delay plus the cable skew delay
// (45 + 10 ns), the SCSI-2 set-up time for the initiator's data.
inline constexpr Nanos kCableSkewDelay = 10;
inline constexpr Nanos kAckSetup = timing::kDeskewDelay + kCableSkewDelay;
// The sequencer answers a line change within one 20 MHz clock.
inline constexpr Nanos kSequencerDelay = 50;
}  // namespace chip_timing

struct ModelBreach {
  Nanos time;
  std::string text;
};

class ProtocolChip final : public IoDevice, public BusDevice {
 public:
  // Attaches to the bus at once, driving nothing.
  ProtocolChip(Clock& clock, ScsiBus& bus, std::string name = "chip");
  ~ProtocolChip() override;
  ProtocolChip(const ProtocolChip&) = delete;
  ProtocolChip& operator=(const ProtocolChip&) = delete;

  // ---- IoDevice: the 16 ports
  std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
  void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;

  // ---- BusDevice
  void on_bus_change(ScsiBus& bus, Drive before) override;

  // ---- the socket
  // The ports answer only while gate() is true (the bridge's I/O window);
  // otherwise reads give all ones and writes are lost. No gate: always open.
  void set_window_gate(std::function<bool()> gate) { gate_ = std::move(gate); }
  // Pulls the card now, or at virtual time t.
  void remove_card();
  void remove_card_at(Nanos t);
  // A fresh card (power-on register values) goes into the socket.
  void insert_card();
  bool present() const { return present_; }
  // Told whenever the card goes or comes (the bridge's card-detect bits).
  void set_presence_observer(std::function<void(bool)> obs) { presence_observer_ = std::move(obs); }

  // ---- the interrupt line: CTRL_IRQ while armed (SCSI_CTRL not 0x00).
  bool irq_asserted() const;

  // ---- settings
  void set_wide_grant(bool grant) { grant_wide_ = grant; }
  // Refuses one 32-bit request in every n (0: refuses none); the first
  // refusal is the n-th request.
  void set_wide_refuse_every(unsigned n) { wide_refuse_every_ = n; }
  // The fast path of the data phases (sim/burst.h): FIFO data moves between
  // the chip and a target in bursts with the timing of the handshakes,
  // whenever nothing needs the individual edges. Off: every byte at signal
  // level, the reference.
  void set_fast_data_path(bool on);
  bool fast_data_path() const { return fast_ != nullptr; }
  // Data phases the fast path has taken so far.
  std::uint64_t bursts() const;

  // ---- strictness: accesses outside the contract
  const std::vector<ModelBreach>& breaches() const { return breaches_; }
  void clear_breaches() { breaches_.clear(); }
  std::string breach_report() const;

  // ---- inspection (tests and traces)
  std::uint8_t mode() const { return mode_; }
  std::uint8_t ctrl() const { return ctrl_; }
  std::uint8_t sync() const { return sync_; }
  std::uint8_t event_register() const {
    catch_up();
    return events();
  }
  std::size_t fifo_count() const {
    catch_up();
    return fifo_count_;
  }
  const Drive& driving() const { return driving_; }
  ScsiBus::Handle bus_handle() const { return handle_; }

 private:
  friend class BurstEngine;
  enum class Arb : std::uint8_t { kIdle, kWaitFree, kArbitrating, kWon, kLost };
  enum class Hs : std::uint8_t { kIdle, kSetup, kAck, kRelease };

  bool open() const { return present_ && (!gate_ || gate_()); }
  void breach(std::string text);
  void power_on_state();
  [[gnu::always_inline]] inline void update_drive();
  Drive compute_drive() const;
  std::uint8_t status_byte() const;
  std::uint8_t events() const;
  bool fifo_on() const { return (ctrl_ & chip::kCtrlFifoBit) && (mode_ == chip::kModeDataIn || mode_ == chip::kModeDataOut); }
  bool fifo_serves(Phase p) const {
    if (!fifo_on()) return false;
    return mode_ == chip::kModeDataIn ? p == Phase::kDataIn : p == Phase::kDataOut;
  }
  bool sync_for(Phase p) const { return sync_ != 0 && (p == Phase::kDataIn || p == Phase::kDataOut); }

  // The ports, as they answer at signal level.
  std::uint32_t read_port(std::uint16_t offset, unsigned width);
  void write_port(std::uint16_t offset, unsigned width, std::uint32_t value);
  // While a burst runs: it first catches up to now (and ends, when the
  // access needs the bus as it really is).
  std::uint32_t read_port_in_burst(std::uint16_t offset, unsigned width);
  void write_port_in_burst(std::uint16_t offset, unsigned width, std::uint32_t value);
  void catch_up() const;
  // The bus lines, with REQ and ACK as they are now also during a burst.
  std::uint16_t live_lines() const;

  void write_bus(std::uint8_t v);
  void write_mode(std::uint8_t v);
  void write_data(std::uint8_t v);
  std::uint8_t read_data();
  void write_fifo(unsigned width, std::uint32_t v);
  std::uint32_t read_fifo(unsigned width);
  std::uint8_t read_idbus();
  bool req_waiting() const;
  void check_wide_frame(std::uint16_t offset, unsigned width, bool write);
  // The REQ handshake bookkeeping runs for every byte, at signal level and
  // in bursts alike: it stays inline.
  void owe_req(Nanos at) {
    if (owed_ < static_cast<int>(req_at_.size())) req_at_[(req_head_ + owed_) % req_at_.size()] = at;
    ++owed_;
    ++req_serial_;
  }
  // The oldest REQ owed is answered now; returns the time of its edge.
  Nanos answer_req() {
    const Nanos t = req_at_[req_head_];
    req_head_ = (req_head_ + 1) % req_at_.size();
    --owed_;
    answered_req_at_ = t;
    answered_any_ = true;
    return t;
  }
  // Answers the oldest REQ owed; its ACK comes at `at` or later.
  // Asynchronous, answering a REQ that has already fallen: no sooner after
  // the last ACK than this REQ came after the last one answered.
  Nanos answer_owed(Nanos at, bool req_asserted) {
    const bool fell = owed_ > 1 || !req_asserted;
    const bool paced = !hs_sync_ && fell && answered_any_;
    const Nanos gap = req_at_[req_head_] - answered_req_at_;
    answer_req();
    if (paced && at < last_ack_up_ + gap) at = last_ack_up_ + gap;
    return at;
  }
  // Whether the FIFO may take a byte from the target: not while it holds
  // bytes written for the target.
  bool fifo_takes_input() {
    if (fifo_count_ == 0) fifo_output_ = false;
    if (fifo_output_) [[unlikely]] {
      input_joins_output();
      return false;
    }
    return true;
  }
  [[gnu::cold]] void input_joins_output();
  void forget_reqs();

  // The handshake engine (SCSI_DATA and FIFO share it).
  // Most calls find nothing to answer; that test stays inline.
  void try_service() {
    if (burst_) [[unlikely]] {
      service_in_burst();
      return;
    }
    if (present_ && hs_ == Hs::kIdle && owed_ > 0) service();
  }
  void service_in_burst();
  void service();
  void raise_ack();
  void release_ack();
  void schedule_raise(Nanos at);
  void schedule_release(Nanos at);
  void reset_handshake();
  void latch_push(std::uint8_t b) {
    if (latch_count_ == latch_.size()) [[unlikely]] {
      latch_overflow();
      return;
    }
    latch_[(latch_head_ + latch_count_) % latch_.size()] = b;
    ++latch_count_;
  }
  std::uint8_t latch_pop() {
    const std::uint8_t b = latch_[latch_head_];
    latch_head_ = (latch_head_ + 1) % latch_.size();
    --latch_count_;
    return b;
  }
  [[gnu::cold]] void latch_overflow();

  // Arbitration.
  void arbitration_try();
  void arbitration_decide();
  void end_arbitration();

  void bus_reset_seen();
  void clear_chip();

  Clock& clock_;
  ScsiBus& bus_;
  ScsiBus::Handle handle_;
  std::string name_;
  std::function<bool()> gate_;
  std::function<void(bool)> presence_observer_;
  bool present_ = true;
  bool grant_wide_ = true;
  unsigned wide_refuse_every_ = 0;
  unsigned long wide_requests_ = 0;

  // Registers.
  std::uint8_t bus_ctrl_ = 0;
  std::uint8_t ctrl_ = 0;
  std::uint8_t sync_ = 0;
  std::uint8_t mode_ = 0;
  std::uint8_t scratch_ = 0;
  std::uint8_t idbus_ = 0;
  bool wide_open_ = false;     // granted
  bool wide_framed_ = false;   // between SCSI_WIDE 0x80 and 0x00
  bool rst_seen_ = false;
  bool expect_mode_write_ = false;  // after SCSI_MODE 0x01

  // Arbitration.
  Arb arb_ = Arb::kIdle;
  bool arb_won_ = false;
  bool arb_drive_ = false;
  Nanos free_since_ = 0;
  std::uint64_t arb_epoch_ = 0;

  // Handshake.
  Hs hs_ = Hs::kIdle;
  bool hs_sync_ = false;
  Nanos hs_period_ = 0;
  int owed_ = 0;  // REQ assertions not answered yet
  bool ack_ = false;
  bool out_valid_ = false;
  std::uint8_t out_byte_ = 0;
  bool has_pending_write_ = false;
  std::uint8_t pending_write_ = 0;
  Nanos earliest_ack_ = 0;
  Nanos last_ack_up_ = 0;
  std::uint64_t hs_epoch_ = 0;
  std::array<std::uint8_t, 256> latch_{};  // input bytes latched at REQ
  unsigned latch_head_ = 0, latch_count_ = 0;
  // Times of the REQ edges still owed, oldest first, and of the last one
  // answered: the pace of a REQ replayed after it fell.
  std::array<Nanos, 256> req_at_{};
  unsigned req_head_ = 0;
  Nanos answered_req_at_ = 0;
  bool answered_any_ = false;  // in this phase
  // Each REQ edge gets a number; SCSI_IDBUS reads note the one they saw.
  std::uint64_t req_serial_ = 0;
  std::uint64_t idbus_seen_serial_ = 0;  // 0: none

  // FIFO direction: true when it holds bytes written for the target.
  bool fifo_output_ = false;

  // FIFO ring.
  std::array<std::uint8_t, chip::kFifoSize> fifo_{};
  std::size_t fifo_head_ = 0, fifo_count_ = 0;

  Drive driving_;
  std::uint16_t last_seen_ = 0;  // bus lines at the last notification
  std::vector<ModelBreach> breaches_;

  // The fast path: the engine (null: off), the burst running now (null:
  // none), and the card pulls still to come, during which no burst starts.
  std::unique_ptr<BurstEngine> fast_;
  BurstEngine* burst_ = nullptr;
  unsigned pulls_due_ = 0;
};

}  // namespace sim
