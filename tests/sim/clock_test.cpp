#include "sim/clock.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::Clock;
using sim::Nanos;

// Events run in time order, ties in the order they were scheduled, also when
// scheduled from inside a running event and when the queue grows past its
// first allocation; small and large callables alike.
TEST(Clock, RunsEventsInTimeThenSchedulingOrder) {
  Clock c;
  std::vector<std::string> log;
  auto note = [&](std::string s) { log.push_back(std::move(s)); };
  std::array<char, 200> big{};  // too large to be kept in the event's slot
  big[0] = 'B';
  c.schedule(30, [&note, big] { note(std::string(1, big[0]) + "30"); });
  c.schedule(10, [&] {
    note("a10");
    c.schedule_in(0, [&] { note("c10"); });  // same time: after b10
    c.schedule(5, [&] { note("d10"); });     // in the past: now, after c10
  });
  c.schedule(10, [&] { note("b10"); });
  std::function<void()> fn = [&] { note("f20"); };
  c.schedule(20, fn);  // a copy of an lvalue std::function
  for (int i = 0; i < 100; ++i) c.schedule(40 + i, [&note, i] { note("n" + std::to_string(i)); });
  EXPECT_EQ(c.pending(), 104u);
  EXPECT_EQ(c.next_event_time(), Nanos{10});

  c.advance_to(30);
  EXPECT_EQ(log, (std::vector<std::string>{"a10", "b10", "c10", "d10", "f20", "B30"}));
  EXPECT_EQ(c.now(), Nanos{30});
  while (c.run_next()) {
  }
  ASSERT_EQ(log.size(), 106u);
  EXPECT_EQ(log.back(), "n99");
  EXPECT_EQ(c.now(), Nanos{139});
  EXPECT_EQ(c.pending(), 0u);
}

// A cancelled event never runs and its callable is released at once; an id
// whose event already ran (its slot since reused) cancels nothing.
TEST(Clock, CancelDropsOnlyTheEventNamed) {
  Clock c;
  auto token = std::make_shared<int>(0);
  int ran = 0;
  auto dropped = c.schedule(10, [token, &ran] { ran += 100; });
  auto first = c.schedule(5, [&] { ran += 1; });
  EXPECT_EQ(token.use_count(), 2);
  c.cancel(dropped);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(c.pending(), 1u);
  c.advance_to(20);
  EXPECT_EQ(ran, 1);

  c.schedule(30, [&] { ran += 10; });  // may reuse the slot of `first`
  c.cancel(first);
  c.cancel(dropped);
  c.cancel(0);
  c.advance_to(40);
  EXPECT_EQ(ran, 11);
  EXPECT_FALSE(c.next_event_time().has_value());
}

// Callables left pending are destroyed with the clock.
TEST(Clock, ReleasesPendingCallablesWhenDestroyed) {
  auto token = std::make_shared<int>(0);
  {
    Clock c;
    std::array<char, 100> big{};
    c.schedule(10, [token] {});
    c.schedule(10, [token, big] {});
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
