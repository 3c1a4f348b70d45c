// The assembled machine: the chip behind a CardBus socket's I/O window, a
// real disk target on the bus, PCI configuration and ExCA access.
#include <gtest/gtest.h>

#include "chip_initiator.h"
#include "sim/machine.h"

namespace chiptest {
namespace {

using namespace sim;

std::uint32_t cfg(Machine& m, unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  m.io().write(kPciConfigAddressPort, 4, 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | reg);
  return m.io().read(kPciConfigDataPort, 4);
}

TEST(ChipMachine, InitiatorReadsInquiryFromADiskTarget) {
  Machine m;
  m.add_disk(2, 0, m.memory_image(64 * 512));
  Initiator ini{m.io(), m.settings().chip_base};
  ini.initialize();
  ASSERT_EQ(ini.select(2), 1);
  ASSERT_TRUE(ini.expect_phase(kMsgOut));
  ini.message_out({0x80});
  ASSERT_TRUE(ini.expect_phase(kCommand));
  ini.command({0x12, 0, 0, 0, 36, 0});
  ASSERT_TRUE(ini.expect_phase(kDataIn));
  const Bytes inquiry = ini.data_in(36);
  ASSERT_EQ(inquiry.size(), 36u);
  EXPECT_EQ(inquiry[0] & 0x1F, 0x00);  // direct-access device
  ASSERT_TRUE(ini.expect_phase(kStatus));
  EXPECT_EQ(ini.status(), 0x00);
  EXPECT_EQ(ini.message_in_peek(), 0x00);
  ini.message_in_final();
  ini.end_connection();
  m.clock().advance(10 * kMicrosecond);
  EXPECT_EQ(m.bus().lines(), 0);
  EXPECT_EQ(m.monitor().bytes_in(Phase::kDataIn), inquiry);
  EXPECT_TRUE(m.chip().breaches().empty()) << m.chip().breach_report();
  EXPECT_TRUE(m.monitor().unexpected_breaches().empty()) << m.monitor().report();
}

// Memory access only, window left disabled, the card in socket 1 of a
// bridge at bus 1, device 3: the chip answers once the window is enabled
// through the mapping of BAR0 + 0x800.
TEST(ChipMachine, WindowEnabledThroughTheMappedExcaBlock) {
  MachineSettings s;
  s.bridge.vendor = 0x1180;
  s.bridge.bus = 1;
  s.bridge.device_number = 3;
  s.socket = 1;
  s.legacy_port_access = false;
  s.window_enabled = false;
  Machine m(s);
  m.add_pci_device(0, 0, 0, 0x8086, 0x7190, 0x060000);
  const std::uint16_t base = s.chip_base;

  EXPECT_EQ(cfg(m, 0, 0, 0, 0x00), 0x71908086u);
  EXPECT_EQ(cfg(m, 1, 3, 1, 0x00) & 0xFFFF, 0x1180u);
  EXPECT_EQ(cfg(m, 1, 3, 1, 0x08) >> 8, kCardBusClassCode);
  EXPECT_EQ(cfg(m, 1, 3, 1, 0x44), 0u);
  EXPECT_EQ(m.io().read(base + chip::kReg9, 1), 0xFFu);

  auto* sock0 = static_cast<std::uint8_t*>(m.map_physical(cfg(m, 1, 3, 0, 0x10) + 0x800, 0x800));
  auto* sock1 = static_cast<std::uint8_t*>(m.map_physical(cfg(m, 1, 3, 1, 0x10) + 0x800, 0x800));
  ASSERT_NE(sock0, nullptr);
  ASSERT_NE(sock1, nullptr);
  EXPECT_EQ(sock0[0x01] & 0x0C, 0x00);
  EXPECT_EQ(sock1[0x01] & 0x0C, 0x0C);
  EXPECT_EQ(sock1[0x08] | (sock1[0x09] << 8), base);
  sock1[0x06] = 0x40;
  sock1[0x07] = 0x09;
  EXPECT_EQ(m.io().read(base + chip::kReg9, 1), chip::kReg9Value);

  m.remove_card_at(m.clock().now() + kMicrosecond);
  m.clock().advance(2 * kMicrosecond);
  EXPECT_EQ(sock1[0x01] & 0x0C, 0x00);
  EXPECT_EQ(m.io().read(base + chip::kReg9, 1), 0xFFu);
  EXPECT_FALSE(m.irq_asserted());
}

}  // namespace
}  // namespace chiptest
