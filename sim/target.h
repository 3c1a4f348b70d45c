// The target side of SCSI-2 at signal level.
//
// Target is the protocol engine for one SCSI ID: it answers selection (with
// or without ATN), runs every information phase with a correct REQ/ACK
// handshake (asynchronous, or synchronous at the agreed period and offset),
// takes and sends messages, disconnects and reselects with arbitration. It
// knows nothing about commands: each logical unit is a LogicalUnit, a table
// of handlers by opcode, and the engine only hands it CDBs.
//
// Everything runs on the virtual clock: bus delays are scheduled events,
// each a named, overridable constant below. A bus reset (RST) ends whatever
// the target was doing.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scsi_bus.h"
#include "target_script.h"

namespace sim {

// SCSI-2 status bytes.
enum class Status : std::uint8_t {
  kGood = 0x00,
  kCheckCondition = 0x02,
  kConditionMet = 0x04,
  kBusy = 0x08,
};

// SCSI-2 message codes (one-byte, and the extended message lead-in).
enum class Message : std::uint8_t {
  kCommandComplete = 0x00,
  kExtended = 0x01,
  kSaveDataPointers = 0x02,
  kRestorePointers = 0x03,
  kDisconnect = 0x04,
  kAbort = 0x06,
  kMessageReject = 0x07,
  kNoOperation = 0x08,
  kBusDeviceReset = 0x0C,
  kIdentify = 0x80,
};
inline constexpr std::uint8_t kExtendedSdtr = 0x01;
inline constexpr std::uint8_t kIdentifyDiscPriv = 0x40;

// Sense keys used by the models.
namespace sense_key {
inline constexpr std::uint8_t kNoSense = 0x00;
inline constexpr std::uint8_t kNotReady = 0x02;
inline constexpr std::uint8_t kMediumError = 0x03;
inline constexpr std::uint8_t kIllegalRequest = 0x05;
inline constexpr std::uint8_t kUnitAttention = 0x06;
inline constexpr std::uint8_t kDataProtect = 0x07;
inline constexpr std::uint8_t kAbortedCommand = 0x0B;
inline constexpr std::uint8_t kMiscompare = 0x0E;
}  // namespace sense_key

struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  bool operator==(const Sense&) const = default;
};
inline constexpr Sense kSenseNone{};
inline constexpr Sense kSenseInvalidOpcode{sense_key::kIllegalRequest, 0x20, 0x00};
inline constexpr Sense kSenseLbaOutOfRange{sense_key::kIllegalRequest, 0x21, 0x00};
inline constexpr Sense kSenseInvalidField{sense_key::kIllegalRequest, 0x24, 0x00};
inline constexpr Sense kSenseLunNotSupported{sense_key::kIllegalRequest, 0x25, 0x00};
inline constexpr Sense kSensePowerOnReset{sense_key::kUnitAttention, 0x29, 0x00};
inline constexpr Sense kSenseWriteProtected{sense_key::kDataProtect, 0x27, 0x00};
inline constexpr Sense kSenseNotReady{sense_key::kNotReady, 0x04, 0x02};
inline constexpr Sense kSenseOverlapped{sense_key::kAbortedCommand, 0x4E, 0x00};
inline constexpr Sense kSenseMiscompare{sense_key::kMiscompare, 0x1D, 0x00};

// Opcodes the base unit and the models use.
namespace opcode {
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kRead6 = 0x08;
inline constexpr std::uint8_t kWrite6 = 0x0A;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kStartStopUnit = 0x1B;
inline constexpr std::uint8_t kReadCapacity10 = 0x25;
inline constexpr std::uint8_t kRead10 = 0x28;
inline constexpr std::uint8_t kWrite10 = 0x2A;
inline constexpr std::uint8_t kVerify10 = 0x2F;
inline constexpr std::uint8_t kSynchronizeCache10 = 0x35;
inline constexpr std::uint8_t kReadToc = 0x43;
inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kRead16 = 0x88;
inline constexpr std::uint8_t kWrite16 = 0x8A;
inline constexpr std::uint8_t kServiceActionIn16 = 0x9E;  // service action 10h: READ CAPACITY(16)
}  // namespace opcode

