// A SCSI-2 initiator for tests, at signal level: it arbitrates, selects,
// handshakes every byte itself and follows the target through its phases,
// disconnection and reselection included. It is written sequentially: each
// wait runs the virtual clock event by event until the bus shows what it
// waits for, so nothing sleeps and idle time costs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/scsi_bus.h"
#include "sim/target.h"

namespace simtest {

using sim::Drive;
using sim::Nanos;
using sim::Phase;
namespace timing = sim::timing;

struct Outcome {
  bool selected = false;
  std::optional<std::uint8_t> status;
  std::vector<std::uint8_t> data_in;
  std::size_t data_out_taken = 0;
  std::vector<std::uint8_t> messages_in;  // every message byte the target sent
  int disconnects = 0;
  int reselections = 0;
  bool completed = false;   // COMMAND COMPLETE seen
  bool bus_free_unexpected = false;
  bool timed_out = false;   // a wait ran out
  std::uint8_t sync_factor = 0, sync_offset = 0;
};

struct Request {
  int target = 0;
  unsigned lun = 0;
  std::vector<std::uint8_t> cdb;
  std::vector<std::uint8_t> data_out;
  std::size_t data_in_max = 1 << 20;  // buffer size
  bool atn = true;                     // select with ATN and send IDENTIFY
  bool disc_priv = true;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> sdtr;  // offer (factor, offset)
  Nanos timeout = 2 * sim::kSecond;
  bool stop_at_disconnect = false;  // return at the bus free after DISCONNECT
  Nanos sync_ack_width = 0;         // ACK pulse width in synchronous phases (0: half the period)
};

class TestInitiator : public sim::BusDevice {
 public:
  explicit TestInitiator(sim::ScsiBus& bus, int id = 7) : bus_(bus), clock_(bus.clock()), id_(id) {
    h_ = bus_.attach(this, "initiator", sim::kREQ);
  }

  void on_bus_change(sim::ScsiBus& bus, Drive before) override {
    if ((bus.lines() & sim::kREQ) && !(before.lines & sim::kREQ)) {
      ++reqs_;
      req_data_.push_back(bus.data());
    }
  }

  sim::ScsiBus::Handle handle() const { return h_; }
  void set(std::uint16_t lines, std::uint8_t data) { bus_.drive(h_, Drive{lines, data}); }
  void set_lines(std::uint16_t lines) { bus_.drive_lines(h_, lines); }
  std::uint16_t mine() const { return bus_.driven_by(h_).lines; }
  std::uint16_t lines() const { return bus_.lines(); }

  // Runs the clock until pred holds or `timeout` passed; false on time-out.
  bool wait_until(const std::function<bool()>& pred, Nanos timeout) {
    Nanos deadline = clock_.now() + timeout;
    while (!pred()) {
      auto next = clock_.next_event_time();
      if (!next || *next > deadline) {
        clock_.advance_to(deadline);
        return pred();
      }
      clock_.run_next();
    }
    return true;
  }
  void wait(Nanos d) { clock_.advance(d); }

  bool bus_free() const { return (lines() & (sim::kBSY | sim::kSEL)) == 0; }

  // Arbitration and selection, as SCSI-2 has them.
  bool select(int target, bool atn) {
    if (!wait_until([&] { return bus_free(); }, timing::kSelectionTimeout)) return false;
    wait(timing::kBusFreeDelay);
    std::uint8_t me = static_cast<std::uint8_t>(1u << id_);
    set(sim::kBSY, me);
    wait(timing::kArbitrationDelay);
    if (bus_.data() > me) {  // a higher ID won
      set(0, 0);
      return false;
    }
    set(sim::kBSY | sim::kSEL, me);
    wait(timing::kBusClearDelay + timing::kBusSettleDelay);
    std::uint16_t atn_line = atn ? sim::kATN : 0;
    set(sim::kBSY | sim::kSEL | atn_line, static_cast<std::uint8_t>(me | (1u << target)));
    wait(2 * timing::kDeskewDelay);
    set(sim::kSEL | atn_line, static_cast<std::uint8_t>(me | (1u << target)));
    bool answered = wait_until([&] { return (lines() & sim::kBSY) != 0; }, timing::kSelectionTimeout);
    if (!answered) {
      set(sim::kSEL | atn_line, 0);
      answered = wait_until([&] { return (lines() & sim::kBSY) != 0; }, timing::kSelectionAbortTime);
      if (!answered) {
        set(0, 0);
        return false;
      }
    }
    wait(2 * timing::kDeskewDelay);
    set(atn_line, 0);
    return true;
  }

  // Answers a reselection; returns the reselecting target's ID, or -1.
  int answer_reselection(Nanos timeout) {
    std::uint8_t me = static_cast<std::uint8_t>(1u << id_);
    bool seen = wait_until([&] {
      auto l = lines();
      return (l & sim::kSEL) && (l & sim::kIO) && !(l & sim::kBSY) && (bus_.data() & me);
    }, timeout);
    if (!seen) return -1;
    std::uint8_t ids = static_cast<std::uint8_t>(bus_.data() & ~me);
    set(sim::kBSY, 0);
    if (!wait_until([&] { return !(lines() & sim::kSEL); }, timing::kSelectionAbortTime)) return -1;
    set(0, 0);
    int t = 7;
    while (t >= 0 && !(ids & (1u << t))) --t;
    return t;
  }

