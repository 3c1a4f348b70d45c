/*
 * Builds the machine in dependency order. The PCI configuration ports go into the port space
 * before the bridge is created on the PCI bus. The socket's window and the chip's settings are in
 * place before the chip's ports are attached. Targets, units, images and extra PCI functions are
 * created on demand and held through unique_ptr, so references already handed out stay valid as
 * more are added.
 */
#include "machine.h"

#include <stdexcept>

namespace sim {

CardBusBridgeSettings Machine::bridge_settings(const MachineSettings& s) {
  CardBusBridgeSettings b = s.bridge;
  if (!s.legacy_port_access) b.legacy_base = {0, 0};
  return b;
}

Machine::Machine(MachineSettings settings)
    : settings_(settings),
      monitor_(bus_, BusMonitor::Options{7, settings.record_bus_changes, settings.record_bus_bytes}),
      chip_(clock_, bus_, "chip") {
  if (settings_.socket > 1) throw std::invalid_argument("socket must be 0 or 1");
  io_.set_cycle_ns(settings_.io_cycle_ns);
  if (!pci_.attach(io_)) throw std::logic_error("PCI configuration ports taken");
  bridge_ = std::make_unique<CardBusBridge>(pci_, io_, phys_, bridge_settings(settings_));
  if (!bridge_->placed()) throw std::logic_error("CardBus bridge could not be placed");

  CardBusBridge::Socket& sock = card_socket();
  sock.set_card_present(true);
  // Card services assigned the card's 16 ports at the chip's base.
  sock.program_io_window0(settings_.chip_base, static_cast<std::uint16_t>(settings_.chip_base + 15),
                          settings_.window_enabled);
  chip_.set_wide_grant(settings_.grant_wide);
  chip_.set_wide_refuse_every(settings_.wide_refuse_every);
  chip_.set_fast_data_path(settings_.fast_data_path);
  const std::uint16_t base = settings_.chip_base;
  // The gate asks the socket each time it is called rather than once, so later changes to window 0
  // take effect.
  chip_.set_window_gate([&sock, base] { return sock.io_window0_decodes(base); });
  // The chip's card-presence changes are mirrored into the socket's card-present state.
  chip_.set_presence_observer([&sock](bool present) { sock.set_card_present(present); });
  if (!io_.attach(base, chip::kPortCount, &chip_)) throw std::logic_error("chip ports taken");
}

Machine::~Machine() = default;

Target& Machine::target(int id, TargetSettings settings) {
  // operator[] makes an empty entry on first use. settings matter only then; later calls return
  // the existing target unchanged.
  auto& t = targets_[id];
  if (!t) t = std::make_unique<Target>(bus_, id, settings);
  return *t;
}

Disk& Machine::add_disk(int id, unsigned lun, Image& image, TargetSettings settings) {
  auto disk = std::make_unique<Disk>(image);
  Disk& d = *disk;
  // Ownership moves to units_ before the LUN is attached. The unit itself does not move, so d
  // stays valid.
  units_.push_back(std::move(disk));
  target(id, settings).attach_lun(lun, d);
  return d;
}

CdRom& Machine::add_cdrom(int id, unsigned lun, Image& image, TargetSettings settings) {
  auto cd = std::make_unique<CdRom>(image);
  CdRom& c = *cd;
  units_.push_back(std::move(cd));
  target(id, settings).attach_lun(lun, c);
  return c;
}

MemoryImage& Machine::memory_image(std::size_t bytes, bool read_only) {
  images_.push_back(std::make_unique<MemoryImage>(bytes, read_only));
  return *images_.back();
}

PciConfigSpace& Machine::add_pci_device(unsigned bus, unsigned device, unsigned function, std::uint16_t vendor,
                                        std::uint16_t device_id, std::uint32_t class_code) {
  pci_devices_.push_back(std::make_unique<PciConfigSpace>(vendor, device_id, class_code));
  if (!pci_.place(bus, device, function, pci_devices_.back().get()))
    throw std::invalid_argument("PCI slot taken or out of range");
  return *pci_devices_.back();
}

}  // namespace sim