// One command as a logical unit sees it. The handler fills data_in (bytes
// for the initiator) or asks for data_out_length bytes and sets
// on_data_out, which runs once they arrived. The status is GOOD unless the
// handler says otherwise.
struct Command {
  std::array<std::uint8_t, 16> cdb{};
  unsigned cdb_length = 0;
  unsigned lun = 0;
  std::vector<std::uint8_t> data_in;
  std::size_t data_out_length = 0;
  std::function<void(Command&, const std::vector<std::uint8_t>&)> on_data_out;
  Status status = Status::kGood;

  std::uint8_t opcode() const { return cdb[0]; }
};

// A logical unit: a command set as a table of handlers by opcode. The
// default handler answers CHECK CONDITION with ILLEGAL REQUEST, INVALID
// COMMAND OPERATION CODE. The base serves REQUEST SENSE, TEST UNIT READY and
// INQUIRY, and decides unit attention in one place (execute()).
class LogicalUnit {
 public:
  using Handler = std::function<void(Command&)>;

  // device_type: peripheral device type of INQUIRY byte 0.
  explicit LogicalUnit(std::uint8_t device_type = 0x00, bool removable = false);
  virtual ~LogicalUnit() = default;
  LogicalUnit(const LogicalUnit&) = delete;
  LogicalUnit& operator=(const LogicalUnit&) = delete;

  // Runs one command. A pending unit attention answers every command but
  // INQUIRY and REQUEST SENSE with CHECK CONDITION (the sense then holds it);
  // REQUEST SENSE reports it and clears it.
  void execute(Command& cmd);

  void set_handler(std::uint8_t op, Handler h) { handlers_[op] = std::move(h); }
  void clear_handler(std::uint8_t op) { handlers_[op] = nullptr; }

  // Power-on and bus reset (or BUS DEVICE RESET): unit attention 06h/29h/00h.
  void reset();
  bool unit_attention() const { return unit_attention_; }
  void clear_unit_attention() { unit_attention_ = false; }
  const Sense& sense() const { return sense_; }
  void set_sense(const Sense& s) { sense_ = s; }

  void set_inquiry_strings(std::string vendor, std::string product, std::string revision);
  // The unit serial number of VPD page 80h (and of the identifier in 83h).
  void set_serial(std::string serial) { serial_ = std::move(serial); }
  std::uint8_t device_type() const { return device_type_; }

  // Handler helpers.
  void check_condition(Command& cmd, const Sense& s);
  // Truncates reply to the allocation length and makes it the data-in.
  static void reply(Command& cmd, std::vector<std::uint8_t> data, std::size_t allocation);

 protected:
  virtual std::vector<std::uint8_t> inquiry_data() const;
  // A vital product data page, or nothing when the unit does not keep it.
  // The base keeps 00h (the supported pages), 80h (unit serial number) and
  // 83h (device identification: a T10 vendor ID designator).
  virtual std::optional<std::vector<std::uint8_t>> vpd_page(std::uint8_t page) const;

 private:
  void request_sense(Command& cmd);
  void inquiry(Command& cmd);

  std::uint8_t device_type_;
  bool removable_;
  std::string vendor_ = "CARDSCSI";
  std::string product_ = "SIM DEVICE";
  std::string revision_ = "1.0";
  std::string serial_ = "00000000";
  bool unit_attention_ = true;  // power-on
  Sense sense_;
  std::array<Handler, 256> handlers_;
};

// The target's answer to an SDTR from the initiator.
enum class SdtrAnswer : std::uint8_t {
  kAccept,   // the offer, slowed to sdtr_factor and capped at sdtr_offset
  kFixed,    // always sdtr_factor / sdtr_offset, whatever was offered
  kAsync,    // offset 0
  kReject,   // MESSAGE REJECT
};

