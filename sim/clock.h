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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;

inline constexpr Nanos kMicrosecond = 1000;
inline constexpr Nanos kMillisecond = 1000 * kMicrosecond;
inline constexpr Nanos kSecond = 1000 * kMillisecond;

class Clock {
 public:
  using EventId = std::uint64_t;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  ~Clock();

  Nanos now() const { return now_; }

  // Schedules fn (any callable taking no arguments) to run at time at (an
  // earlier time means now). A bus handshake schedules several events per
  // byte, so a small callable is kept in the event's own slot; only a large
  // one is put on the heap.
  template <typename F>
  EventId schedule(Nanos at, F&& fn) {
    std::uint32_t slot = free_head_;
    if (slot == kNoSlot) slot = grow();
    Slot& s = slot_at(slot);
    free_head_ = s.next_free;
    s.set(std::forward<F>(fn));
    s.armed = true;
    ++live_;
    push(HeapItem{at < now_ ? now_ : at, seq_++ << kSlotBits | slot});
    return (static_cast<EventId>(s.generation) << 32 | slot) + 1;
  }
  template <typename F>
  EventId schedule_in(Nanos delay, F&& fn) {
    return schedule(now_ + delay, std::forward<F>(fn));
  }
  // Cancels an event that has not run yet; cancelling one that ran is harmless.
  void cancel(EventId id);

  // Runs every event due up to and including t, then sets now() to t.
  // Every port access comes through here, so the common case (nothing due)
  // stays inline.
  void advance_to(Nanos t) {
    if (heap_size_ == 0 || heap_[0].at > t) {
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
  // The callable of one event, in place. Slots never move (they live in
  // fixed chunks), so an event runs where it was stored even when it
  // schedules more events, and no callable is ever moved.
  struct Slot {
    static constexpr std::size_t kInline = 48;
    void (*invoke)(void*) = nullptr;
    void (*destroy)(void*) = nullptr;  // null: nothing to destroy
    std::uint32_t generation = 0;
    std::uint32_t next_free = 0;  // free list link while unused
    bool armed = false;
    alignas(std::max_align_t) unsigned char buf[kInline];

    template <typename F>
    void set(F&& fn) {
      using Fn = std::decay_t<F>;
      if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t)) {
        ::new (static_cast<void*>(buf)) Fn(std::forward<F>(fn));
        invoke = [](void* p) { (*std::launder(static_cast<Fn*>(p)))(); };
        if constexpr (std::is_trivially_destructible_v<Fn>) destroy = nullptr;
        else destroy = [](void* p) { std::launder(static_cast<Fn*>(p))->~Fn(); };
      } else {
        Fn* boxed = new Fn(std::forward<F>(fn));
        ::new (static_cast<void*>(buf)) Fn*(boxed);
        invoke = [](void* p) { (**std::launder(static_cast<Fn**>(p)))(); };
        destroy = [](void* p) { delete *std::launder(static_cast<Fn**>(p)); };
      }
    }
    void clear() {
      if (destroy) {
        auto d = destroy;
        destroy = nullptr;
        d(buf);
      }
    }
  };
  // The queue holds 16-byte records ordered by time, then by scheduling
  // order: key is the scheduling sequence number (40 bits, about 10^12
  // events, far beyond any run) above the slot number.
  static constexpr unsigned kSlotBits = 24;
  static constexpr std::uint32_t kNoSlot = ~0u;
  struct HeapItem {
    Nanos at;
    std::uint64_t key;
    std::uint32_t slot() const { return static_cast<std::uint32_t>(key & ((1u << kSlotBits) - 1)); }
  };
  static bool before(const HeapItem& a, const HeapItem& b) {
    return a.at < b.at || (a.at == b.at && a.key < b.key);
  }
  static constexpr unsigned kChunkBits = 6;
  static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;

  Slot& slot_at(std::uint32_t i) { return chunks_[i >> kChunkBits][i & (kChunkSize - 1)]; }
  std::uint32_t grow();
  void release(std::uint32_t slot) {
    Slot& s = slot_at(slot);
    s.clear();
    s.generation++;
    s.next_free = free_head_;
    free_head_ = slot;
  }
  // A binary min-heap, sifted with a hole instead of swaps. It holds a
  // handful of events at a time.
  [[gnu::always_inline]] void push(const HeapItem& item) {
    std::size_t i = heap_size_;
    if (i == heap_.size()) [[unlikely]] heap_.resize(i < 16 ? 16 : 2 * i);
    heap_size_ = i + 1;
    HeapItem* h = heap_.data();
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(item, h[parent])) break;
      h[i] = h[parent];
      i = parent;
    }
    h[i] = item;
  }
  // Removes the earliest record.
  void pop() {
    const std::size_t n = --heap_size_;
    if (n == 0) return;
    HeapItem* h = heap_.data();
    const HeapItem last = h[n];
    std::size_t i = 0;
    for (;;) {
      std::size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && before(h[c + 1], h[c])) ++c;
      if (!before(h[c], last)) break;
      h[i] = h[c];
      i = c;
    }
    h[i] = last;
  }
  void run_due(Nanos t);

  Nanos now_ = 0;
  std::uint64_t seq_ = 0;
  std::size_t live_ = 0;
  std::uint32_t slot_count_ = 0;
  std::uint32_t free_head_ = kNoSlot;
  std::vector<HeapItem> heap_;  // the first heap_size_ records are the heap
  std::size_t heap_size_ = 0;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
};

}  // namespace sim