  // Waits for REQ (or a bus free); the phase the target shows with it.
  std::optional<Phase> wait_req(Nanos timeout) {
    bool ok = wait_until([&] { return (lines() & sim::kREQ) || !(lines() & sim::kBSY); }, timeout);
    if (!ok || !(lines() & sim::kREQ)) return std::nullopt;
    return sim::phase_of(lines());
  }

  // One asynchronous handshake, initiator to target. release_atn drops ATN
  // before the byte (the last byte of MESSAGE OUT).
  void send_byte(std::uint8_t b, bool release_atn = false) {
    std::uint16_t l = mine();
    if (release_atn) l = static_cast<std::uint16_t>(l & ~sim::kATN);
    set(l, b);
    wait(timing::kDeskewDelay * 2);
    set(l | sim::kACK, b);
    wait_until([&] { return !(lines() & sim::kREQ); }, 10 * sim::kMillisecond);
    set(l, 0);
  }
  // One asynchronous handshake, target to initiator. raise_atn asserts ATN
  // before the ACK (to answer the message with one of ours).
  std::uint8_t recv_byte(bool raise_atn = false) {
    std::uint8_t b = bus_.data();
    std::uint16_t l = mine();
    if (raise_atn) l |= sim::kATN;
    set(l, 0);
    set(l | sim::kACK, 0);
    wait_until([&] { return !(lines() & sim::kREQ); }, 10 * sim::kMillisecond);
    set(l, 0);
    return b;
  }

  // Synchronous DATA IN: ACK pulses answer REQ pulses one for one.
  void sync_data_in(Outcome& o, std::size_t max, Nanos width) {
    const Nanos half = width ? width : std::max<Nanos>(4u * o.sync_factor / 2, 1);
    // Entered on the phase's first REQ, which is already counted.
    std::uint64_t acked = reqs_ - 1;
    for (;;) {
      bool more = wait_until([&] {
        return reqs_ > acked || sim::phase_of(lines()) != Phase::kDataIn || !(lines() & sim::kBSY);
      }, 10 * sim::kMillisecond);
      if (!more || reqs_ == acked) return;
      std::uint8_t b = req_data_[acked];
      if (o.data_in.size() < max) o.data_in.push_back(b);
      ++acked;
      set(mine() | sim::kACK, 0);
      wait(half);
      set(mine() & ~sim::kACK, 0);
      wait(half);
    }
  }
  // Synchronous DATA OUT: data with each ACK pulse, one per REQ pulse.
  void sync_data_out(Outcome& o, const std::vector<std::uint8_t>& data, Nanos width) {
    const Nanos half = width ? width : std::max<Nanos>(4u * o.sync_factor / 2, 1);
    std::uint64_t acked = reqs_ - 1;
    for (;;) {
      bool more = wait_until([&] {
        return reqs_ > acked || sim::phase_of(lines()) != Phase::kDataOut || !(lines() & sim::kBSY);
      }, 10 * sim::kMillisecond);
      if (!more || reqs_ == acked) return;
      std::uint8_t b = o.data_out_taken < data.size() ? data[o.data_out_taken] : 0;
      ++o.data_out_taken;
      ++acked;
      set(mine(), b);
      wait(timing::kDeskewDelay);
      set(mine() | sim::kACK, b);
      wait(half);
      set(mine() & ~sim::kACK, 0);
      wait(half);
    }
  }

