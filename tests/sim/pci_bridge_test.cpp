// PCI configuration mechanism #1, the CardBus bridge's configuration
// space, its ExCA registers through the legacy ports and through a memory
// mapping (one register file), and the I/O window gating the chip.
#include <gtest/gtest.h>

#include "sim/cardbus.h"
#include "sim/chip.h"
#include "sim/pci.h"
#include "sim/phys_map.h"
#include "sim/scsi_bus.h"

namespace {

using namespace sim;

std::uint32_t cfg_address(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  return 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | (reg & 0xFC);
}

struct PciFixture : ::testing::Test {
  Clock clock;
  IoSpace io{clock};
  PciBus pci;
  PhysMap phys;

  PciFixture() { EXPECT_TRUE(pci.attach(io)); }

  std::uint32_t cfg(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    io.write(kPciConfigAddressPort, 4, cfg_address(bus, dev, fn, reg));
    return io.read(kPciConfigDataPort, 4);
  }
  std::uint8_t exca_port(std::uint16_t index_port, std::uint8_t index) {
    io.write(index_port, 1, index);
    return static_cast<std::uint8_t>(io.read(index_port + 1, 1));
  }
  void exca_port_write(std::uint16_t index_port, std::uint8_t index, std::uint8_t v) {
    io.write(index_port, 1, index);
    io.write(index_port + 1, 1, v);
  }
};

TEST_F(PciFixture, ConfigurationSpaceThroughThePorts) {
  PciConfigSpace video(0x8086, 0x1234, 0x030000, 0x02);
  ASSERT_TRUE(pci.place(0, 2, 0, &video));
  CardBusBridgeSettings s;
  s.vendor = 0x1180;
  s.device = 0x0476;
  s.bus = 2;
  s.device_number = 0;
  s.legacy_base = {0, 0x3E1};
  CardBusBridge bridge(pci, io, phys, s);
  ASSERT_TRUE(bridge.placed());

  // Unpopulated functions, buses and devices read all ones.
  EXPECT_EQ(cfg(0, 0, 0, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(cfg(255, 31, 7, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(cfg(2, 0, 2, 0x00), 0xFFFFFFFFu);
  // The enable bit clear: nothing answers.
  io.write(kPciConfigAddressPort, 4, cfg_address(0, 2, 0, 0) & 0x7FFFFFFFu);
  EXPECT_EQ(io.read(kPciConfigDataPort, 4), 0xFFFFFFFFu);

  EXPECT_EQ(cfg(0, 2, 0, 0x00), 0x12348086u);
  EXPECT_EQ(cfg(0, 2, 0, 0x08) >> 8, 0x030000u);
  for (unsigned fn = 0; fn < 2; ++fn) {
    EXPECT_EQ(cfg(2, 0, fn, 0x00), 0x04761180u);
    EXPECT_EQ(cfg(2, 0, fn, 0x08) >> 8, kCardBusClassCode);
    EXPECT_EQ(cfg(2, 0, fn, 0x10), s.bar0[fn]);
  }
  EXPECT_EQ(cfg(2, 0, 0, 0x44), 0u);
  // The address of register 0x44 of function 1 at bus 2, device 0.
  EXPECT_EQ(cfg_address(2, 0, 1, 0x44), 0x80020144u);
  EXPECT_EQ(cfg(2, 0, 1, 0x44), 0x3E1u);
  // Byte access to the data window sees the addressed register's bytes;
  // IDs are read-only, other registers keep what is written.
  io.write(kPciConfigAddressPort, 4, cfg_address(2, 0, 1, 0x00));
  EXPECT_EQ(io.read(kPciConfigDataPort + 2, 2), 0x0476u);
  io.write(kPciConfigDataPort, 4, 0);
  EXPECT_EQ(cfg(2, 0, 1, 0x00), 0x04761180u);
  io.write(kPciConfigAddressPort, 4, cfg_address(2, 0, 1, 0x40));
  io.write(kPciConfigDataPort + 1, 1, 0xAB);
  EXPECT_EQ(cfg(2, 0, 1, 0x40), 0xAB00u);
  EXPECT_TRUE(io.unclaimed().empty());
}

TEST_F(PciFixture, ExcaRegisterFileIsOneThroughPortsAndMemory) {
  CardBusBridge bridge(pci, io, phys, {});
  ASSERT_TRUE(bridge.placed());
  const std::uint16_t port = 0x3E0;
  bridge.socket(1).set_card_present(true);

  auto* s0 = static_cast<volatile std::uint8_t*>(phys.map(bridge.settings().bar0[0] + exca::kExcaOffset, 0x800));
  auto* s1 = static_cast<volatile std::uint8_t*>(phys.map(bridge.settings().bar0[1] + exca::kExcaOffset, 0x800));
  ASSERT_NE(s0, nullptr);
  ASSERT_NE(s1, nullptr);

  // Card detect: socket 0 empty, socket 1 holds a card.
  EXPECT_EQ(exca_port(port, 0x01) & 0x0C, 0x00);
  EXPECT_EQ(exca_port(port, 0x41) & 0x0C, 0x0C);
  EXPECT_EQ(s0[0x01] & 0x0C, 0x00);
  EXPECT_EQ(s1[0x01] & 0x0C, 0x0C);
  EXPECT_EQ(exca_port(port, 0x40), exca::kIdValue);

  // Written through the ports, read through memory, and back.
  exca_port_write(port, 0x46, 0x40);
  exca_port_write(port, 0x47, 0x09);
  EXPECT_EQ(s1[0x06], 0x40);
  EXPECT_EQ(s1[0x07], 0x09);
  EXPECT_EQ(s0[0x06], 0x00);
  s0[0x08] = 0x40;
  s0[0x09] = 0x03;
  EXPECT_EQ(exca_port(port, 0x08), 0x40);
  EXPECT_EQ(exca_port(port, 0x09), 0x03);
  // Interface Status is read-only through the ports.
  exca_port_write(port, 0x41, 0x00);
  EXPECT_EQ(exca_port(port, 0x41) & 0x0C, 0x0C);

  bridge.socket(1).set_card_present(false);
  EXPECT_EQ(s1[0x01] & 0x0C, 0x00);
  EXPECT_EQ(exca_port(port, 0x41) & 0x0C, 0x00);
}

TEST_F(PciFixture, MappingWhatNothingDecodesFails) {
  CardBusBridge bridge(pci, io, phys, {});
  const std::uint64_t block = bridge.settings().bar0[0];
  EXPECT_NE(phys.map(block, exca::kBlockSize), nullptr);
  EXPECT_EQ(phys.map(0xFFFFFFFFull - 0x7FF, 0x800), nullptr);
  EXPECT_EQ(phys.map(0, 0x800), nullptr);
  // A range that runs past the end of the socket's block.
  EXPECT_EQ(phys.map(bridge.settings().bar0[1] + exca::kExcaOffset + 1, 0x800), nullptr);
  EXPECT_EQ(phys.map(block, 0), nullptr);
}

struct GateCase {
  const char* name;
  std::uint8_t enable, control;
  std::uint16_t start;
  bool answers;
};

// Parameterized tests print the row by its name.
void PrintTo(const GateCase& row, std::ostream* os) { *os << row.name; }

class WindowGate : public ::testing::WithParamInterface<GateCase>, public PciFixture {};

TEST_P(WindowGate, ChipAnswersOnlyThroughAnOpen16BitWindowAtItsBase) {
  const GateCase& c = GetParam();
  constexpr std::uint16_t kBase = 0x340;
  ScsiBus bus(clock);
  ProtocolChip chip(clock, bus);
  CardBusBridge bridge(pci, io, phys, {});
  auto& sock = bridge.socket(0);
  sock.set_card_present(true);
  sock.program_io_window0(c.start, c.start + 15, true);
  sock.reg(exca::kWindowEnable) = c.enable;
  sock.reg(exca::kIoControl) = c.control;
  chip.set_window_gate([&] { return sock.io_window0_decodes(kBase); });
  io.attach(kBase, chip::kPortCount, &chip);

  io.write(kBase + chip::kScratch, 1, 0x5A);
  const std::uint32_t got = io.read(kBase + chip::kScratch, 1);
  EXPECT_EQ(got, c.answers ? 0x5Au : 0xFFu);
  if (!c.answers) {
    // Once the window opens, the lost write shows: the power-on value.
    sock.program_io_window0(kBase, kBase + 15, true);
    EXPECT_EQ(io.read(kBase + chip::kScratch, 1), 0x00u);
  }
  EXPECT_TRUE(chip.breaches().empty()) << chip.breach_report();
}

INSTANTIATE_TEST_SUITE_P(Exca, WindowGate,
                         ::testing::Values(GateCase{"Open", 0x40, 0x09, 0x340, true},
                                           GateCase{"OpenWithoutWaitState", 0x40, 0x01, 0x340, true},
                                           GateCase{"Disabled", 0x00, 0x09, 0x340, false},
                                           GateCase{"OtherWindowOnly", 0x80, 0x09, 0x340, false},
                                           GateCase{"EightBit", 0x40, 0x08, 0x340, false},
                                           GateCase{"Starts40Below", 0x40, 0x09, 0x300, false}),
                         [](const ::testing::TestParamInfo<GateCase>& p) { return std::string(p.param.name); });

}  // namespace
