// A PCI bus reached through configuration mechanism #1: a 32-bit address
// written to port 0xCF8 (bit 31 enable, bus 23-16, device 15-11, function
// 10-8, register 7-2), then the register read or written at 0xCFC-0xCFF.
// Buses 0-255, devices 0-31, functions 0-7; a function where nothing is
// placed reads all ones, as does any access with the enable bit clear.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <tuple>

#include "io_space.h"

namespace sim {

inline constexpr std::uint16_t kPciConfigAddressPort = 0xCF8;
inline constexpr std::uint16_t kPciConfigDataPort = 0xCFC;

// One function's configuration space.
class PciFunction {
 public:
  virtual ~PciFunction() = default;
  // reg is dword-aligned (0x00, 0x04, ... 0xFC).
  virtual std::uint32_t config_read(std::uint8_t reg) = 0;
  virtual void config_write(std::uint8_t reg, std::uint32_t value) = 0;
};

// A plain configuration space: vendor and device ID, class code and
// revision are read-only; every other register keeps what is written.
class PciConfigSpace : public PciFunction {
 public:
  PciConfigSpace(std::uint16_t vendor, std::uint16_t device, std::uint32_t class_code, std::uint8_t revision = 0);
  std::uint32_t config_read(std::uint8_t reg) override { return regs_[(reg & 0xFC) / 4]; }
  void config_write(std::uint8_t reg, std::uint32_t value) override;
  // Sets a register regardless of write protection (the device's own view).
  void set(std::uint8_t reg, std::uint32_t value) { regs_[(reg & 0xFC) / 4] = value; }

 private:
  std::array<std::uint32_t, 64> regs_{};
};

class PciBus : public IoDevice {
 public:
  // Attaches the configuration ports 0xCF8-0xCFF. Returns false when taken.
  bool attach(IoSpace& io);

  // Places a function. Returns false when the slot is taken or out of range.
  bool place(unsigned bus, unsigned device, unsigned function, PciFunction* f);
  PciFunction* at(unsigned bus, unsigned device, unsigned function) const;

  // Direct configuration access (no ports, no time).
  std::uint32_t config_read(unsigned bus, unsigned device, unsigned function, std::uint8_t reg) const;
  void config_write(unsigned bus, unsigned device, unsigned function, std::uint8_t reg, std::uint32_t value);

  std::uint32_t address() const { return address_; }

  // IoDevice: offsets 0-3 the address register, 4-7 the data window.
  std::uint32_t io_read(std::uint16_t offset, unsigned width) override;
  void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override;

 private:
  PciFunction* addressed() const;

  std::map<std::tuple<unsigned, unsigned, unsigned>, PciFunction*> functions_;
  std::uint32_t address_ = 0;
};

}  // namespace sim
