// The simulated machine cardscsi runs on: the adapter with the driver
// loaded, and the targets of the command line (or the embedded default).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/sim_adapter.h"
#include "sim/image.h"
#include "sim/target.h"
#include "target_spec.h"

namespace cardscsi {

// The embedded default bus: a 64 MiB in-memory disk at ID 0 that
// disconnects for a seek, and a CD-ROM at ID 3 holding the generated image.
std::vector<TargetSpec> default_targets();

// The simulated target's settings for a --target value: its SDTR
// answer, disconnect policy and fault hooks.
sim::TargetSettings target_settings(const TargetSpec& spec);

struct MachineOptions {
  std::vector<TargetSpec> targets;
  std::string driver_args;
  std::optional<sim::Nanos> io_cycle_ns;
  std::optional<sim::Nanos> card_pull_ns;
  bool record_bus_changes = false;  // for a VCD
  bool record_bus_bytes = false;    // every byte that crossed (tests)
  std::string driver_image;         // empty: the host build of the driver
};

// The driver image --driver image runs: cardscsi.mpd beside the program,
// else the one the image build leaves in the source tree.
std::string default_driver_image();

struct UnitInfo {
  int id = 0;
  int lun = 0;
  TargetType type = TargetType::kDisk;
  std::uint64_t image_bytes = 0;
  bool file_backed = false;
  bool read_only = false;
};

// Builds the machine and puts the targets on the bus. Image problems (a
// missing or unreadable file, no size for a new disk image) and clashing
// specifications throw UsageError.
class SimMachine {
 public:
  explicit SimMachine(const MachineOptions& options);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  host::SimAdapter& adapter() { return *adapter_; }
  sim::Machine& machine() { return adapter_->machine(); }
  host::PortDriver& port() { return adapter_->port(); }
  // Starts the adapter (SimAdapter::start) and arms the faults that need a
  // running bus. False when the driver found no adapter or could not
  // initialize it.
  bool start();
  const std::vector<UnitInfo>& units() const { return units_; }
  const UnitInfo* unit(int id, int lun) const;
  // Flushes file images (called before the program ends).
  void flush();

 private:
  // Images outlive the machine whose units read them.
  std::vector<std::unique_ptr<sim::Image>> images_;
  std::unique_ptr<host::SimAdapter> adapter_;
  std::vector<UnitInfo> units_;
  std::vector<std::pair<int, std::uint64_t>> orphan_reselections_;  // target, LUN
};

}  // namespace cardscsi
