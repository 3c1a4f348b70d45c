// Whole transfers through the driver, the stand-in and the simulated
// machine: how many simulated bytes the host moves per real second.
#include <benchmark/benchmark.h>

#include <vector>

#include "adapter/sim_adapter.h"

namespace {

void read_bench(benchmark::State& state, const sim::TargetSettings& target) {
  host::SimAdapterSettings s;
  s.driver_args = "/RESET=00";
  s.machine.record_bus_changes = state.range(1) != 0;
  host::SimAdapter a{s};
  auto& img = a.machine().memory_image(8 << 20);
  a.machine().add_disk(0, 0, img, target);
  a.start();
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> buf(bytes);
  const std::uint16_t blocks = static_cast<std::uint16_t>(bytes / 512);
  std::vector<std::uint8_t> cdb{0x28, 0, 0, 0, 0, 0, 0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
  a.port().execute(0, 0, {0, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  for (auto _ : state) {
    auto r = a.port().execute(0, 0, cdb, buf.data(), bytes, host::Direction::kIn);
    if (r.srb_status != SRB_STATUS_SUCCESS) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// The disk agrees to synchronous transfers (the default).
void BM_Read(benchmark::State& state) { read_bench(state, sim::TargetSettings{}); }
BENCHMARK(BM_Read)->Args({4096, 0})->Args({65536, 0})->Args({65536, 1})->Args({262144, 0});

// The disk answers SDTR with offset 0: every byte is an interlocked
// REQ/ACK handshake.
void BM_AsyncRead(benchmark::State& state) {
  sim::TargetSettings t;
  t.sdtr = sim::SdtrAnswer::kAsync;
  read_bench(state, t);
}
BENCHMARK(BM_AsyncRead)->Args({65536, 0});

}  // namespace