enum class DisconnectPolicy : std::uint8_t {
  kNever,
  kBeforeData,  // DISCONNECT before the data phase, for a seek
  kEveryN,      // SAVE DATA POINTERS + DISCONNECT every disconnect_every bytes
};

enum class OutOfOrder : std::uint8_t {
  kNone,
  kStatusFirst,   // STATUS and COMMAND COMPLETE without taking a CDB
  kDataInFirst,   // four DATA IN bytes before the COMMAND phase
};

struct TargetFaults {
  bool no_selection_answer = false;  // behaves as an absent ID
  bool hold_bsy = false;             // answers selection, then holds BSY forever
  std::optional<Phase> stuck_req;    // the first REQ in this phase never goes away
  // Unexpected bus free: the target lets go of the bus in this phase after
  // bus_free_after_bytes bytes of it.
  std::optional<Phase> bus_free_in;
  std::size_t bus_free_after_bytes = 0;
  // Sends, before the COMMAND phase, an extended message of this length
  // (0: off; 256 and up are sent as length byte 0x00 = 256).
  unsigned long_message_length = 0;
  std::size_t extra_data_in = 0;   // DATA IN bytes beyond what the command gives
  std::size_t extra_data_out = 0;  // DATA OUT bytes asked beyond what the command takes
  OutOfOrder out_of_order = OutOfOrder::kNone;
  // After the CDB, every command follows this script (target_script.h).
  std::shared_ptr<const TargetScript> script;
};

struct TargetSettings {
  SdtrAnswer sdtr = SdtrAnswer::kAccept;
  std::uint8_t sdtr_factor = 25;  // 100 ns
  std::uint8_t sdtr_offset = 8;

  DisconnectPolicy disconnect = DisconnectPolicy::kNever;
  std::size_t disconnect_every = 512;
  bool restore_pointers_on_reselect = false;  // RESTORE POINTERS after IDENTIFY
  // Once per command, after this many data bytes since the last save point,
  // send RESTORE POINTERS and repeat them (a retried transfer). 0: off.
  std::size_t restore_after_bytes = 0;

  Nanos command_latency = 20 * kMicrosecond;  // CDB taken to next phase
  Nanos seek_latency = 2 * kMillisecond;      // disconnected time (or held, if it cannot disconnect)
  Nanos byte_latency = 40;                    // target's reaction to each ACK edge
  // Time every command takes before its data phase (its status phase when
  // it has no data), whatever the policy: disconnected where the policy and
  // the initiator allow it, else with BSY held. 0: only the seek above.
  Nanos latency = 0;

  unsigned reselect_attempts = 8;
  Nanos reselect_retry_delay = 1 * kMillisecond;

  TargetFaults faults;
};

class Target : public BusDevice {
 public:
  static constexpr int kInitiatorId = 7;

  Target(ScsiBus& bus, int id, TargetSettings settings = {});
  ~Target() override;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Puts a logical unit at lun (0-7). An empty LUN answers INQUIRY with
  // peripheral qualifier 3 / type 1Fh and everything else with CHECK
  // CONDITION, LOGICAL UNIT NOT SUPPORTED.
  void attach_lun(unsigned lun, LogicalUnit& unit);

  int id() const { return id_; }
  TargetSettings& settings() { return settings_; }
  bool connected() const { return cur_.has_value(); }
  std::size_t disconnected_commands() const { return disconnected_.size(); }
  std::uint8_t sync_factor() const { return sync_factor_; }
  std::uint8_t sync_offset() const { return sync_offset_; }

  std::uint64_t commands_completed() const { return completed_; }
  std::uint64_t reselections() const { return reselections_; }

