// A small fake of PCI configuration mechanism #1 with CardBus bridges and
// their sockets' ExCA registers, enough to drive the socket set-up:
// configuration reads through ports 0xCF8/0xCFC (absent functions read all
// ones), the legacy ExCA index/data port pair, and each socket's ExCA block
// in memory for the mapping service. It keeps logs of what was accessed, so
// tests can check the search order and the exact ExCA accesses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "port/port_driver.h"
#include "sim/io_space.h"

namespace fake {

inline constexpr std::uint32_t kCardBusClass = 0x060700;

struct Socket {
  // The socket's ExCA block, as mapped (0x800 bytes); the port path reaches
  // its first 0x40 registers.
  std::array<std::uint8_t, 0x800> exca{};
  std::uint32_t legacy_base = 0;  // config register 0x44 of the function
  std::uint32_t bar0 = 0;         // config register 0x10 of the function
  bool map_fails = false;         // the mapping service refuses this block

  void card(bool present) { exca[0x01] = present ? 0x0C : 0x00; }
  void window0(std::uint16_t start) {
    exca[0x08] = static_cast<std::uint8_t>(start & 0xFF);
    exca[0x09] = static_cast<std::uint8_t>(start >> 8);
  }
};

struct Function {
  std::uint32_t id = 0xFFFFFFFF;     // reg 0x00
  std::uint32_t class_rev = 0xFFFFFFFF;  // reg 0x08
  Socket* socket = nullptr;           // for bridge functions
};

struct ConfigRead {
  unsigned bus, device, function, reg;
  bool operator==(const ConfigRead&) const = default;
};

struct ExcaAccess {
  bool write;
  unsigned port_offset;  // 0 index port, 1 data port
  std::uint8_t value;
  bool operator==(const ExcaAccess&) const = default;
};

class Pci : public sim::IoDevice {
 public:
  // Ports 0xCF8-0xCFF.
  explicit Pci(sim::IoSpace& io) : io_(io) { io_.attach(0xCF8, 8, this); }
  ~Pci() override {
    io_.detach(this);
    for (auto& l : legacy_) io_.detach(l.get());
  }

  // A plain PCI function.
  void device(unsigned bus, unsigned dev, unsigned fn, std::uint32_t id, std::uint32_t class_code) {
    functions_[{bus, dev, fn}] = Function{id, class_code << 8, nullptr};
  }

  // A two-socket CardBus bridge: functions 0 and 1 carry sockets 0 and 1.
  // Returns the sockets; set their legacy base and BAR0 before attach_legacy().
  std::array<Socket, 2>& bridge(unsigned bus, unsigned dev, std::uint16_t vendor,
                                std::uint32_t class_code = kCardBusClass) {
    auto sockets = std::make_unique<std::array<Socket, 2>>();
    for (unsigned fn = 0; fn < 2; ++fn)
      functions_[{bus, dev, fn}] =
          Function{0xAC550000u | vendor, (class_code << 8) | 0x01, &(*sockets)[fn]};
    bridges_.push_back(std::move(sockets));
    return *bridges_.back();
  }

  // Attaches the legacy index/data ports at base (bit 0 clear) for the two
  // sockets (socket s at indexes s * 0x40 + i).
  void attach_legacy(std::uint16_t base, std::array<Socket, 2>& sockets) {
    auto dev = std::make_unique<Legacy>(sockets, exca_log);
    io_.attach(base, 2, dev.get());
    legacy_.push_back(std::move(dev));
  }

  // The mapping service: each socket's ExCA block at bar0 + 0x800.
  void install_mapper(host::PortDriver& port) {
    port.set_mapper([this](std::uint64_t phys, ULONG length) -> void* {
      maps.push_back({phys, length});
      for (auto& b : bridges_)
        for (auto& s : *b)
          if (s.bar0 != 0 && phys == std::uint64_t{s.bar0} + 0x800 && length <= 0x800)
            return s.map_fails ? nullptr : s.exca.data();
      return nullptr;
    });
  }

  std::vector<ConfigRead> config_reads;
  std::vector<std::uint32_t> config_addresses;  // every value written to 0xCF8
  std::vector<ExcaAccess> exca_log;
  std::vector<std::pair<std::uint64_t, ULONG>> maps;

  // Full bus scans that were started (reads of bus 0, device 0, register 0x08).
  int scans() const {
    int n = 0;
    for (const auto& r : config_reads)
      if (r == ConfigRead{0, 0, 0, 0x08}) ++n;
    return n;
  }

  std::uint32_t io_read(std::uint16_t offset, unsigned width) override {
    if (offset != 4 || width != 4) return 0xFFFFFFFF;
    if (!(address_ & 0x80000000u)) return 0xFFFFFFFF;
    unsigned bus = (address_ >> 16) & 0xFF, dev = (address_ >> 11) & 0x1F,
             fn = (address_ >> 8) & 7, reg = address_ & 0xFC;
    config_reads.push_back({bus, dev, fn, reg});
    auto it = functions_.find({bus, dev, fn});
    if (it == functions_.end()) return 0xFFFFFFFF;
    const Function& f = it->second;
    switch (reg) {
      case 0x00: return f.id;
      case 0x08: return f.class_rev;
      case 0x10: return f.socket ? f.socket->bar0 : 0;
      case 0x44: return f.socket ? f.socket->legacy_base : 0;
      default: return 0;
    }
  }

  void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override {
    if (offset == 0 && width == 4) {
      address_ = value;
      config_addresses.push_back(value);
    }
  }

 private:
  struct Legacy : sim::IoDevice {
    Legacy(std::array<Socket, 2>& s, std::vector<ExcaAccess>& l) : sockets(s), log(l) {}
    std::uint8_t* reg() {
      unsigned s = index / 0x40;
      return s < 2 ? &sockets[s].exca[index % 0x40] : nullptr;
    }
    std::uint32_t io_read(std::uint16_t offset, unsigned) override {
      std::uint8_t v = 0xFF;
      if (offset == 1 && reg()) v = *reg();
      log.push_back({false, offset, v});
      return v;
    }
    void io_write(std::uint16_t offset, unsigned, std::uint32_t value) override {
      auto v = static_cast<std::uint8_t>(value);
      log.push_back({true, offset, v});
      if (offset == 0) index = v;
      else if (reg()) *reg() = v;
    }
    std::array<Socket, 2>& sockets;
    std::vector<ExcaAccess>& log;
    std::uint8_t index = 0;
  };

  sim::IoSpace& io_;
  std::uint32_t address_ = 0;
  std::map<std::tuple<unsigned, unsigned, unsigned>, Function> functions_;
  std::vector<std::unique_ptr<std::array<Socket, 2>>> bridges_;
  std::vector<std::unique_ptr<Legacy>> legacy_;
};

}  // namespace fake
