// A small scripted SCSI target for the chip tests: a list of steps
// (answer selection, run a phase, disconnect, reselect, ...) played at
// signal level with the SCSI-2 delays, asynchronous or synchronous. It is
// just enough target to drive the chip from the other side of the bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/scsi_bus.h"

namespace chiptest {

using sim::Nanos;
using Bytes = std::vector<std::uint8_t>;

class ScriptTarget : public sim::BusDevice {
 public:
  using Next = std::function<void()>;
  using Op = std::function<void(Next)>;

  static constexpr Nanos kResponse = 100;  // the target's own reaction time

  ScriptTarget(sim::Clock& clock, sim::ScsiBus& bus, int id) : clock_(clock), bus_(bus), id_(id) {
    handle_ = bus_.attach(this, "target" + std::to_string(id), sim::kAllControlLines, false);
  }

  void run(std::vector<Op> ops) {
    ops_ = std::move(ops);
    step_ = 0;
    finished_ = false;
    next();
  }
  bool finished() const { return finished_; }

  // ---- steps
  Op answer_selection() {
    return [this](Next done) {
      wait([this] {
        auto l = bus_.lines();
        return (l & sim::kSEL) && !(l & sim::kBSY) && (bus_.data() & bit());
      }, [this, done] {
        atn_at_selection = bus_.lines() & sim::kATN;
        after(2 * kResponse, [this, done] {
          set(sim::kBSY, 0);
          wait([this] { return !(bus_.lines() & sim::kSEL); }, [this, done] { after(kResponse, done); });
        });
      });
    };
  }

  // Sends bytes in an input phase (DATA IN, STATUS, MESSAGE IN).
  Op send(sim::Phase p, Bytes bytes) {
    auto b = std::make_shared<const Bytes>(std::move(bytes));
    return [this, p, b](Next done) { enter(p, [this, b, done] { send_async(b, 0, done); }); };
  }

  // Takes n bytes in an output phase; for MESSAGE OUT (n = 0) it takes
  // bytes while ATN stays asserted (SCSI-2: the byte acknowledged with ATN
  // negated is the last).
  Op receive(sim::Phase p, std::size_t n = 0) {
    return [this, p, n](Next done) {
      enter(p, [this, p, n, done] { recv_async(p, n, 0, done); });
    };
  }

  Op send_sync(Bytes bytes, Nanos period, int offset) {
    auto b = std::make_shared<const Bytes>(std::move(bytes));
    return [this, b, period, offset](Next done) {
      enter(sim::Phase::kDataIn, [this, b, period, offset, done] {
        acked_ = 0;
        sync_pulse(b->size(), period, offset, [this, b](std::size_t i) { return (*b)[i]; }, done);
      });
    };
  }

  Op receive_sync(std::size_t n, Nanos period, int offset) {
    return [this, n, period, offset](Next done) {
      enter(sim::Phase::kDataOut, [this, n, period, offset, done] {
        acked_ = 0;
        sync_sink_ = &received[static_cast<int>(sim::Phase::kDataOut)];
        sync_pulse(n, period, offset, nullptr, [this, done] {
          sync_sink_ = nullptr;
          done();
        });
      });
    };
  }

  Op disconnect() {
    return [this](Next done) {
      set(0, 0);
      after(sim::timing::kBusFreeDelay, done);
    };
  }

  Op pause(Nanos ns) {
    return [this, ns](Next done) { after(ns, done); };
  }

  // Reselects the initiator with ID initiator_id (SCSI-2 reselection:
  // arbitration, SEL and I/O with both IDs, BSY released, wait for the
  // initiator's BSY, take BSY, release SEL).
  Op reselect(int initiator_id) {
    return [this, initiator_id](Next done) { reselect_now(static_cast<std::uint8_t>(1u << initiator_id), done); };
  }

  // A step of the test's own.
  Op call(std::function<void()> fn) {
    return [fn](Next done) {
      fn();
      done();
    };
  }

  // ---- what happened
  bool atn_at_selection = false;
  Bytes received[8];  // by phase
  std::vector<Nanos> ack_rises;

  const Bytes& got(sim::Phase p) const { return received[static_cast<int>(p)]; }
  std::uint8_t bit() const { return static_cast<std::uint8_t>(1u << id_); }
  sim::ScsiBus::Handle handle() const { return handle_; }

  void on_bus_change(sim::ScsiBus& bus, sim::Drive before) override {
    const std::uint16_t l = bus.lines();
    if ((l & sim::kACK) && !(before.lines & sim::kACK)) {
      ack_rises.push_back(clock_.now());
      ++acked_;
      if (sync_sink_) sync_sink_->push_back(bus.data());
    }
    if (waiter_ && pred_()) {
      auto fn = std::move(waiter_);
      waiter_ = nullptr;
      pred_ = nullptr;
      fn();
    }
  }

 private:
  void next() {
    if (step_ >= ops_.size()) {
      finished_ = true;
      return;
    }
    auto& op = ops_[step_++];
    op([this] { next(); });
  }

