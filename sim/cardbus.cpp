/*
 * Models the two-socket bridge. The constructor places one PCI function per socket, maps each
 * socket's 4 KiB block into the physical map and attaches a legacy index/data port pair where a
 * base is set. The Socket helpers, mapped writes and the legacy ports all act on the same byte
 * array, so each sees the others' changes. The destructor removes the mappings and detaches the
 * ports.
 */
#include "cardbus.h"

namespace sim {

void CardBusBridge::Socket::set_card_present(bool present) {
  present_ = present;
  std::uint8_t& status = reg(exca::kInterfaceStatus);
  // Only the card-detect bits change; any other Interface Status bits keep their stored value.
  status = static_cast<std::uint8_t>((status & ~exca::kCardDetect) | (present ? exca::kCardDetect : 0));
}

void CardBusBridge::Socket::program_io_window0(std::uint16_t start, std::uint16_t end, bool enabled) {
  reg(exca::kIo0StartLow) = static_cast<std::uint8_t>(start);
  reg(exca::kIo0StartHigh) = static_cast<std::uint8_t>(start >> 8);
  reg(exca::kIo0EndLow) = static_cast<std::uint8_t>(end);
  reg(exca::kIo0EndHigh) = static_cast<std::uint8_t>(end >> 8);
  // The whole Address Window Enable byte is replaced, so enabling window 0 clears every other
  // window's enable bit.
  reg(exca::kWindowEnable) = enabled ? exca::kEnableIo0 : 0;
  reg(exca::kIoControl) = enabled ? (exca::kIo0Data16 | exca::kIo0WaitState) : 0;
}

bool CardBusBridge::Socket::io_window0_decodes(std::uint16_t base) const {
  const std::uint8_t* r = exca();
  const unsigned start = r[exca::kIo0StartLow] | (unsigned(r[exca::kIo0StartHigh]) << 8);
  // Only the start address is compared; the end and the wait-state bit are not consulted.
  return (r[exca::kWindowEnable] & exca::kEnableIo0) && (r[exca::kIoControl] & exca::kIo0Data16) && start == base;
}

// One socket's PCI function.
class CardBusBridge::Function : public PciConfigSpace {
 public:
  Function(const CardBusBridgeSettings& s, unsigned socket)
      : PciConfigSpace(s.vendor, s.device, kCardBusClassCode, 0x01) {
    // Header type 0x02 (CardBus), multi-function (two sockets).
    set(0x0C, 0x00820000u);
    set(0x10, s.bar0[socket]);
    set(0x44, s.legacy_base[socket]);
  }
};

// The legacy index/data pair: index = socket * 0x40 + ExCA register.
class CardBusBridge::LegacyPorts : public IoDevice {
 public:
  explicit LegacyPorts(CardBusBridge& bridge) : bridge_(bridge) {}
  std::uint32_t io_read(std::uint16_t offset, unsigned) override {
    // Offset 0 is the index port and offset 1 the data port.
    if (offset == 0) return index_;
    std::uint8_t* r = target();
    return r ? *r : 0xFF;
  }
  void io_write(std::uint16_t offset, unsigned, std::uint32_t value) override {
    if (offset == 0) {
      index_ = static_cast<std::uint8_t>(value);
      return;
    }
    const std::uint8_t reg = index_ & 0x3F;
    // Identification and Interface Status are read-only.
    if (reg == exca::kIdRevision || reg == exca::kInterfaceStatus) return;
    if (std::uint8_t* r = target()) *r = static_cast<std::uint8_t>(value);
  }

 private:
  std::uint8_t* target() {
    // Bits 7-6 select the socket and bits 5-0 the register, so index 0x46 reaches socket 1,
    // register 0x06. Indices of 0x80 and above read as 0xFF and ignore writes.
    const unsigned socket = index_ >> 6;
    if (socket > 1) return nullptr;
    return &bridge_.socket(socket).reg(index_ & 0x3F);
  }
  CardBusBridge& bridge_;
  std::uint8_t index_ = 0;
};

CardBusBridge::CardBusBridge(PciBus& pci, IoSpace& io, PhysMap& phys, CardBusBridgeSettings settings)
    : io_(io), phys_(phys), settings_(settings) {
  for (unsigned s = 0; s < 2; ++s) {
    sockets_[s].reg(exca::kIdRevision) = exca::kIdValue;
    functions_[s] = std::make_unique<Function>(settings_, s);
    // Each failure clears placed_, but construction still goes on with the remaining steps.
    placed_ &= pci.place(settings_.bus, settings_.device_number, s, functions_[s].get());
    placed_ &= phys_.add(settings_.bar0[s], exca::kBlockSize, sockets_[s].block_.data(),
                         "cardbus socket " + std::to_string(s));
    // Bit 0 is masked off, so the default 0x3E1 gives the port base 0x3E0.
    const std::uint16_t base = settings_.legacy_base[s] & ~1u;
    if (base == 0) continue;
    // With the defaults both sockets share 0x3E0, so only socket 0's pair is attached, and its
    // index still reaches socket 1.
    if (s == 1 && (settings_.legacy_base[0] & ~1u) == base) continue;  // one pair serves both
    legacy_[s] = std::make_unique<LegacyPorts>(*this);
    placed_ &= io_.attach(base, 2, legacy_[s].get());
  }
}

CardBusBridge::~CardBusBridge() {
  for (unsigned s = 0; s < 2; ++s) {
    phys_.remove(sockets_[s].block_.data());
    // legacy_[s] is null when the socket has no base or shares socket 0's pair.
    if (legacy_[s]) io_.detach(legacy_[s].get());
  }
}

}  // namespace sim
