// Whole-disk imaging as cardscsi dump and load do it: a 64 MiB disk read
// or written from end to end in 64 KiB requests, with the bus monitor
// checking every connection and no trace kept. The rate is simulated bytes
// per real second (bytes_per_second); sim_MB_per_s is the simulated card's
// own rate, the same on both paths.
//
// Args: size in MiB, 1 to write (load) or 0 to read (dump), 1 when the
// disk disconnects for a seek before its data or 0 when it never
// disconnects, 1 for the fast data path or 0 for every byte at signal
// level.
#include <benchmark/benchmark.h>

#include <vector>

#include "adapter/sim_adapter.h"

namespace {

void BM_Imaging(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  const bool write = state.range(1) != 0;
  host::SimAdapterSettings s;
  s.driver_args = "/RESET=00";
  s.machine.record_bus_changes = false;
  s.machine.record_bus_bytes = false;
  s.machine.fast_data_path = state.range(3) != 0;
  sim::TargetSettings target;
  target.disconnect = state.range(2) != 0 ? sim::DisconnectPolicy::kBeforeData : sim::DisconnectPolicy::kNever;
  host::SimAdapter a{s};
  auto& image = a.machine().memory_image(bytes);
  a.machine().add_disk(0, 0, image, target);
  if (!a.start()) {
    state.SkipWithError("the adapter did not start");
    return;
  }
  a.port().execute(0, 0, {0, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);  // the unit attention

  constexpr std::uint32_t kChunk = 64 * 1024;
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  sim::Nanos simulated = 0;
  for (auto _ : state) {
    const sim::Nanos t0 = a.machine().clock().now();
    for (std::uint64_t at = 0; at < bytes; at += kChunk) {
      const auto lba = static_cast<std::uint32_t>(at / 512);
      const std::uint16_t blocks = kChunk / 512;
      std::vector<std::uint8_t> cdb{std::uint8_t(write ? 0x2A : 0x28), 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16),
                                    std::uint8_t(lba >> 8), std::uint8_t(lba), 0, std::uint8_t(blocks >> 8),
                                    std::uint8_t(blocks), 0};
      auto r = a.port().execute(0, 0, cdb, buf.data(), kChunk, write ? host::Direction::kOut : host::Direction::kIn);
      if (r.srb_status != SRB_STATUS_SUCCESS) {
        state.SkipWithError("a transfer failed");
        return;
      }
    }
    simulated += a.machine().clock().now() - t0;
  }
  if (!a.breaches().empty()) state.SkipWithError("protocol breach");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["sim_MB_per_s"] = static_cast<double>(state.iterations() * bytes) / 1e6 /
                                   (static_cast<double>(simulated) / 1e9);
}

// Every combination once: a 64 MiB pass is seconds long already.
BENCHMARK(BM_Imaging)
    ->ArgNames({"MiB", "write", "seek", "fast"})
    ->ArgsProduct({{64}, {0, 1}, {0, 1}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
