#include "clock.h"

#include <stdexcept>

namespace sim {

Clock::~Clock() {
  for (std::uint32_t i = 0; i < slot_count_; ++i) slot_at(i).clear();
}

std::uint32_t Clock::grow() {
  if (slot_count_ >= (1u << kSlotBits)) throw std::length_error("too many pending events");
  if ((slot_count_ & (kChunkSize - 1)) == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunkSize));
  slot_at(slot_count_).next_free = kNoSlot;
  return slot_count_++;
}

void Clock::cancel(EventId id) {
  if (id == 0) return;
  id -= 1;
  auto slot = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
  auto generation = static_cast<std::uint32_t>(id >> 32);
  if (slot >= slot_count_) return;
  Slot& s = slot_at(slot);
  if (!s.armed || s.generation != generation) return;
  // The heap record stays until it reaches the top; the slot is disarmed
  // (and its callable dropped) now and released then.
  s.armed = false;
  s.clear();
  --live_;
}

void Clock::run_due(Nanos t) {
  while (heap_size_ != 0 && heap_[0].at <= t) {
    const HeapItem top = heap_[0];
    const std::uint32_t slot = top.slot();
    pop();
    Slot& s = slot_at(slot);
    if (!s.armed) {  // cancelled
      release(slot);
      continue;
    }
    s.armed = false;
    --live_;
    if (top.at > now_) now_ = top.at;
    // The slot stays taken while its callable runs, so events scheduled from
    // inside it land elsewhere; it is released afterwards, also on a throw.
    struct Release {
      Clock& clock;
      std::uint32_t slot;
      ~Release() { clock.release(slot); }
    } guard{*this, slot};
    s.invoke(s.buf);
  }
  if (t > now_) now_ = t;
}

std::optional<Nanos> Clock::next_event_time() {
  while (heap_size_ != 0 && !slot_at(heap_[0].slot()).armed) {
    const std::uint32_t slot = heap_[0].slot();
    pop();
    release(slot);
  }
  if (heap_size_ == 0) return std::nullopt;
  return heap_[0].at;
}

bool Clock::run_next() {
  auto t = next_event_time();
  if (!t) return false;
  advance_to(*t);
  return true;
}

}  // namespace sim
