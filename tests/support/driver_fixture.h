// A loaded driver on a machine with an I/O port space and a clock: the
// shared fixture of the driver tests.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "port/port_driver.h"
#include "scripted_chip.h"
#include "sim/clock.h"
#include "sim/io_space.h"

namespace testing_support {

inline constexpr std::uint16_t kChipBase = 0x340;

struct LoadedDriver {
  sim::Clock clock;
  sim::IoSpace io{clock};
  host::PortDriver port{clock, io};

  LoadedDriver() { port.load(DriverEntry); }

  DeviceExtension& ext() { return *static_cast<DeviceExtension*>(port.device_extension()); }

  // Discovery with the card's I/O range at base and the given argument string.
  ULONG find(const char* args, std::uint16_t base = kChipBase) {
    host::AdapterResources res;
    res.io_port = base;
    return port.find_adapter(res, args);
  }
};

// A loaded driver whose chip is the scripted chip.
struct ScriptedDriver : LoadedDriver {
  ScriptedChip chip;
  explicit ScriptedDriver(const char* args = "") {
    io.attach(kChipBase, 16, &chip);
    find(args);
    chip.clear();
    port.clear_records();
  }
};

}  // namespace testing_support
