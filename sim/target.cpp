#include "target.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "burst.h"

namespace sim {

// ---------------------------------------------------------------------------
// LogicalUnit

LogicalUnit::LogicalUnit(std::uint8_t device_type, bool removable)
    : device_type_(device_type), removable_(removable) {
  set_handler(opcode::kTestUnitReady, [](Command&) {});
  set_handler(opcode::kRequestSense, [this](Command& c) { request_sense(c); });
  set_handler(opcode::kInquiry, [this](Command& c) { inquiry(c); });
}

void LogicalUnit::reset() { unit_attention_ = true; }

void LogicalUnit::check_condition(Command& cmd, const Sense& s) {
  cmd.status = Status::kCheckCondition;
  cmd.data_in.clear();
  cmd.data_out_length = 0;
  cmd.on_data_out = nullptr;
  sense_ = s;
}

void LogicalUnit::reply(Command& cmd, std::vector<std::uint8_t> data, std::size_t allocation) {
  if (data.size() > allocation) data.resize(allocation);
  cmd.data_in = std::move(data);
}

void LogicalUnit::set_inquiry_strings(std::string vendor, std::string product, std::string revision) {
  vendor_ = std::move(vendor);
  product_ = std::move(product);
  revision_ = std::move(revision);
}

void LogicalUnit::execute(Command& cmd) {
  const std::uint8_t op = cmd.opcode();
  // Unit attention is decided here, for every command set alike.
  if (unit_attention_ && op != opcode::kInquiry && op != opcode::kRequestSense) {
    unit_attention_ = false;
    check_condition(cmd, kSensePowerOnReset);
    return;
  }
  if (op != opcode::kRequestSense) sense_ = kSenseNone;
  if (handlers_[op]) handlers_[op](cmd);
  else check_condition(cmd, kSenseInvalidOpcode);
}

void LogicalUnit::request_sense(Command& cmd) {
  Sense s = sense_;
  if (unit_attention_) {
    s = kSensePowerOnReset;
    unit_attention_ = false;
  }
  std::vector<std::uint8_t> d(18, 0);
  d[0] = 0x70;  // current error, fixed format
  d[2] = s.key;
  d[7] = 10;  // additional sense length
  d[12] = s.asc;
  d[13] = s.ascq;
  sense_ = kSenseNone;
  // Allocation length 0 means 4 bytes in SCSI-1; SCSI-2 reads it as 0 bytes.
  reply(cmd, std::move(d), cmd.cdb[4]);
}

std::vector<std::uint8_t> LogicalUnit::inquiry_data() const {
  std::vector<std::uint8_t> d(36, ' ');
  d[0] = device_type_;
  d[1] = removable_ ? 0x80 : 0x00;
  d[2] = 0x02;  // SCSI-2
  d[3] = 0x02;  // response data format
  d[4] = 31;    // additional length
  d[5] = 0;
  d[6] = 0;
  d[7] = 0x10;  // Sync: synchronous transfer supported
  auto put = [&](std::size_t at, std::size_t len, const std::string& s) {
    for (std::size_t i = 0; i < len; ++i) d[at + i] = static_cast<std::uint8_t>(i < s.size() ? s[i] : ' ');
  };
  put(8, 8, vendor_);
  put(16, 16, product_);
  put(32, 4, revision_);
  return d;
}

std::optional<std::vector<std::uint8_t>> LogicalUnit::vpd_page(std::uint8_t page) const {
  std::vector<std::uint8_t> d{device_type_, page, 0, 0};
  auto ascii = [&](const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) d.push_back(static_cast<std::uint8_t>(i < s.size() ? s[i] : ' '));
  };
  switch (page) {
    case 0x00:
      d.insert(d.end(), {0x00, 0x80, 0x83});
      break;
    case 0x80:
      ascii(serial_, serial_.size());
      break;
    case 0x83: {
      // One designator: code set 2 (ASCII), association 0 (the logical
      // unit), type 1 (T10 vendor ID): the vendor, then product and serial.
      const std::size_t length = 8 + 16 + serial_.size();
      d.insert(d.end(), {0x02, 0x01, 0x00, static_cast<std::uint8_t>(length)});
      ascii(vendor_, 8);
      ascii(product_, 16);
      ascii(serial_, serial_.size());
      break;
    }
    default:
      return std::nullopt;
  }
  d[3] = static_cast<std::uint8_t>(d.size() - 4);  // page length
  return d;
}

