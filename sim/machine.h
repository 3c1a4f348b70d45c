// The whole simulated machine: one virtual clock, the x86 I/O port space,
// the SCSI bus with its monitor, a PCI bus with a CardBus bridge, the
// adapter's protocol chip behind I/O window 0 of one of the bridge's
// sockets, the physical address map, and the targets on the bus.
//
// The chip's ports answer only while the socket's I/O window 0 is enabled,
// starts at the chip's base and has a 16-bit data path; whether card
// services left it enabled is a setting. The bridge's ExCA registers are
// reached through the legacy index/data ports or, with legacy access off
// (register 0x44 reads 0), only through a mapping of BAR0 + 0x800.
//
// Hooking up the port-driver stand-in:
//   port.set_mapper([&m](std::uint64_t p, ULONG n) { return m.map_physical(p, n); });
//   port.set_interrupt_line([&m] { return m.irq_asserted(); });
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "bus_monitor.h"
#include "cardbus.h"
#include "cdrom.h"
#include "chip.h"
#include "clock.h"
#include "disk.h"
#include "image.h"
#include "io_space.h"
#include "pci.h"
#include "phys_map.h"
#include "scsi_bus.h"
#include "target.h"

namespace sim {

struct MachineSettings {
  Nanos io_cycle_ns = kDefaultIoCycleNs;
  std::uint16_t chip_base = 0x340;
  // Vendor, device ID, PCI bus and device number, BAR0 per socket, and the
  // legacy index port (used when legacy_port_access is on).
  CardBusBridgeSettings bridge;
  unsigned socket = 0;             // the socket that holds the card
  bool legacy_port_access = true;  // off: register 0x44 reads 0, memory access only
  bool window_enabled = true;      // card services left I/O window 0 enabled
  bool grant_wide = true;          // the chip grants 32-bit FIFO access
  unsigned wide_refuse_every = 0;  // ...but refuses one request in every n (0: none)
  // Keep the change list (for a VCD). Off unless asked for: the data phases
  // then run on the fast path.
  bool record_bus_changes = false;
  bool record_bus_bytes = true;    // keep every byte that crossed the bus
  // Data phases in bursts where nothing needs their edges (sim/burst.h);
  // off: every byte at signal level.
  bool fast_data_path = true;
};

class Machine {
 public:
  explicit Machine(MachineSettings settings = {});
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine();

  Clock& clock() { return clock_; }
  IoSpace& io() { return io_; }
  ScsiBus& bus() { return bus_; }
  BusMonitor& monitor() { return monitor_; }
  PciBus& pci() { return pci_; }
  PhysMap& phys() { return phys_; }
  CardBusBridge& bridge() { return *bridge_; }
  CardBusBridge::Socket& card_socket() { return bridge_->socket(settings_.socket); }
  ProtocolChip& chip() { return chip_; }
  const MachineSettings& settings() const { return settings_; }

  // ---- targets
  // The target at id (created with settings the first time).
  Target& target(int id, TargetSettings settings = {});
  // A disk or CD-ROM as LUN lun of target id; the image stays the caller's
  // unless it was made by memory_image().
  Disk& add_disk(int id, unsigned lun, Image& image, TargetSettings settings = {});
  CdRom& add_cdrom(int id, unsigned lun, Image& image, TargetSettings settings = {});
  MemoryImage& memory_image(std::size_t bytes, bool read_only = false);

  // Another PCI function (other class or vendor) at bus/device/function.
  PciConfigSpace& add_pci_device(unsigned bus, unsigned device, unsigned function, std::uint16_t vendor,
                                 std::uint16_t device_id, std::uint32_t class_code);

  // ---- the host's views
  // The mapping service's stand-in: a pointer to [phys, phys + length), or
  // nullptr when nothing decodes the range.
  void* map_physical(std::uint64_t phys, std::uint64_t length) { return phys_.map(phys, length); }
  // The adapter's interrupt line.
  bool irq_asserted() const { return chip_.irq_asserted(); }

  // ---- the card
  void remove_card() { chip_.remove_card(); }
  void remove_card_at(Nanos t) { chip_.remove_card_at(t); }

 private:
  static CardBusBridgeSettings bridge_settings(const MachineSettings& s);

  MachineSettings settings_;
  Clock clock_;
  IoSpace io_{clock_};
  ScsiBus bus_{clock_};
  BusMonitor monitor_;
  PciBus pci_;
  PhysMap phys_;
  std::unique_ptr<CardBusBridge> bridge_;
  ProtocolChip chip_;
  // Images outlive the units on them, units the targets that hold them.
  std::deque<std::unique_ptr<MemoryImage>> images_;
  std::deque<std::unique_ptr<LogicalUnit>> units_;
  std::map<int, std::unique_ptr<Target>> targets_;
  std::deque<std::unique_ptr<PciConfigSpace>> pci_devices_;
};

}  // namespace sim
