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

// A disk that negotiates synchronous transfer and disconnects for its
// seek: the initiator follows it through its phases, answers the
// reselection in idle mode, and reads the blocks synchronously.
TEST(ChipMachine, SynchronousReadWithDisconnectAndReselection) {
  Machine m;
  MemoryImage& img = m.memory_image(64 * 512);
  for (std::size_t i = 0; i < img.bytes().size(); ++i) img.bytes()[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  TargetSettings ts;
  ts.disconnect = DisconnectPolicy::kBeforeData;
  m.add_disk(4, 0, img, ts);
  Initiator ini{m.io(), m.settings().chip_base};
  ini.initialize();
  // READ(10) of 8 blocks from block 3. The first try meets the unit
  // attention of power-on (CHECK CONDITION) and negotiates; the second
  // reads.
  const Bytes cdb{0x28, 0, 0, 0, 0, 3, 0, 0, 8, 0};
  Bytes data;
  std::vector<int> statuses;
  bool done = false, reselected = false;
  auto run_phases = [&] {
    for (int guard = 0; !ini.bus_free && guard < 100; ++guard) {
      if (!ini.wait_event()) {
        std::string trace;
        const auto& ch = m.monitor().changes();
        for (std::size_t i = ch.size() > 40 ? ch.size() - 40 : 0; i < ch.size(); ++i)
          trace += std::to_string(ch[i].time) + " " + signal_string(ch[i].state) + "\n";
        ADD_FAILURE() << "attempt statuses=" << statuses.size() << " mode=" << int(m.chip().mode())
                      << " ctrl=" << int(m.chip().ctrl()) << " now=" << m.clock().now() << "\n" << trace;
        return;
      }
      switch (ini.phase) {
        case kCommand: ini.command(cdb); break;
        case kDataIn: {
          Bytes got = ini.data_in(4096 - data.size());
          data.insert(data.end(), got.begin(), got.end());
          break;
        }
        case kStatus: statuses.push_back(ini.status()); break;
        case kMsgIn: {
          int b = ini.message_in_peek();
          if (b == 0x01) {  // extended: the SDTR answer
            ini.message_in_ack();
            Bytes rest;
            for (int i = 0; i < 4; ++i) rest.push_back(static_cast<std::uint8_t>(ini.message_in_byte()));
            ASSERT_EQ(rest[1], 0x01);
            ini.w(chip::kMode, 0x00);
            ini.w(chip::kSync, 0xC0);  // agreed 100 ns (factor 25)
          } else if (b == 0x00 || b == 0x04) {
            done = b == 0x00;
            ini.message_in_final();
          } else {
            if (b & 0x80) {  // IDENTIFY at reselection: the unit's setting, then data mode
              ini.w(chip::kMode, 0x00);
              ini.w(chip::kSync, 0xC0);
              ini.w(chip::kMode, 0x80);
            }
            ini.message_in_ack();
          }
          break;
        }
        default: FAIL() << "phase " << int(ini.phase);
      }
    }
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    done = false;
    statuses.clear();
    data.clear();
    ASSERT_EQ(ini.select(4), 1);
    ASSERT_TRUE(ini.expect_phase(kMsgOut));
    if (attempt == 0) {
      ini.message_out({0xC0, 0x01, 0x03, 0x01, 25, 16});
    } else {
      ini.w(chip::kMode, 0x00);
      ini.w(chip::kSync, 0xC0);
      ini.message_out({0xC0});
    }
    run_phases();
    ini.end_connection();
    while (!done) {
      ini.w(chip::kMode, 0x10);
      for (int i = 0; i < 100000 && !m.irq_asserted(); ++i) m.clock().advance(kMicrosecond);
      ASSERT_TRUE(m.irq_asserted());
      ASSERT_TRUE(ini.wait_event());
      ASSERT_TRUE(ini.reselected);
      ini.reselected = false;
      ASSERT_EQ(ini.answer_reselection(), 4);
      reselected = true;
      run_phases();
      ini.end_connection();
    }
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(reselected);
  EXPECT_EQ(statuses, std::vector<int>{0x00});
  EXPECT_EQ(data, Bytes(img.bytes().begin() + 3 * 512, img.bytes().begin() + 11 * 512));
  EXPECT_EQ(m.monitor().sync_factor(4), 25);
  EXPECT_TRUE(m.chip().breaches().empty()) << m.chip().breach_report();
  EXPECT_TRUE(m.monitor().unexpected_breaches().empty()) << m.monitor().report();
}

}  // namespace
}  // namespace chiptest
