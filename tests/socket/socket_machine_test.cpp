// Socket set-up on the simulated machine: the bridge on the PCI bus gates
// the chip's ports with I/O window 0 of the card's socket, so the chip
// answers only once the set-up has done its work.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/machine_driver.h"
#include "socket/socket.h"
#include "support/chip_contract.h"

namespace {

using testing_support::MachineDriver;

constexpr std::uint16_t kTi = 0x104C;
constexpr std::uint16_t kRicoh = 0x1180;

PUCHAR Base(std::uint16_t port) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port)); }

// Card services left the window disabled; the set-up enables it.
sim::MachineSettings Disabled(bool legacy, unsigned socket) {
  sim::MachineSettings s;
  s.window_enabled = false;
  s.legacy_port_access = legacy;
  s.socket = socket;
  return s;
}

struct Access {
  bool legacy;
  unsigned socket;
};

class SocketOnMachine : public ::testing::TestWithParam<Access> {};

TEST_P(SocketOnMachine, EnablesTheWindowAndTheChipAnswers) {
  const Access a = GetParam();
  MachineDriver drv(Disabled(a.legacy, a.socket));
  ASSERT_EQ(drv.find(""), ULONG{SP_RETURN_FOUND});
  auto& sock = drv.m.card_socket();
  ASSERT_FALSE(sock.io_window0_decodes(0x340));
  EXPECT_EQ(drv.read_chip(contract::kScratch), 0xFF);  // gated: the card does not answer

  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);

  EXPECT_TRUE(sock.io_window0_decodes(0x340));
  EXPECT_EQ(sock.reg(0x06), 0x40);
  EXPECT_EQ(sock.reg(0x07), 0x09);
  EXPECT_EQ(drv.m.bridge().socket(1 - a.socket).reg(0x06), 0x00);  // the other socket untouched
  // Memory access maps each examined socket's ExCA block; port access maps nothing.
  if (a.legacy) {
    EXPECT_TRUE(drv.maps.empty());
  } else {
    ASSERT_EQ(drv.maps.size(), a.socket + 1);
    EXPECT_EQ(drv.maps.back().first, drv.m.bridge().settings().bar0[a.socket] + 0x800ull);
    EXPECT_EQ(drv.maps.back().second, 0x800u);
  }
  EXPECT_EQ(drv.breaches(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, SocketOnMachine,
                         ::testing::Values(Access{true, 0}, Access{true, 1}, Access{false, 0},
                                           Access{false, 1}),
                         [](const ::testing::TestParamInfo<Access>& p) {
                           return std::string(p.param.legacy ? "Ports" : "Memory") + "Socket" +
                                  std::to_string(p.param.socket);
                         });

TEST(SocketOnMachineWindow, StartBelowThePortBaseIsNotOurs) {
  MachineDriver drv(Disabled(true, 0));
  drv.find("");
  drv.m.card_socket().program_io_window0(0x300, 0x30F, false);
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  EXPECT_EQ(drv.m.card_socket().reg(0x06), 0x00);
  EXPECT_EQ(drv.read_chip(contract::kScratch), 0xFF);
}

// Register 0x44 of function 1 of the bridge at bus 2, device 0.
TEST(SocketOnMachineConfig, AddressOfTheLegacyBaseOfSocketOne) {
  sim::MachineSettings s = Disabled(true, 1);
  s.bridge.bus = 2;
  MachineDriver drv(s);
  drv.find("");
  std::vector<std::uint32_t> addresses;
  drv.m.io().set_observer([&](const sim::IoAccess& a) {
    if (a.write && a.port == 0xCF8) addresses.push_back(a.value);
  });
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), 0x80020144u), addresses.end());
}

// Bus by bus, device by device: a TI device of another class and another
// vendor's CardBus bridge are passed over; the first TI CardBus bridge wins
// even without our card, and the one behind it is never examined.
TEST(SocketOnMachineSearch, FirstVendorMatchWins) {
  sim::MachineSettings s = Disabled(true, 0);
  s.bridge.bus = 1;  // the bridge with the card
  MachineDriver drv(s);
  drv.m.add_pci_device(0, 1, 0, kTi, 0x8029, 0x020000);      // network controller
  drv.m.add_pci_device(0, 3, 0, 0x1217, 0x6933, 0x060700);   // another vendor's bridge
  drv.m.add_pci_device(0, 12, 0, kTi, 0xAC50, 0x060700);     // ours, without sockets set up
  drv.find("");
  std::vector<std::uint32_t> addresses;
  drv.m.io().set_observer([&](const sim::IoAccess& a) {
    if (a.write && a.port == 0xCF8) addresses.push_back(a.value);
  });

  ULONG bus = 99, device = 99;
  EXPECT_EQ(FindCardBusBridge(kTi, &bus, &device), 0);
  EXPECT_EQ(bus, 0u);
  EXPECT_EQ(device, 12u);

  addresses.clear();
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  for (auto a : addresses) EXPECT_EQ((a >> 16) & 0xFF, 0u) << std::hex << a;
  EXPECT_FALSE(drv.m.card_socket().io_window0_decodes(0x340));
  EXPECT_EQ(drv.breaches(), "");
}

// The vendor at initialization: VID= alone, or the built-in list in order.
struct VendorCase {
  std::uint16_t bridge_vendor;
  const char* args;
  bool decoy_ti;   // a TI CardBus function without a usable socket, found first
  bool enabled;
};

class VendorOnMachine : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorOnMachine, InitializeSetsUpTheRightBridge) {
  const VendorCase c = GetParam();
  sim::MachineSettings s = Disabled(true, 0);
  s.bridge.vendor = c.bridge_vendor;
  s.bridge.bus = 1;
  MachineDriver drv(s);
  // Its register 0x44 and BAR0 read 0: memory access to a register block
  // that was never assigned. The set-up must pass it over.
  if (c.decoy_ti) drv.m.add_pci_device(0, 2, 0, kTi, 0xAC50, 0x060700);
  drv.find(c.args);

  EXPECT_EQ(MiniportInitialize(&drv.ext()), TRUE);

  EXPECT_EQ(drv.m.card_socket().io_window0_decodes(0x340), c.enabled);
  if (c.enabled) {
    EXPECT_EQ(drv.read_chip(contract::kScratch), 0x5A);
  }
  // Whether or not TI was tried, nothing was mapped: the decoy's BAR0 of 0
  // passes its socket 0 over, and its function 1 is absent.
  EXPECT_TRUE(drv.maps.empty());
  EXPECT_EQ(drv.breaches(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, VendorOnMachine,
    ::testing::Values(VendorCase{kTi, "", false, true},
                      VendorCase{kRicoh, "", false, true},       // TI tried first, then Ricoh
                      VendorCase{kRicoh, "", true, true},         // TI's bridge fails: Ricoh
                      VendorCase{kRicoh, "/VID=1180", true, true},  // TI never tried
                      VendorCase{kRicoh, "/VID=104C", true, false},  // only TI, once
                      VendorCase{0x1217, "", false, false},         // not in the list
                      VendorCase{0x1217, "/VID=1217", false, true}));

}  // namespace
