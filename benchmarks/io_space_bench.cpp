// The cost of the simulation's hottest path: one port access, which
// advances the clock, runs due events and dispatches to a device.
#include <benchmark/benchmark.h>

#include "sim/io_space.h"

namespace {

struct Register : sim::IoDevice {
  std::uint32_t value = 0;
  std::uint32_t io_read(std::uint16_t, unsigned) override { return value; }
  void io_write(std::uint16_t, unsigned, std::uint32_t v) override { value = v; }
};

void BM_PortRead(benchmark::State& state) {
  sim::Clock clock;
  sim::IoSpace io{clock};
  Register reg;
  io.attach(0x340, 16, &reg);
  for (auto _ : state) benchmark::DoNotOptimize(io.read(0x341, 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortRead);

void BM_PortReadWithPendingEvents(benchmark::State& state) {
  sim::Clock clock;
  sim::IoSpace io{clock};
  Register reg;
  io.attach(0x340, 16, &reg);
  // A device event every 10 us, as a target's handshakes schedule them.
  std::function<void()> tick = [&] { clock.schedule_in(10 * sim::kMicrosecond, tick); };
  tick();
  for (auto _ : state) benchmark::DoNotOptimize(io.read(0x341, 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortReadWithPendingEvents);

}  // namespace
