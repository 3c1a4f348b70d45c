// The driver loaded into the port-driver stand-in on the simulated machine:
// PCI bus, CardBus bridge, the chip behind the socket's I/O window, targets.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "port/port_driver.h"
#include "sim/machine.h"

namespace testing_support {

struct MachineDriver {
  // The machine is large: it lives on the heap, so fixtures holding this stay small.
  std::unique_ptr<sim::Machine> owned;
  sim::Machine& m;
  host::PortDriver port;
  std::vector<std::pair<std::uint64_t, ULONG>> maps;  // every mapping asked for

  explicit MachineDriver(sim::MachineSettings settings = {})
      : owned(std::make_unique<sim::Machine>(settings)), m(*owned), port(m.clock(), m.io()) {
    port.load(DriverEntry);
    port.set_mapper([this](std::uint64_t phys, ULONG length) {
      maps.push_back({phys, length});
      return m.map_physical(phys, length);
    });
  }

  DeviceExtension& ext() { return *static_cast<DeviceExtension*>(port.device_extension()); }

  ULONG find(const char* args) {
    host::AdapterResources res;
    res.io_port = m.settings().chip_base;
    return port.find_adapter(res, args);
  }

  std::uint8_t read_chip(unsigned reg) {
    return static_cast<std::uint8_t>(m.io().read(static_cast<std::uint16_t>(m.settings().chip_base + reg), 1));
  }

  // Breaches of the bus monitor, the chip model and the port driver, as text.
  std::string breaches() const {
    std::string out;
    for (const auto& b : m.monitor().unexpected_breaches()) out += "bus: " + b.text + "\n";
    for (const auto& b : m.chip().breaches()) out += "chip: " + b.text + "\n";
    for (const auto& b : port.breaches()) out += "port: " + b + "\n";
    return out;
  }
};

}  // namespace testing_support
