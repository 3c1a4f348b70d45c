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
#include <queue>
#include <unordered_set>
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
  void advance_to(Nanos t);
  void advance(Nanos dt) { advance_to(now_ + dt); }

  // Time of the next pending event, if any.
  std::optional<Nanos> next_event_time();
  // Runs forward to the next event and runs it (and any others at that time).
  // Returns false when nothing is pending.
  bool run_next();

  std::size_t pending() const { return queue_.size() - cancelled_.size(); }

 private:
  struct Event {
    Nanos at;
    EventId id;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.id > b.id;
    }
  };
  void drop_cancelled_top();

  Nanos now_ = 0;
  EventId next_id_ = 1;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::unordered_set<EventId> cancelled_;
};

}  // namespace sim