  // Fault: at time `at`, reselects the initiator as if a command were
  // pending on lun, then sends GOOD and COMMAND COMPLETE.
  void reselect_without_command(Nanos at, unsigned lun = 0);

  void on_bus_change(ScsiBus& bus, Drive before) override;

 protected:
  // Bus delays (SCSI-2), each overridable.
  virtual Nanos bus_settle_delay() const { return timing::kBusSettleDelay; }
  virtual Nanos bus_free_delay() const { return timing::kBusFreeDelay; }
  virtual Nanos bus_clear_delay() const { return timing::kBusClearDelay; }
  virtual Nanos arbitration_delay() const { return timing::kArbitrationDelay; }
  virtual Nanos deskew_delay() const { return timing::kDeskewDelay; }
  // Data valid before REQ: a deskew delay plus a cable skew delay (10 ns).
  virtual Nanos data_setup_delay() const { return timing::kDeskewDelay + 10; }
  virtual Nanos selection_timeout() const { return timing::kSelectionTimeout; }
  virtual Nanos selection_abort_time() const { return timing::kSelectionAbortTime; }

 private:
  // The fast path of the data phases runs this target's handshake on its
  // own fields (sim/burst.h).
  friend class BurstEngine;

  enum class Stage : std::uint8_t { kCommand, kExecute, kSeek, kData, kStatus, kCompleteMessage, kScript };
  enum class Action : std::uint8_t { kNone, kDisconnect, kComplete };
  enum class Wait : std::uint8_t { kNone, kAckTrue, kAckFalse };

  struct Nexus {
    unsigned lun = 0;
    bool identified = false;
    bool disc_priv = false;
    Stage stage = Stage::kCommand;
    Command cmd;
    std::vector<std::uint8_t> data_out;
    std::size_t total = 0;  // data bytes of the phase (with any fault surplus)
    std::size_t pos = 0;    // data pointer
    std::size_t saved = 0;  // saved data pointer
    bool input = false;     // data direction: DATA IN
    bool ready = true;      // may reselect
    bool can_reselect = false;  // the selection named the initiator
    std::uint64_t tag = 0;
    bool restored = false;  // restore_after_bytes done
    bool out_of_order_done = false;
    bool long_message_done = false;
    Nanos reconnect_latency = 0;
    ScriptCursor script;                   // Stage::kScript: the next step
    std::vector<std::uint8_t> script_buf;  // Stage::kScript: the bytes of the step
    bool script_took_sdtr = false;         // Stage::kScript: the last msgout set the transfer mode
  };
  struct OutMessage {
    std::vector<std::uint8_t> bytes;
    Action action;
  };
  // One transfer of `count` bytes in the current phase.
  // Whether the transfer just started in phase p moves plain bytes, each
  // with one handshake that nothing but the two parties act on, so that the
  // fast path may run it without its edges. Not when a fault acts inside a
  // handshake (stuck REQ, bus free after some bytes). A script acts only
  // between transfers: each of its datain and dataout steps is one transfer,
  // and its other steps are not data phases; a step that acted inside a
  // transfer would be refused here.
  bool plain_transfer(Phase p) const {
    return x_.count != 0 && x_.input == (p == Phase::kDataIn) && !x_.stuck && x_.drop_at == SIZE_MAX;
  }

  struct Xfer {
    bool active = false;
    bool input = false;  // target sends
    bool sync = false;
    Nanos period = 0;
    unsigned offset = 0;
    const std::uint8_t* tx = nullptr;
    std::vector<std::uint8_t>* rx = nullptr;
    std::size_t count = 0;
    std::size_t reqs = 0;
    std::size_t acks = 0;
    std::size_t drop_at = SIZE_MAX;  // unexpected bus free after this many bytes
    bool stuck = false;
    bool req_on = false;
    bool offset_wait = false;
    bool atn_at_ack = false;
    Wait wait = Wait::kNone;
  };

