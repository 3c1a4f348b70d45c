// The machine's one virtual clock, in nanoseconds, with its event queue.
//
// Simulated time advances only when something asks it to: a port access
// costs its I/O cycle, a stall advances by its length, and idle time in the
// port driver runs forward to the next scheduled event. Devices schedule
// events (a seek finishing, a target arbitrating to reselect); advancing the
// clock runs every event that falls due, in time order, with now() set to
// the event's own time. Events at the same time run in the order they were
// scheduled, so a run is deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;

inline constexpr Nanos kMicrosecond = 1000;
inline constexpr Nanos kMillisecond = 1000 * kMicrosecond;
inline constexpr Nanos kSecond = 1000 * kMillisecond;

class Clock {
 public:
  using EventId = std::uint64_t;

  Nanos now() const { return now_; }

  // Schedules fn to run at time at (an earlier time means now).
  EventId schedule(Nanos at, std::function<void()> fn);
  EventId schedule_in(Nanos delay, std::function<void()> fn) { return schedule(now_ + delay, std::move(fn)); }
  // Cancels an event that has not run yet; cancelling one that ran is harmless.
  void cancel(EventId id);

  // Runs every event due up to and including t, then sets now() to t.
  // Every port access comes through here, so the common case (nothing due)
  // stays inline.
  void advance_to(Nanos t) {
    if (heap_.empty() || heap_.front().at > t) {
      if (t > now_) now_ = t;
      return;
    }
    run_due(t);
  }
  void advance(Nanos dt) { advance_to(now_ + dt); }

  // Time of the next pending event, if any.
  std::optional<Nanos> next_event_time();
  // Runs forward to the next event and runs it (and any others at that time).
  // Returns false when nothing is pending.
  bool run_next();

  std::size_t pending() const { return live_; }

 private:
  // The heap holds small records; the callbacks stay put in their slots, so
  // reordering the heap never moves a std::function. An event id is its
  // slot number with the slot's generation above it, so cancelling an event
  // that already ran (its slot reused) is recognised.
  struct HeapItem {
    Nanos at;
    std::uint64_t seq;   // scheduling order, for ties
    std::uint32_t slot;
    std::uint32_t generation;
  };
  struct Slot {
    std::function<void()> fn;
    std::uint32_t generation = 0;
    bool armed = false;
  };
  static bool later(const HeapItem& a, const HeapItem& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }
  void run_due(Nanos t);
  void pop_top();
  bool top_is_stale() const;

  Nanos now_ = 0;
  std::uint64_t seq_ = 0;
  std::size_t live_ = 0;
  std::vector<HeapItem> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
};

}  // namespace sim
