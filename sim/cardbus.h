// A PCI-to-CardBus bridge with two 16-bit PC Card sockets.
//
// On the PCI bus it is one function per socket at a chosen bus and device:
// the chosen vendor and device ID, class code 0x060700, header type 0x02
// (CardBus), BAR0 at 0x10 (the socket's 4 KiB register block, ExCA at
// +0x800) and at 0x44 the 16-bit legacy-mode base (the ExCA index port,
// data at +1; 0 for none).
//
// Each socket has one 82365SL-compatible ExCA register file. It is the
// byte array behind BAR0 + 0x800 in the physical address map, so what the
// driver writes through a mapping takes effect, and the same bytes are
// reached through the legacy index/data ports (index = socket * 0x40 +
// register). The bridge keeps the card-detect bits of Interface Status
// current and reads the window registers from the array when it gates the
// card's I/O.
//
// ExCA registers modelled:
//   0x00 Identification and Revision (0x84, read-only through the ports)
//   0x01 Interface Status: 0x0C (card detect 1 and 2) with a card, else 0
//   0x06 Address Window Enable: bit 6 = I/O window 0
//   0x07 I/O Control: bit 0 = window 0 16-bit data path, bit 3 = wait state
//   0x08/0x09 I/O window 0 start, 0x0A/0x0B its end
// The other bytes keep what is written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "io_space.h"
#include "pci.h"
#include "phys_map.h"

namespace sim {

namespace exca {
inline constexpr std::uint8_t kIdRevision = 0x00;
inline constexpr std::uint8_t kInterfaceStatus = 0x01;
inline constexpr std::uint8_t kWindowEnable = 0x06;
inline constexpr std::uint8_t kIoControl = 0x07;
inline constexpr std::uint8_t kIo0StartLow = 0x08;
inline constexpr std::uint8_t kIo0StartHigh = 0x09;
inline constexpr std::uint8_t kIo0EndLow = 0x0A;
inline constexpr std::uint8_t kIo0EndHigh = 0x0B;

inline constexpr std::uint8_t kCardDetect = 0x0C;     // CD1 | CD2
inline constexpr std::uint8_t kEnableIo0 = 0x40;      // Address Window Enable bit 6
inline constexpr std::uint8_t kIo0Data16 = 0x01;      // I/O Control bit 0
inline constexpr std::uint8_t kIo0WaitState = 0x08;   // I/O Control bit 3
inline constexpr std::uint8_t kIdValue = 0x84;        // 82365SL-compatible, revision 4

inline constexpr std::uint32_t kBlockSize = 0x1000;   // BAR0: socket registers + ExCA
inline constexpr std::uint32_t kExcaOffset = 0x800;
inline constexpr std::uint32_t kExcaSize = 0x800;
}  // namespace exca

inline constexpr std::uint32_t kCardBusClassCode = 0x060700;

struct CardBusBridgeSettings {
  std::uint16_t vendor = 0x104C;  // Texas Instruments
  std::uint16_t device = 0xAC56;
  unsigned bus = 0;
  unsigned device_number = 0;
  std::array<std::uint32_t, 2> bar0{0xFEBFE000u, 0xFEBFF000u};
  // Register 0x44 per socket function: legacy index port (bit 0 may be
  // set, as some bridges report it), or 0 for no legacy port.
  std::array<std::uint16_t, 2> legacy_base{0x3E1, 0x3E1};
};

class CardBusBridge {
 public:
  class Socket {
   public:
    std::uint8_t* exca() { return block_.data() + exca::kExcaOffset; }
    const std::uint8_t* exca() const { return block_.data() + exca::kExcaOffset; }
    std::uint8_t& reg(std::uint8_t r) { return exca()[r]; }

    // The card-detect bits follow this.
    void set_card_present(bool present);
    bool card_present() const { return present_; }

    // What card services left behind: window 0 at [start, end], enabled or
    // not (with the 16-bit data path and one wait state when enabled).
    void program_io_window0(std::uint16_t start, std::uint16_t end, bool enabled);

    // True while I/O window 0 is enabled, starts at base and has a 16-bit
    // data path: then the card answers at base.
    bool io_window0_decodes(std::uint16_t base) const;

   private:
    friend class CardBusBridge;
    std::array<std::uint8_t, exca::kBlockSize> block_{};
    bool present_ = false;
  };

  CardBusBridge(PciBus& pci, IoSpace& io, PhysMap& phys, CardBusBridgeSettings settings = {});
  ~CardBusBridge();
  CardBusBridge(const CardBusBridge&) = delete;
  CardBusBridge& operator=(const CardBusBridge&) = delete;

  // False when the PCI slot, the legacy ports or the physical ranges were
  // taken already.
  bool placed() const { return placed_; }
  Socket& socket(unsigned i) { return sockets_.at(i); }
  const CardBusBridgeSettings& settings() const { return settings_; }

 private:
  class Function;
  class LegacyPorts;

  IoSpace& io_;
  PhysMap& phys_;
  CardBusBridgeSettings settings_;
  std::array<Socket, 2> sockets_;
  std::array<std::unique_ptr<Function>, 2> functions_;
  std::array<std::unique_ptr<LegacyPorts>, 2> legacy_;
  bool placed_ = true;
};

}  // namespace sim