  template <typename F>
  void after(Nanos delay, F f);
  void drive_lines(std::uint16_t lines);
  void drive(std::uint16_t lines, std::uint8_t data);
  bool atn() const { return (bus_.lines() & kATN) != 0; }
  LogicalUnit& unit_at(unsigned lun);

  // Selection and reselection.
  void check_selection();
  void selected();
  void try_reselect();
  void arbitrate(Nanos free_since);
  void arbitration_result();
  void reselect_answered();
  void reselect_timed_out();

  // Connection flow.
  void proceed();
  void enter_phase(Phase p, std::function<void()> then);
  void send_bytes(Phase p, const std::uint8_t* bytes, std::size_t count, std::function<void()> then);
  void receive_bytes(Phase p, std::vector<std::uint8_t>* into, std::size_t count, std::function<void()> then);
  void command_phase();
  void execute_command();
  void data_phase();
  void data_chunk_done(std::size_t chunk);
  void send_message();
  void message_out_phase();
  void message_out_next();
  void process_messages(const std::vector<std::uint8_t>& m);
  void apply_action();
  void disconnect_now();
  void release_bus();
  void drop_connection();
  void target_reset();
  void bus_reset();
  // The scripted flow (target_script.cpp).
  Nexus* script_nexus(std::uint64_t tag);
  void script_begin();
  void script_next(std::uint64_t tag);
  void script_message_out(std::uint64_t tag);
  void queue_message(std::vector<std::uint8_t> bytes, Action a = Action::kNone) {
    out_queue_.push_back(OutMessage{std::move(bytes), a});
  }

  // Handshake engine.
  void start_xfer(Phase p, std::function<void()> then);
  void xfer_next();
  void xfer_req_on();
  void xfer_req_off();
  void xfer_sync_pulse();
  void xfer_sync_req_off();
  [[gnu::always_inline]] inline void xfer_ack(bool asserted);
  void xfer_check_done();
  // One step of the handshake, scheduled at time at as the steps above
  // schedule each other (a burst that ends hands its pending step back).
  enum class XferStep : std::uint8_t { kReqOn, kReqOff, kNext, kSyncPulse, kSyncReqOff };
  void schedule_xfer_step(XferStep step, Nanos at);

  ScsiBus& bus_;
  Clock& clock_;
  ScsiBus::Handle handle_;
  int id_;
  std::uint8_t id_bit_;
  TargetSettings settings_;
  std::array<LogicalUnit*, 8> luns_{};
  std::unique_ptr<LogicalUnit> absent_;

  std::uint64_t gen_ = 0;  // bumped by a reset: events of an older generation are void
  Drive out_;              // what this target drives

  // Selection / reselection.
  bool selection_check_pending_ = false;
  bool answering_selection_ = false;
  int initiator_ = -1;
  bool selector_known_ = false;
  std::uint64_t next_tag_ = 0;
  Nanos free_since_ = 0;
  bool arbitrating_ = false;
  bool reselecting_ = false;
  std::uint64_t reselect_gen_ = 0;
  unsigned reselect_failures_ = 0;

  std::optional<Nexus> cur_;
  std::deque<Nexus> disconnected_;
  std::deque<OutMessage> out_queue_;
  Action pending_action_ = Action::kNone;
  std::uint8_t last_sent_ = 0xFF;  // first byte of the last message sent
  bool last_sent_extended_sdtr_ = false;  // and open to an answer
  bool last_sent_answerable_ = false;     // ATN was asserted at its last ACK
  std::vector<std::uint8_t> msg_buf_;
  std::vector<std::uint8_t> rx_buf_;
  Phase phase_ = Phase::kDataOut;
  bool in_phase_ = false;

  std::uint8_t sync_factor_ = 0;
  std::uint8_t sync_offset_ = 0;

  Xfer x_;
  std::function<void()> xfer_done_;

  std::uint64_t completed_ = 0;
  std::uint64_t reselections_ = 0;
};

}  // namespace sim