void LogicalUnit::inquiry(Command& cmd) {
  const bool evpd = (cmd.cdb[1] & 0x01) != 0;
  const bool cmddt = (cmd.cdb[1] & 0x02) != 0;
  // A page code without EVPD, or command support data, is not kept.
  if (cmddt || (!evpd && cmd.cdb[2] != 0)) {
    check_condition(cmd, kSenseInvalidField);
    return;
  }
  if (evpd) {
    auto page = vpd_page(cmd.cdb[2]);
    if (!page) {
      check_condition(cmd, kSenseInvalidField);
      return;
    }
    reply(cmd, std::move(*page), cmd.cdb[4]);
    return;
  }
  reply(cmd, inquiry_data(), cmd.cdb[4]);
}

namespace {

// The unit behind a LUN that holds nothing.
class AbsentUnit : public LogicalUnit {
 public:
  AbsentUnit() : LogicalUnit(0x1F) {
    for (int op = 0; op < 256; ++op)
      set_handler(static_cast<std::uint8_t>(op), [this](Command& c) { check_condition(c, kSenseLunNotSupported); });
    set_handler(opcode::kInquiry, [](Command& c) {
      std::vector<std::uint8_t> d(36, 0);
      d[0] = 0x7F;  // peripheral qualifier 3, type 1Fh: no unit here
      d[2] = 0x02;
      d[3] = 0x02;
      d[4] = 31;
      reply(c, std::move(d), c.cdb[4]);
    });
    set_handler(opcode::kRequestSense, [](Command& c) {
      std::vector<std::uint8_t> d(18, 0);
      d[0] = 0x70;
      d[2] = kSenseLunNotSupported.key;
      d[7] = 10;
      d[12] = kSenseLunNotSupported.asc;
      reply(c, std::move(d), c.cdb[4]);
    });
    // An absent unit has no unit attention to report.
    clear_unit_attention();
  }
};

unsigned cdb_length_for(std::uint8_t op) {
  switch (op >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;  // reserved and vendor groups: the opcode alone decides nothing
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Target: basics

Target::Target(ScsiBus& bus, int id, TargetSettings settings)
    : bus_(bus),
      clock_(bus.clock()),
      id_(id),
      id_bit_(static_cast<std::uint8_t>(1u << id)),
      settings_(std::move(settings)),
      absent_(std::make_unique<AbsentUnit>()) {
  if (id < 0 || id > 7) throw std::invalid_argument("SCSI ID out of range");
  handle_ = bus_.attach(this, "target" + std::to_string(id), kSEL | kBSY | kRST | kATN | kACK);
  free_since_ = clock_.now();
}

Target::~Target() {
  ++gen_;
  if (BurstEngine* b = bus_.burst_engine()) b->forget(*this);
}

void Target::attach_lun(unsigned lun, LogicalUnit& unit) { luns_.at(lun) = &unit; }

LogicalUnit& Target::unit_at(unsigned lun) { return (lun < 8 && luns_[lun]) ? *luns_[lun] : *absent_; }

template <typename F>
void Target::after(Nanos delay, F f) {
  std::uint64_t g = gen_;
  clock_.schedule_in(delay, [this, g, f = std::move(f)]() mutable {
    if (g == gen_) f();
  });
}

void Target::drive(std::uint16_t lines, std::uint8_t data) {
  out_ = Drive{lines, data};
  bus_.drive(handle_, out_);
}

void Target::drive_lines(std::uint16_t lines) { drive(lines, out_.data); }

void Target::release_bus() {
  in_phase_ = false;
  x_ = Xfer{};
  drive(0, 0);
}

// ---------------------------------------------------------------------------
// Bus watching

void Target::xfer_ack(bool asserted) {
  if (x_.sync) {
    if (!asserted) {
      xfer_check_done();
      return;
    }
    if (x_.acks >= x_.reqs) return;  // an ACK without REQ: ignored, the monitor reports it
    if (!x_.input) x_.rx->push_back(bus_.data());
    ++x_.acks;
    if (x_.offset_wait) {
      x_.offset_wait = false;
      after(x_.period / 2, [this] { xfer_sync_pulse(); });
    }
    return;
  }
  if (asserted && x_.wait == Wait::kAckTrue) {
    if (!x_.input) x_.rx->push_back(bus_.data());
    x_.atn_at_ack = atn();
    if (x_.stuck) {  // REQ stays asserted for good
      x_.wait = Wait::kNone;
      return;
    }
    after(settings_.byte_latency, [this] { xfer_req_off(); });
  } else if (!asserted && x_.wait == Wait::kAckFalse) {
    x_.wait = Wait::kNone;
    ++x_.acks;
    after(settings_.byte_latency, [this] { xfer_next(); });
  }
}

void Target::on_bus_change(ScsiBus& bus, Drive before) {
  const std::uint16_t now = bus.lines();
  const std::uint16_t changed = before.lines ^ now;
  if (changed & kRST) {
    if (now & kRST) bus_reset();
    return;
  }
  if (now & kRST) return;

  if ((changed & kACK) && x_.active) xfer_ack((now & kACK) != 0);

  if (changed & (kSEL | kBSY)) {
    if ((now & (kSEL | kBSY)) == 0) {
      free_since_ = clock_.now();
      if (!cur_) try_reselect();
    }
    if (!cur_ && !answering_selection_ && !selection_check_pending_ && !arbitrating_ && !reselecting_ &&
        (now & kSEL) && !(now & kBSY) && !(now & kIO) && (bus.data() & id_bit_)) {
      // Selected when SEL and our ID stay on the bus, BSY and I/O false, for
      // at least a bus settle delay.
      selection_check_pending_ = true;
      after(bus_settle_delay(), [this] { check_selection(); });
    }
    if (answering_selection_ && !(now & kSEL)) selected();
    if (reselecting_ && (changed & kBSY) && (now & kBSY) && !(out_.lines & kBSY)) reselect_answered();
  }
}

void Target::bus_reset() {
  // A bus reset ends everything: lines released, commands dropped,
  // negotiation back to asynchronous, unit attention on every unit.
  ++gen_;
  cur_.reset();
  disconnected_.clear();
  out_queue_.clear();
  pending_action_ = Action::kNone;
  selection_check_pending_ = answering_selection_ = arbitrating_ = reselecting_ = false;
  sync_factor_ = sync_offset_ = 0;
  for (LogicalUnit* u : luns_)
    if (u) u->reset();
  release_bus();
}

void Target::target_reset() {
  // BUS DEVICE RESET: as a bus reset, for this target alone; it goes bus free.
  bus_reset();
}

// ---------------------------------------------------------------------------
// Selection

void Target::check_selection() {
  selection_check_pending_ = false;
  const std::uint16_t l = bus_.lines();
  const std::uint8_t ids = bus_.data();
  if (cur_ || !(l & kSEL) || (l & (kBSY | kIO)) || !(ids & id_bit_)) return;
  if (settings_.faults.no_selection_answer) return;
  // SCSI-2: more than two ID bits is no valid selection.
  if (std::popcount(static_cast<unsigned>(ids)) > 2) return;
  std::uint8_t other = static_cast<std::uint8_t>(ids & ~id_bit_);
  // Without the initiator's ID (a SCSI-1 selection) there is no reselecting.
  selector_known_ = other != 0;
  if (other) initiator_ = std::bit_width(static_cast<unsigned>(other)) - 1;
  answering_selection_ = true;
  drive(kBSY, 0);
}

void Target::selected() {
  answering_selection_ = false;
  cur_ = Nexus{};  // not emplace(): clang 14 rejects it for a nested struct with member initializers
  cur_->ready = true;
  cur_->can_reselect = selector_known_;
  cur_->tag = ++next_tag_;
  if (settings_.faults.hold_bsy) return;  // BSY stays, nothing else happens
  after(bus_settle_delay(), [this] { proceed(); });
}

// ---------------------------------------------------------------------------
// Reselection, with arbitration

void Target::try_reselect() {
  if (cur_ || arbitrating_ || reselecting_ || initiator_ < 0) return;
  if (std::none_of(disconnected_.begin(), disconnected_.end(), [](const Nexus& n) { return n.ready; })) return;
  if (bus_.lines() & (kBSY | kSEL | kRST)) return;  // waits for the next bus free
  // Arbitration starts a bus free delay after the bus went free.
  Nanos at = std::max(clock_.now(), free_since_ + bus_free_delay());
  Nanos since = free_since_;
  after(at - clock_.now(), [this, since] { arbitrate(since); });
}

void Target::arbitrate(Nanos free_since) {
  if (cur_ || arbitrating_ || reselecting_) return;
  if ((bus_.lines() & (kBSY | kSEL | kRST)) || free_since != free_since_) {
    try_reselect();
    return;
  }
  arbitrating_ = true;
  drive(kBSY, id_bit_);
  after(arbitration_delay(), [this] { arbitration_result(); });
}

void Target::arbitration_result() {
  arbitrating_ = false;
  const std::uint8_t higher = static_cast<std::uint8_t>(~((id_bit_ << 1) - 1));
  if ((bus_.lines() & kSEL) || (bus_.data() & higher)) {
    // Lost: let go and try again at the next bus free.
    drive(0, 0);
    return;
  }
  // Won: SEL, then after a bus clear and a bus settle delay the IDs and I/O.
  reselecting_ = true;
  drive(kBSY | kSEL, id_bit_);
  after(bus_clear_delay() + bus_settle_delay(), [this] {
    drive(kBSY | kSEL | kIO, static_cast<std::uint8_t>(id_bit_ | (1u << initiator_)));
    // Two deskew delays later BSY is released; the initiator answers with BSY.
    after(2 * deskew_delay(), [this] {
      drive(kSEL | kIO, out_.data);
      std::uint64_t attempt = ++reselect_gen_;
      after(selection_timeout(), [this, attempt] {
        if (reselecting_ && attempt == reselect_gen_) reselect_timed_out();
      });
    });
  });
}

void Target::reselect_answered() {
  ++reselect_gen_;
  // The initiator holds BSY: assert ours, and two deskew delays later release
  // SEL (and the IDs). The initiator then lets go of its BSY.
  drive(kBSY | kSEL | kIO, out_.data);
  after(2 * deskew_delay(), [this] {
    reselecting_ = false;
    reselect_failures_ = 0;
    auto it = std::find_if(disconnected_.begin(), disconnected_.end(), [](const Nexus& n) { return n.ready; });
    if (it == disconnected_.end()) {
      release_bus();
      return;
    }
    cur_ = std::move(*it);
    disconnected_.erase(it);
    ++reselections_;
    drive(kBSY | kIO, 0);
    in_phase_ = false;  // I/O alone: the next phase drives its lines
    queue_message({static_cast<std::uint8_t>(0x80 | cur_->lun)});
    if (settings_.restore_pointers_on_reselect) queue_message({static_cast<std::uint8_t>(Message::kRestorePointers)});
    after(bus_settle_delay(), [this] { proceed(); });
  });
}

void Target::reselect_timed_out() {
  // Reselection time-out: withdraw the IDs, keep SEL for the selection abort
  // time, then give up the bus and try again later.
  drive(kSEL | kIO, 0);
  after(selection_abort_time(), [this] {
    if (!reselecting_) return;
    if (bus_.lines() & kBSY) {  // answered at the last moment
      reselect_answered();
      return;
    }
    reselecting_ = false;
    drive(0, 0);
    if (++reselect_failures_ >= settings_.reselect_attempts) {
      disconnected_.clear();  // the initiator is gone; the commands are lost
      return;
    }
    after(settings_.reselect_retry_delay, [this] { try_reselect(); });
  });
}

void Target::reselect_without_command(Nanos at, unsigned lun) {
  clock_.schedule(at, [this, lun, g = gen_] {
    if (g != gen_) return;
    Nexus n;
    n.lun = lun;
    n.identified = true;
    n.stage = Stage::kStatus;
    n.cmd.status = Status::kGood;
    n.tag = ++next_tag_;
    disconnected_.push_back(std::move(n));
    if (initiator_ < 0) initiator_ = kInitiatorId;
    try_reselect();
  });
}

// ---------------------------------------------------------------------------
// Connection flow

void Target::proceed() {
  if (!cur_) return;
  if (cur_->stage == Stage::kScript) {
    // The script alone decides the phases, ATN included; only IDENTIFY
    // after a reselection is queued.
    if (out_queue_.empty()) script_next(cur_->tag);
    else send_message();
    return;
  }
  if (atn()) {
    message_out_phase();
    return;
  }
  if (!out_queue_.empty()) {
    send_message();
    return;
  }
  if (pending_action_ != Action::kNone) {
    apply_action();
    return;
  }
  Nexus& n = *cur_;
  if (!n.long_message_done && settings_.faults.long_message_length != 0 && n.stage == Stage::kCommand) {
    n.long_message_done = true;
    unsigned len = std::min(settings_.faults.long_message_length, 256u);
    std::vector<std::uint8_t> m{0x01, static_cast<std::uint8_t>(len & 0xFF), kExtendedSdtr, 25, 8};
    m.resize(2 + len, 0);
    queue_message(std::move(m));
    proceed();
    return;
  }
  switch (n.stage) {
    case Stage::kCommand:
      if (!n.out_of_order_done && settings_.faults.out_of_order != OutOfOrder::kNone) {
        n.out_of_order_done = true;
        if (settings_.faults.out_of_order == OutOfOrder::kStatusFirst) {
          n.cmd.status = Status::kCheckCondition;
          n.stage = Stage::kStatus;
          proceed();
        } else {
          msg_buf_.assign({0xD0, 0xD1, 0xD2, 0xD3});
          send_bytes(Phase::kDataIn, msg_buf_.data(), msg_buf_.size(), [this] { proceed(); });
        }
        return;
      }
      command_phase();
      return;
    case Stage::kExecute:
      after(settings_.command_latency, [this] { execute_command(); });
      return;
    case Stage::kSeek:
      n.stage = n.total ? Stage::kData : Stage::kStatus;
      after(n.reconnect_latency, [this] { proceed(); });
      return;
    case Stage::kData:
      data_phase();
      return;
    case Stage::kStatus: {
      msg_buf_.assign({static_cast<std::uint8_t>(n.cmd.status)});
      n.stage = Stage::kCompleteMessage;
      send_bytes(Phase::kStatus, msg_buf_.data(), 1, [this] { proceed(); });
      return;
    }
    case Stage::kCompleteMessage:
      queue_message({static_cast<std::uint8_t>(Message::kCommandComplete)}, Action::kComplete);
      proceed();
      return;
    case Stage::kScript:  // served at the top
      return;
  }
}

void Target::command_phase() {
  rx_buf_.clear();
  receive_bytes(Phase::kCommand, &rx_buf_, 1, [this] {
    unsigned len = cdb_length_for(rx_buf_[0]);
    receive_bytes(Phase::kCommand, &rx_buf_, len - 1, [this, len] {
      Nexus& n = *cur_;
      std::copy_n(rx_buf_.begin(), len, n.cmd.cdb.begin());
      n.cmd.cdb_length = len;
      n.stage = Stage::kExecute;
      proceed();
    });
  });
}

void Target::execute_command() {
  if (!cur_) return;
  Nexus& n = *cur_;
  // Without IDENTIFY (selection without ATN) the LUN comes from the CDB.
  if (!n.identified) n.lun = n.cmd.cdb[1] >> 5;
  n.cmd.lun = n.lun;
  LogicalUnit& unit = unit_at(n.lun);
  bool overlapped = std::any_of(disconnected_.begin(), disconnected_.end(),
                                [&](const Nexus& d) { return d.lun == n.lun; });
  if (overlapped) {
    // An untagged command to a LUN that still has one: both end.
    std::erase_if(disconnected_, [&](const Nexus& d) { return d.lun == n.lun; });
    unit.check_condition(n.cmd, kSenseOverlapped);
  } else {
    unit.execute(n.cmd);
  }
  if (settings_.faults.script) {
    script_begin();
    return;
  }
  n.input = !n.cmd.data_in.empty();
  if (n.input) {
    n.total = n.cmd.data_in.size() + settings_.faults.extra_data_in;
    n.cmd.data_in.resize(n.total, 0xA5);  // the surplus is filler
  } else if (n.cmd.data_out_length > 0) {
    n.total = n.cmd.data_out_length + settings_.faults.extra_data_out;
    n.data_out.reserve(n.total);
  } else {
    n.total = 0;
  }
  n.pos = n.saved = 0;
  n.stage = n.total ? Stage::kData : Stage::kStatus;
  const bool can_disconnect = n.disc_priv && n.can_reselect;
  Nanos busy = n.total && settings_.disconnect == DisconnectPolicy::kBeforeData ? settings_.seek_latency : 0;
  if (settings_.latency) busy = settings_.latency;
  if (busy) {
    n.reconnect_latency = busy;
    if (can_disconnect && settings_.disconnect != DisconnectPolicy::kNever) {
      queue_message({static_cast<std::uint8_t>(Message::kDisconnect)}, Action::kDisconnect);
    } else {
      n.stage = Stage::kSeek;  // holds the bus meanwhile
    }
  }
  proceed();
}

void Target::data_phase() {
  Nexus& n = *cur_;
  std::size_t chunk = n.total - n.pos;
  const bool can_disconnect = n.disc_priv && n.can_reselect;
  if (settings_.disconnect == DisconnectPolicy::kEveryN && can_disconnect && settings_.disconnect_every > 0)
    chunk = std::min(chunk, settings_.disconnect_every - (n.pos - n.saved) % settings_.disconnect_every);
  if (settings_.restore_after_bytes && !n.restored && n.pos - n.saved < settings_.restore_after_bytes)
    chunk = std::min(chunk, settings_.restore_after_bytes - (n.pos - n.saved));
  Phase p = n.input ? Phase::kDataIn : Phase::kDataOut;
  auto done = [this, chunk] { data_chunk_done(chunk); };
  if (n.input) {
    send_bytes(p, n.cmd.data_in.data() + n.pos, chunk, done);
  } else {
    n.data_out.resize(n.pos);  // a repeated stretch overwrites
    receive_bytes(p, &n.data_out, chunk, done);
  }
}

void Target::data_chunk_done(std::size_t chunk) {
  Nexus& n = *cur_;
  n.pos += chunk;
  if (settings_.restore_after_bytes && !n.restored && n.pos - n.saved >= settings_.restore_after_bytes &&
      n.pos < n.total) {
    // A retried transfer: back to the saved pointer.
    n.restored = true;
    n.pos = n.saved;
    queue_message({static_cast<std::uint8_t>(Message::kRestorePointers)});
    proceed();
    return;
  }
  if (n.pos >= n.total) {
    if (!n.input && n.cmd.on_data_out) {
      n.data_out.resize(n.cmd.data_out_length);
      n.cmd.on_data_out(n.cmd, n.data_out);
    }
    n.stage = Stage::kStatus;
    proceed();
    return;
  }
  if (settings_.disconnect == DisconnectPolicy::kEveryN && n.disc_priv && n.can_reselect) {
    n.saved = n.pos;
    n.reconnect_latency = settings_.seek_latency;
    queue_message({static_cast<std::uint8_t>(Message::kSaveDataPointers)});
    queue_message({static_cast<std::uint8_t>(Message::kDisconnect)}, Action::kDisconnect);
  }
  proceed();
}

void Target::send_message() {
  OutMessage m = std::move(out_queue_.front());
  out_queue_.pop_front();
  msg_buf_ = std::move(m.bytes);
  Action a = m.action;
  send_bytes(Phase::kMessageIn, msg_buf_.data(), msg_buf_.size(), [this, a] {
    last_sent_ = msg_buf_[0];
    // SCSI-2: an initiator that rejects or answers a message raises ATN
    // before it acknowledges the message's last byte. Without ATN at that
    // ACK the message stands; a MESSAGE REJECT later refers to nothing.
    last_sent_answerable_ = x_.atn_at_ack;
    last_sent_extended_sdtr_ =
        last_sent_answerable_ && msg_buf_.size() >= 5 && msg_buf_[0] == 0x01 && msg_buf_[2] == kExtendedSdtr;
    if (msg_buf_[0] == static_cast<std::uint8_t>(Message::kSaveDataPointers) && cur_) cur_->saved = cur_->pos;
    if (msg_buf_.size() >= 5 && msg_buf_[0] == 0x01 && msg_buf_[2] == kExtendedSdtr && msg_buf_[1] == 3) {
      // The answer is in force unless the initiator rejects it.
      sync_factor_ = msg_buf_[3];
      sync_offset_ = msg_buf_[3] ? msg_buf_[4] : 0;
    }
    pending_action_ = a;
    proceed();
  });
}

void Target::apply_action() {
  Action a = pending_action_;
  pending_action_ = Action::kNone;
  if (a == Action::kDisconnect) {
    disconnect_now();
  } else if (a == Action::kComplete) {
    ++completed_;
    cur_.reset();
    release_bus();
    try_reselect();
  } else {
    proceed();
  }
}

void Target::disconnect_now() {
  Nexus n = std::move(*cur_);
  cur_.reset();
  release_bus();
  n.ready = false;
  Nanos latency = n.reconnect_latency;
  std::uint64_t tag = n.tag;
  disconnected_.push_back(std::move(n));
  after(latency, [this, tag] {
    for (Nexus& d : disconnected_)
      if (d.tag == tag) d.ready = true;
    try_reselect();
  });
}

void Target::drop_connection() {
  // Unexpected bus free: the command is forgotten.
  cur_.reset();
  out_queue_.clear();
  pending_action_ = Action::kNone;
  release_bus();
  try_reselect();
}

// ---------------------------------------------------------------------------
// Messages from the initiator

void Target::message_out_phase() {
  rx_buf_.clear();
  receive_bytes(Phase::kMessageOut, &rx_buf_, 1, [this] { message_out_next(); });
}

void Target::message_out_next() {
  // Bytes are taken one at a time while ATN stays asserted; the initiator
  // negates ATN before the ACK of the last byte. A bound keeps an initiator
  // that never lets go of ATN from filling memory.
  constexpr std::size_t kMaxMessageOut = 2 + 256 + 16;
  if (x_.atn_at_ack && rx_buf_.size() < kMaxMessageOut) {
    receive_bytes(Phase::kMessageOut, &rx_buf_, 1, [this] { message_out_next(); });
    return;
  }
  std::vector<std::uint8_t> m = std::move(rx_buf_);
  rx_buf_.clear();
  process_messages(m);
}

void Target::process_messages(const std::vector<std::uint8_t>& m) {
  if (!cur_) return;
  Nexus& n = *cur_;
  std::size_t i = 0;
  while (i < m.size()) {
    const std::uint8_t b = m[i];
    if (b & 0x80) {  // IDENTIFY
      n.lun = b & 0x07;
      n.disc_priv = (b & kIdentifyDiscPriv) != 0;
      n.identified = true;
      ++i;
      continue;
    }
    if (b == static_cast<std::uint8_t>(Message::kExtended)) {
      if (i + 1 >= m.size()) {
        queue_message({static_cast<std::uint8_t>(Message::kMessageReject)});
        break;
      }
      std::size_t len = m[i + 1] ? m[i + 1] : 256;
      if (i + 2 + len > m.size()) {
        queue_message({static_cast<std::uint8_t>(Message::kMessageReject)});
        break;
      }
      if (len == 3 && m[i + 2] == kExtendedSdtr) {
        std::uint8_t p = m[i + 3], o = m[i + 4];
        if (last_sent_extended_sdtr_) {
          // The initiator's answer to our SDTR. Within our limits (no
          // faster, no deeper), both sides run at it as it stands; beyond
          // them we cannot, and say so with our own SDTR again, for the
          // initiator to take or reject.
          last_sent_extended_sdtr_ = false;
          if (p == 0 || o == 0 || (p >= settings_.sdtr_factor && o <= settings_.sdtr_offset)) {
            sync_factor_ = p;
            sync_offset_ = p == 0 ? 0 : o;
          } else {
            queue_message({0x01, 0x03, kExtendedSdtr, settings_.sdtr_factor, settings_.sdtr_offset});
          }
        } else {
          std::uint8_t af = p, ao = o;
          switch (settings_.sdtr) {
            case SdtrAnswer::kAccept:
              af = std::max(p, settings_.sdtr_factor);
              ao = std::min(o, settings_.sdtr_offset);
              break;
            case SdtrAnswer::kFixed:
              af = settings_.sdtr_factor;
              ao = settings_.sdtr_offset;
              break;
            case SdtrAnswer::kAsync:
              ao = 0;
              break;
            case SdtrAnswer::kReject:
              break;
          }
          if (p == 0) ao = 0;
          if (settings_.sdtr == SdtrAnswer::kReject) {
            sync_factor_ = sync_offset_ = 0;
            queue_message({static_cast<std::uint8_t>(Message::kMessageReject)});
          } else {
            queue_message({0x01, 0x03, kExtendedSdtr, af, ao});
          }
        }
      } else {
        queue_message({static_cast<std::uint8_t>(Message::kMessageReject)});
      }
      i += 2 + len;
      continue;
    }
    switch (static_cast<Message>(b)) {
      case Message::kAbort:
        // Ends the command of this nexus (and a disconnected one of its LUN).
        if (n.identified) std::erase_if(disconnected_, [&](const Nexus& d) { return d.lun == n.lun; });
        drop_connection();
        return;
      case Message::kBusDeviceReset:
        target_reset();
        return;
      case Message::kMessageReject:
        if (last_sent_answerable_ && last_sent_ == static_cast<std::uint8_t>(Message::kDisconnect) &&
            pending_action_ == Action::kDisconnect)
          pending_action_ = Action::kNone;  // stays connected
        if (last_sent_extended_sdtr_) sync_factor_ = sync_offset_ = 0;
        last_sent_extended_sdtr_ = false;
        break;
      case Message::kNoOperation:
        break;
      default:
        if (b >= 0x20 && b <= 0x2F) ++i;  // two-byte message
        queue_message({static_cast<std::uint8_t>(Message::kMessageReject)});
        break;
    }
    ++i;
  }
  proceed();
}

// ---------------------------------------------------------------------------
// Phases and the handshake

void Target::enter_phase(Phase p, std::function<void()> then) {
  if (in_phase_ && phase_ == p) {
    then();
    return;
  }
  phase_ = p;
  in_phase_ = true;
  // Output phases: the data lines are the initiator's. The target asserts the
  // phase and waits a bus settle delay before it asserts REQ.
  drive(static_cast<std::uint16_t>(kBSY | phase_lines(p)), 0);
  const TargetFaults& f = settings_.faults;
  if (f.bus_free_in && *f.bus_free_in == p && f.bus_free_after_bytes == 0) {
    after(bus_settle_delay(), [this] { drop_connection(); });
    return;
  }
  after(bus_settle_delay(), std::move(then));
}

void Target::send_bytes(Phase p, const std::uint8_t* bytes, std::size_t count, std::function<void()> then) {
  enter_phase(p, [this, p, bytes, count, then = std::move(then)]() mutable {
    x_ = Xfer{};
    x_.input = true;
    x_.tx = bytes;
    x_.count = count;
    start_xfer(p, std::move(then));
  });
}

void Target::receive_bytes(Phase p, std::vector<std::uint8_t>* into, std::size_t count, std::function<void()> then) {
  enter_phase(p, [this, p, into, count, then = std::move(then)]() mutable {
    x_ = Xfer{};
    x_.input = false;
    x_.rx = into;
    x_.count = count;
    start_xfer(p, std::move(then));
  });
}

void Target::start_xfer(Phase p, std::function<void()> then) {
  xfer_done_ = std::move(then);
  x_.active = true;
  const TargetFaults& f = settings_.faults;
  if (f.bus_free_in && *f.bus_free_in == p && f.bus_free_after_bytes > 0) x_.drop_at = f.bus_free_after_bytes;
  x_.stuck = f.stuck_req && *f.stuck_req == p;
  if ((p == Phase::kDataIn || p == Phase::kDataOut) && sync_offset_ != 0) {
    x_.sync = true;
    x_.period = std::max<Nanos>(4u * sync_factor_, 2);
    x_.offset = sync_offset_;
    if (x_.count == 0) {
      xfer_check_done();
      return;
    }
  }
  // The fast path takes the data phases' transfers when nothing needs their
  // edges.
  if (BurstEngine* b = bus_.burst_engine(); b && b->begin(*this, p)) return;
  if (x_.sync) {
    if (x_.input) drive(out_.lines, x_.tx[0]);
    after(data_setup_delay(), [this] { xfer_sync_pulse(); });
    return;
  }
  xfer_next();
}

// Asynchronous: one byte per interlocked REQ/ACK.
void Target::xfer_next() {
  if (x_.acks >= x_.count) {
    x_.active = false;
    auto done = std::move(xfer_done_);
    done();
    return;
  }
  if (x_.acks >= x_.drop_at) {
    drop_connection();
    return;
  }
  if (x_.input) {
    // Data first, REQ a deskew plus cable skew later.
    drive(out_.lines, x_.tx[x_.acks]);
    after(data_setup_delay(), [this] { xfer_req_on(); });
  } else {
    x_.wait = Wait::kAckTrue;
    drive_lines(out_.lines | kREQ);
  }
}

void Target::xfer_req_on() {
  x_.wait = Wait::kAckTrue;
  drive_lines(out_.lines | kREQ);
}

void Target::xfer_req_off() {
  x_.wait = Wait::kAckFalse;
  drive_lines(out_.lines & ~kREQ);
}

// Synchronous: REQ pulses at the agreed period, up to `offset` ahead of ACK.
void Target::xfer_sync_pulse() {
  if (!x_.active || x_.req_on || x_.reqs >= x_.count) return;
  if (x_.reqs - x_.acks >= x_.offset) {
    x_.offset_wait = true;
    return;
  }
  if (x_.reqs >= x_.drop_at) {
    if (x_.acks >= x_.reqs) drop_connection();
    else x_.offset_wait = true;  // the dropped stretch ends once the ACKs are in
    return;
  }
  ++x_.reqs;
  x_.req_on = true;
  drive_lines(out_.lines | kREQ);
  if (x_.stuck) return;
  after(x_.period / 2, [this] { xfer_sync_req_off(); });
}

void Target::xfer_sync_req_off() {
  x_.req_on = false;
  if (x_.input && x_.reqs < x_.count) drive(out_.lines & ~kREQ, x_.tx[x_.reqs]);
  else drive_lines(out_.lines & ~kREQ);
  if (x_.reqs < x_.count) after(x_.period - x_.period / 2, [this] { xfer_sync_pulse(); });
  else xfer_check_done();
}

void Target::schedule_xfer_step(XferStep step, Nanos at) {
  const Nanos delay = at - clock_.now();
  switch (step) {
    case XferStep::kReqOn: after(delay, [this] { xfer_req_on(); }); return;
    case XferStep::kReqOff: after(delay, [this] { xfer_req_off(); }); return;
    case XferStep::kNext: after(delay, [this] { xfer_next(); }); return;
    case XferStep::kSyncPulse: after(delay, [this] { xfer_sync_pulse(); }); return;
    case XferStep::kSyncReqOff: after(delay, [this] { xfer_sync_req_off(); }); return;
  }
}

void Target::xfer_check_done() {
  if (x_.acks >= x_.drop_at && x_.acks == x_.reqs && !(bus_.lines() & kACK) && x_.acks < x_.count) {
    drop_connection();
    return;
  }
  if (x_.acks < x_.count || x_.req_on || (bus_.lines() & kACK)) return;
  x_.active = false;
  auto done = std::move(xfer_done_);
  done();
}

}  // namespace sim
