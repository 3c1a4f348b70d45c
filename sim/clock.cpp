#include "clock.h"

#include <algorithm>

namespace sim {

Clock::EventId Clock::schedule(Nanos at, std::function<void()> fn) {
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.fn = std::move(fn);
  s.armed = true;
  ++live_;
  heap_.push_back(HeapItem{at < now_ ? now_ : at, seq_++, slot, s.generation});
  std::push_heap(heap_.begin(), heap_.end(), later);
  return (static_cast<EventId>(s.generation) << 32 | slot) + 1;
}

void Clock::cancel(EventId id) {
  if (id == 0) return;
  id -= 1;
  auto slot = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
  auto generation = static_cast<std::uint32_t>(id >> 32);
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  if (!s.armed || s.generation != generation) return;
  // The heap record stays until it reaches the top; the slot is disarmed now
  // and released then.
  s.armed = false;
  s.fn = nullptr;
  --live_;
}

bool Clock::top_is_stale() const {
  const HeapItem& top = heap_.front();
  const Slot& s = slots_[top.slot];
  return !s.armed || s.generation != top.generation;
}

void Clock::pop_top() {
  std::uint32_t slot = heap_.front().slot;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  heap_.pop_back();
  Slot& s = slots_[slot];
  s.generation++;
  s.armed = false;
  free_slots_.push_back(slot);
}

void Clock::run_due(Nanos t) {
  while (!heap_.empty() && heap_.front().at <= t) {
    if (top_is_stale()) {
      pop_top();
      continue;
    }
    const Nanos at = heap_.front().at;
    std::function<void()> fn = std::move(slots_[heap_.front().slot].fn);
    pop_top();
    --live_;
    if (at > now_) now_ = at;
    fn();
  }
  if (t > now_) now_ = t;
}

std::optional<Nanos> Clock::next_event_time() {
  while (!heap_.empty() && top_is_stale()) pop_top();
  if (heap_.empty()) return std::nullopt;
  return heap_.front().at;
}

bool Clock::run_next() {
  auto t = next_event_time();
  if (!t) return false;
  advance_to(*t);
  return true;
}

}  // namespace sim
