// A disk at ID 3 on a monitored bus, driven by the signal-level test
// initiator: the bench of the target tests.
#ifndef CARDSCSI_TESTS_SIM_DISK_BENCH_H
#define CARDSCSI_TESTS_SIM_DISK_BENCH_H

#include <utility>
#include <vector>

#include "sim/bus_monitor.h"
#include "sim/disk.h"
#include "test_initiator.h"

namespace simtest {

struct DiskBench {
  DiskBench(sim::TargetSettings s, std::vector<std::uint8_t> bytes)
      : image(std::move(bytes)), disk(image), target(bus, 3, std::move(s)) {
    target.attach_lun(0, disk);
    disk.clear_unit_attention();
  }
  // One command; the initiator gives up after 50 ms.
  Outcome run(std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> out = {}) {
    Request r;
    r.target = 3;
    r.cdb = std::move(cdb);
    r.data_out = std::move(out);
    r.data_in_max = data_in_max;
    r.timeout = 50 * sim::kMillisecond;
    return init.run(r);
  }
  // The phases the bus went through, each run of bytes in one phase once.
  std::vector<sim::Phase> phases() const {
    std::vector<sim::Phase> p;
    for (const auto& b : monitor.bytes())
      if (p.empty() || p.back() != b.phase) p.push_back(b.phase);
    return p;
  }

  std::size_t data_in_max = 1 << 20;  // the initiator's buffer
  sim::Clock clock;
  sim::ScsiBus bus{clock};
  sim::BusMonitor monitor{bus};
  TestInitiator init{bus};
  sim::MemoryImage image;
  sim::Disk disk;
  sim::Target target;
};

}  // namespace simtest

#endif  // CARDSCSI_TESTS_SIM_DISK_BENCH_H