  void set(std::uint16_t lines, std::uint8_t data) {
    lines_ = lines;
    bus_.drive(handle_, sim::Drive{lines, data});
  }
  void after(Nanos d, Next fn) { clock_.schedule_in(d, std::move(fn)); }
  void wait(std::function<bool()> pred, Next fn) {
    if (pred()) {
      clock_.schedule_in(0, std::move(fn));
      return;
    }
    pred_ = std::move(pred);
    waiter_ = std::move(fn);
  }

  // Phase lines, then the bus settle delay before the first REQ.
  void enter(sim::Phase p, Next fn) {
    set(sim::kBSY | sim::phase_lines(p), 0);
    after(sim::timing::kBusSettleDelay, std::move(fn));
  }

  void send_async(std::shared_ptr<const Bytes> b, std::size_t i, Next done) {
    if (i == b->size()) {
      done();
      return;
    }
    const std::uint16_t base = lines_ & ~sim::kREQ;
    set(base, (*b)[i]);
    // Data valid for two deskew delays before REQ.
    after(2 * sim::timing::kDeskewDelay, [this, b, i, base, done] {
      set(base | sim::kREQ, (*b)[i]);
      wait([this] { return bus_.lines() & sim::kACK; }, [this, b, i, base, done] {
        after(kResponse, [this, b, i, base, done] {
          set(base, 0);
          wait([this] { return !(bus_.lines() & sim::kACK); },
               [this, b, i, done] { after(kResponse, [this, b, i, done] { send_async(b, i + 1, done); }); });
        });
      });
    });
  }

  void recv_async(sim::Phase p, std::size_t n, std::size_t i, Next done) {
    const std::uint16_t base = lines_ & ~sim::kREQ;
    set(base | sim::kREQ, 0);
    wait([this] { return bus_.lines() & sim::kACK; }, [this, p, n, i, base, done] {
      received[static_cast<int>(p)].push_back(bus_.data());
      const bool more = n ? i + 1 < n : (bus_.lines() & sim::kATN) != 0;
      after(kResponse, [this, p, n, i, base, more, done] {
        set(base, 0);
        wait([this] { return !(bus_.lines() & sim::kACK); }, [this, p, n, i, more, done] {
          after(kResponse, [this, p, n, i, more, done] {
            if (more)
              recv_async(p, n, i + 1, done);
            else
              done();
          });
        });
      });
    });
  }

  // Synchronous REQ pulses: one per byte, at most offset ahead of the ACKs.
  void sync_pulse(std::size_t n, Nanos period, int offset, std::function<std::uint8_t(std::size_t)> data,
                  Next done, std::size_t i = 0) {
    if (i == n) {
      // The phase changes only after the last ACK pulse has ended.
      wait([this, n] { return acked_ >= n && !(bus_.lines() & sim::kACK); }, done);
      return;
    }
    wait([this, i, offset] { return i - acked_ < static_cast<std::size_t>(offset); },
         [this, n, period, offset, data, done, i] {
           const std::uint16_t base = lines_ & ~sim::kREQ;
           set(base | sim::kREQ, data ? data(i) : 0);
           after(period / 2, [this, n, period, offset, data, done, i, base] {
             set(base, 0);
             after(period - period / 2,
                   [this, n, period, offset, data, done, i] { sync_pulse(n, period, offset, data, done, i + 1); });
           });
         });
  }

  void reselect_now(std::uint8_t initiator_bit, Next done) {
    using namespace sim::timing;
    wait([this] { return !(bus_.lines() & (sim::kBSY | sim::kSEL)); }, [this, initiator_bit, done] {
      after(kBusFreeDelay, [this, initiator_bit, done] {
        if (bus_.lines() & (sim::kBSY | sim::kSEL)) {
          reselect_now(initiator_bit, done);
          return;
        }
        set(sim::kBSY, bit());
        after(kArbitrationDelay, [this, initiator_bit, done] {
          if (bus_.data() & ~((bit() << 1) - 1) & 0xFF) {
            set(0, 0);
            reselect_now(initiator_bit, done);
            return;
          }
          const std::uint8_t ids = bit() | initiator_bit;
          set(sim::kBSY | sim::kSEL, bit());
          after(kBusClearDelay + kBusSettleDelay, [this, ids, done] {
            set(sim::kBSY | sim::kSEL | sim::kIO, ids);
            after(2 * kDeskewDelay, [this, ids, done] {
              set(sim::kSEL | sim::kIO, ids);
              wait([this] { return bus_.lines() & sim::kBSY; }, [this, done] {
                set(sim::kBSY | sim::kSEL | sim::kIO, bus_.driven_by(handle_).data);
                after(2 * kDeskewDelay, [this, done] {
                  set(sim::kBSY | sim::kIO, 0);
                  after(kResponse, done);
                });
              });
            });
          });
        });
      });
    });
  }

  sim::Clock& clock_;
  sim::ScsiBus& bus_;
  int id_;
  sim::ScsiBus::Handle handle_;
  std::uint16_t lines_ = 0;
  std::vector<Op> ops_;
  std::size_t step_ = 0;
  bool finished_ = false;
  std::function<bool()> pred_;
  Next waiter_;
  std::size_t acked_ = 0;
  Bytes* sync_sink_ = nullptr;
};

}  // namespace chiptest