  // Runs one request from selection to bus free, as a real initiator would.
  Outcome run(const Request& r) {
    Outcome o;
    o.sync_factor = sync_factor_[r.target];
    o.sync_offset = sync_offset_[r.target];
    if (!select(r.target, r.atn)) return o;
    o.selected = true;
    std::vector<std::uint8_t> msg_out;
    if (r.atn) {
      msg_out.push_back(static_cast<std::uint8_t>(0x80 | (r.disc_priv ? 0x40 : 0) | r.lun));
      if (r.sdtr) msg_out.insert(msg_out.end(), {0x01, 0x03, 0x01, r.sdtr->first, r.sdtr->second});
    }
    std::size_t cdb_pos = 0, saved_cdb = 0;
    std::size_t saved_in = 0, saved_out = 0;
    bool sdtr_sent = false;
    Nanos deadline = clock_.now() + r.timeout;
    for (;;) {
      if (clock_.now() >= deadline) {
        o.timed_out = true;
        return o;
      }
      auto ph = wait_req(deadline - clock_.now());
      if (!ph) {
        if (!(lines() & sim::kBSY)) {
          if (o.completed) return o;
          if (!o.messages_in.empty() && o.messages_in.back() == 0x04) {
            if (r.stop_at_disconnect) return o;
            int t = answer_reselection(deadline - clock_.now());
            if (t != r.target) {
              o.timed_out = true;
              return o;
            }
            ++o.reselections;
            // Reselection: the pointers go back to the saved ones.
            o.data_in.resize(saved_in);
            o.data_out_taken = saved_out;
            cdb_pos = saved_cdb;
            o.sync_factor = sync_factor_[r.target];
            o.sync_offset = sync_offset_[r.target];
            continue;
          }
          o.bus_free_unexpected = true;
          return o;
        }
        o.timed_out = true;
        return o;
      }
      switch (*ph) {
        case Phase::kMessageOut: {
          if (msg_out.empty()) msg_out.push_back(0x08);  // NO OPERATION
          sdtr_sent = sdtr_sent || msg_out.size() > 1;
          for (std::size_t i = 0; i < msg_out.size(); ++i) {
            if (i > 0 && !wait_req(sim::kMillisecond)) break;
            send_byte(msg_out[i], i + 1 == msg_out.size());
          }
          msg_out.clear();
          set(mine() & ~sim::kATN, 0);
          break;
        }
        case Phase::kCommand:
          send_byte(cdb_pos < r.cdb.size() ? r.cdb[cdb_pos] : 0);
          ++cdb_pos;
          break;
        case Phase::kDataIn:
          if (o.sync_offset) {
            sync_data_in(o, r.data_in_max, r.sync_ack_width);
          } else {
            std::uint8_t b = recv_byte();
            if (o.data_in.size() < r.data_in_max) o.data_in.push_back(b);
          }
          break;
        case Phase::kDataOut:
          if (o.sync_offset) {
            sync_data_out(o, r.data_out, r.sync_ack_width);
          } else {
            send_byte(o.data_out_taken < r.data_out.size() ? r.data_out[o.data_out_taken] : 0);
            ++o.data_out_taken;
          }
          break;
        case Phase::kStatus:
          o.status = recv_byte();
          break;
        case Phase::kMessageIn: {
          std::uint8_t b = bus_.data();
          o.messages_in.push_back(b);
          if (b == 0x01) {  // extended: length, then the body
            recv_byte();
            auto p2 = wait_req(sim::kMillisecond);
            if (!p2) break;
            std::uint8_t len = bus_.data();
            o.messages_in.push_back(len);
            recv_byte();
            std::vector<std::uint8_t> body;
            for (unsigned i = 0; i < (len ? len : 256u); ++i) {
              if (!wait_req(sim::kMillisecond)) break;
              body.push_back(bus_.data());
              o.messages_in.push_back(body.back());
              bool last = i + 1 == (len ? len : 256u);
              bool reject = last && !(len == 3 && body[0] == 0x01);
              if (reject) msg_out = {0x07};
              recv_byte(reject);
              if (last && len == 3 && body[0] == 0x01) {
                sync_factor_[r.target] = o.sync_factor = body[1];
                sync_offset_[r.target] = o.sync_offset = body[1] ? body[2] : 0;
              }
            }
            break;
          }
          if (b & 0x80) {  // IDENTIFY on reselection
            recv_byte();
            break;
          }
          switch (b) {
            case 0x00: o.completed = true; break;
            case 0x02: saved_in = o.data_in.size(); saved_out = o.data_out_taken; saved_cdb = cdb_pos; break;
            case 0x03: o.data_in.resize(saved_in); o.data_out_taken = saved_out; cdb_pos = saved_cdb; break;
            case 0x04: ++o.disconnects; break;
            case 0x07:
              if (sdtr_sent) sync_factor_[r.target] = sync_offset_[r.target] = o.sync_factor = o.sync_offset = 0;
              break;
            default: break;
          }
          recv_byte();
          if (b == 0x00 || b == 0x04) {
            // The target goes bus free after these.
            wait_until([&] { return !(lines() & sim::kBSY); }, sim::kMillisecond);
          }
          break;
        }
        default:
          return o;
      }
    }
  }

  void forget_sync() {
    sync_factor_.fill(0);
    sync_offset_.fill(0);
  }
  void reset_bus(Nanos hold = 25 * sim::kMicrosecond) {
    set(sim::kRST, 0);
    wait(hold);
    set(0, 0);
    forget_sync();
  }

 private:
  sim::ScsiBus& bus_;
  sim::Clock& clock_;
  int id_;
  sim::ScsiBus::Handle h_;
  std::uint64_t reqs_ = 0;
  std::vector<std::uint8_t> req_data_;
  std::array<std::uint8_t, 8> sync_factor_{};
  std::array<std::uint8_t, 8> sync_offset_{};
};

// CDB helpers.
inline std::vector<std::uint8_t> cdb6(std::uint8_t op, std::uint32_t lba = 0, std::uint8_t len = 0) {
  return {op, static_cast<std::uint8_t>((lba >> 16) & 0x1F), static_cast<std::uint8_t>(lba >> 8),
          static_cast<std::uint8_t>(lba), len, 0};
}
inline std::vector<std::uint8_t> cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t len) {
  return {op, 0, static_cast<std::uint8_t>(lba >> 24), static_cast<std::uint8_t>(lba >> 16),
          static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0,
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0};
}

}  // namespace simtest
