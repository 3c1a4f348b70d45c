/*
 * PciConfigSpace keeps 64 dword registers, with the IDs, class code and revision set at
 * construction and shielded from config_write. PciBus maps bus/device/function triples to
 * functions and serves the configuration ports through its I/O window. A 32-bit write at offset 0
 * latches the address, and offsets 4-7 then reach the addressed function's register. A narrower
 * write is merged into the register by read-modify-write.
 */
#include "pci.h"

namespace sim {

PciConfigSpace::PciConfigSpace(std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code,
                               std::uint8_t revision) {
  // Register 0 holds the vendor in its low 16 bits and the device in its high 16 bits; register 2
  // (offset 08h) holds the class code above the revision byte.
  regs_[0] = vendor | (std::uint32_t(device) << 16);
  regs_[2] = (class_code << 8) | revision;
}

void PciConfigSpace::config_write(std::uint8_t reg, std::uint32_t value) {
  // Writes to 00h-03h and 08h-0Bh are dropped, so the IDs, class code and revision stay as
  // constructed.
  if (reg < 0x04 || (reg >= 0x08 && reg < 0x0C)) return;  // IDs and class code
  regs_[(reg & 0xFC) / 4] = value;
}

bool PciBus::attach(IoSpace& io) { return io.attach(kPciConfigAddressPort, 8, this); }

bool PciBus::place(unsigned bus, unsigned device, unsigned function, PciFunction* f) {
  if (bus > 255 || device > 31 || function > 7 || f == nullptr) return false;
  // emplace keeps an existing entry and reports false, so a taken slot is refused rather than
  // replaced.
  return functions_.emplace(std::make_tuple(bus, device, function), f).second;
}

PciFunction* PciBus::at(unsigned bus, unsigned device, unsigned function) const {
  auto it = functions_.find(std::make_tuple(bus, device, function));
  return it == functions_.end() ? nullptr : it->second;
}

std::uint32_t PciBus::config_read(unsigned bus, unsigned device, unsigned function, std::uint8_t reg) const {
  PciFunction* f = at(bus, device, function);
  return f ? f->config_read(reg & 0xFC) : 0xFFFFFFFFu;
}

void PciBus::config_write(unsigned bus, unsigned device, unsigned function, std::uint8_t reg, std::uint32_t value) {
  if (PciFunction* f = at(bus, device, function)) f->config_write(reg & 0xFC, value);
}

PciFunction* PciBus::addressed() const {
  if (!(address_ & 0x80000000u)) return nullptr;
  return at((address_ >> 16) & 0xFF, (address_ >> 11) & 0x1F, (address_ >> 8) & 0x7);
}

std::uint32_t PciBus::io_read(std::uint16_t offset, unsigned) {
  if (offset < 4) {
    // The address register is read back whole; narrower reads see a part.
    return address_ >> (8 * offset);
  }
  PciFunction* f = addressed();
  if (!f) return 0xFFFFFFFFu;
  // Data port offset 4+k sees the register shifted right by 8k. For example, offset 6 on
  // 0x12345678 returns 0x1234 in the low bits.
  return f->config_read(static_cast<std::uint8_t>(address_ & 0xFC)) >> (8 * (offset - 4));
}

void PciBus::io_write(std::uint16_t offset, unsigned width, std::uint32_t value) {
  if (offset < 4) {
    // Only a 32-bit write at 0xCF8 sets the configuration address.
    if (offset == 0 && width == 4) address_ = value & 0xFFFFFFFCu;
    return;
  }
  PciFunction* f = addressed();
  if (!f) return;
  const auto reg = static_cast<std::uint8_t>(address_ & 0xFC);
  const unsigned shift = 8 * (offset - 4);
  // For a 2-byte write at offset 6, shift is 16 and mask is 0xFFFF0000, so the register's low half
  // keeps its old value.
  const std::uint32_t mask = (width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
  const std::uint32_t old = f->config_read(reg);
  f->config_write(reg, (old & ~mask) | ((value << shift) & mask));
}

}  // namespace sim
