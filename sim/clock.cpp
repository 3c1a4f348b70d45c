#include "clock.h"

namespace sim {

Clock::EventId Clock::schedule(Nanos at, std::function<void()> fn) {
  EventId id = next_id_++;
  queue_.push(Event{at < now_ ? now_ : at, id, std::move(fn)});
  return id;
}

void Clock::cancel(EventId id) {
  if (id != 0 && id < next_id_) cancelled_.insert(id);
}

void Clock::drop_cancelled_top() {
  while (!queue_.empty()) {
    auto it = cancelled_.find(queue_.top().id);
    if (it == cancelled_.end()) return;
    cancelled_.erase(it);
    queue_.pop();
  }
}

void Clock::advance_to(Nanos t) {
  for (;;) {
    drop_cancelled_top();
    if (queue_.empty() || queue_.top().at > t) break;
    Event ev = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    if (ev.at > now_) now_ = ev.at;
    ev.fn();
  }
  if (t > now_) now_ = t;
}

std::optional<Nanos> Clock::next_event_time() {
  drop_cancelled_top();
  if (queue_.empty()) return std::nullopt;
  return queue_.top().at;
}

bool Clock::run_next() {
  auto t = next_event_time();
  if (!t) return false;
  advance_to(*t);
  return true;
}

}  // namespace sim
