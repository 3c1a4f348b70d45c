// Socket set-up against a fake PCI bus with CardBus bridges: the bridge
// search, the choice of socket, the two ways to the ExCA registers and the
// two writes that enable the card's I/O window.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/driver_fixture.h"
#include "fake_bridge.h"
#include "socket/socket.h"
#include "support/chip_contract.h"

namespace {

using fake::ConfigRead;
using fake::ExcaAccess;

constexpr std::uint16_t kTi = 0x104C;
constexpr std::uint16_t kRicoh = 0x1180;
constexpr std::uint16_t kOther = 0x1217;

PUCHAR Base(std::uint16_t port) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port)); }

struct SocketSetUp : ::testing::Test {
  testing_support::LoadedDriver drv;
  fake::Pci pci{drv.io};
  SocketSetUp() { pci.install_mapper(drv.port); }
};

// Port access: legacy base 0x3E1 gives index port 0x3E0 and data port 0x3E1;
// socket 1's registers sit 0x40 above socket 0's. The card is in socket 1.
TEST_F(SocketSetUp, PortAccessCardInSocketOne) {
  auto& s = pci.bridge(2, 0, kTi);
  s[0].legacy_base = s[1].legacy_base = 0x3E1;
  s[0].exca[0x01] = 0x08;  // one card-detect bit only: no card
  s[0].window0(0x340);
  s[1].card(true);
  s[1].window0(0x340);
  s[1].exca[0x06] = 0x5F;  // memory windows left enabled by somebody
  pci.attach_legacy(0x3E0, s);

  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);

  const std::vector<ExcaAccess> expected = {
      {true, 0, 0x01}, {false, 1, 0x08},                    // socket 0 status: passed over
      {true, 0, 0x41}, {false, 1, 0x0C},                    // socket 1 status: card
      {true, 0, 0x48}, {false, 1, 0x40},                    // window 0 start, low
      {true, 0, 0x49}, {false, 1, 0x03},                    // and high
      {true, 0, 0x46}, {true, 1, 0x40},                     // window enable: I/O 0 only
      {true, 0, 0x47}, {true, 1, 0x09},                     // I/O control: 16 bit, 1 wait
  };
  EXPECT_EQ(pci.exca_log, expected);
  EXPECT_EQ(s[1].exca[0x06], 0x40);
  EXPECT_EQ(s[1].exca[0x07], 0x09);
  EXPECT_EQ(s[0].exca[0x06], 0x00);
  EXPECT_TRUE(pci.maps.empty());
  // Register 0x44 of function 1 at bus 2, device 0.
  EXPECT_NE(std::find(pci.config_addresses.begin(), pci.config_addresses.end(), 0x80020144u),
            pci.config_addresses.end());
  EXPECT_TRUE(drv.port.breaches().empty());
}

// Memory access: register 0x44 reads 0; each socket's own block is mapped at
// BAR0 + 0x800, and no socket offset is added.
TEST_F(SocketSetUp, MemoryAccess) {
  auto& s = pci.bridge(0, 9, kTi);
  s[0].bar0 = 0xF0000000;
  s[1].bar0 = 0xF0001000;
  s[0].window0(0x340);  // a window at our base, but no card
  s[1].card(true);
  s[1].window0(0x340);
  s[1].exca[0x06] = 0xFF;
  s[1].exca[0x07] = 0xF0;

  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);
  const std::vector<std::pair<std::uint64_t, ULONG>> maps = {{0xF0000800, 0x800},
                                                             {0xF0001800, 0x800}};
  EXPECT_EQ(pci.maps, maps);
  EXPECT_EQ(s[1].exca[0x06], 0x40);
  EXPECT_EQ(s[1].exca[0x07], 0x09);
  EXPECT_EQ(s[1].exca[0x46], 0x00);  // nothing at socket-offset indexes
  EXPECT_EQ(s[0].exca[0x06], 0x00);
}

// Register 0x44 is 0 for socket 0 and set for socket 1: socket 0 through a
// mapping, socket 1 through the ports.
TEST_F(SocketSetUp, MixedAccessPerSocket) {
  auto& s = pci.bridge(0, 3, kTi);
  s[0].bar0 = 0xE0000000;
  s[1].legacy_base = 0x3E2;
  s[1].card(true);
  s[1].window0(0x340);
  pci.attach_legacy(0x3E2, s);

  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);
  ASSERT_EQ(pci.maps.size(), 1u);
  EXPECT_EQ(pci.maps[0].first, 0xE0000800u);
  ASSERT_FALSE(pci.exca_log.empty());
  EXPECT_EQ(pci.exca_log.front(), (ExcaAccess{true, 0, 0x41}));
  EXPECT_EQ(s[1].exca[0x06], 0x40);
  EXPECT_EQ(s[1].exca[0x07], 0x09);
}

// The window must start exactly at the chip's base (its low 16 bits); one
// 0x40 below it is somebody else's window.
TEST(SocketWindow, StartMustEqualPortBase) {
  struct Case {
    std::uint16_t window;
    ULONG expected;
  };
  for (Case c : {Case{0x340, 1}, Case{0x300, 0}, Case{0x341, 0}}) {
    testing_support::LoadedDriver m;
    fake::Pci p{m.io};
    p.install_mapper(m.port);
    auto& s = p.bridge(1, 4, kTi);
    s[0].bar0 = 0xF0000000;
    s[1].bar0 = 0xF0001000;
    s[0].card(true);
    s[0].window0(c.window);
    EXPECT_EQ(SetUpSocket(Base(0x340), kTi), c.expected) << std::hex << c.window;
    EXPECT_EQ(s[0].exca[0x06], c.expected ? 0x40 : 0x00) << std::hex << c.window;
  }
}

// Card-detect needs both bits: with one, the window is not even read.
TEST_F(SocketSetUp, OneCardDetectBitSkipsTheSocket) {
  auto& s = pci.bridge(0, 0, kTi);
  s[0].legacy_base = s[1].legacy_base = 0x3E0;
  s[0].exca[0x01] = 0x04;
  s[1].exca[0x01] = 0x08;
  s[0].window0(0x340);
  s[1].window0(0x340);
  pci.attach_legacy(0x3E0, s);

  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  const std::vector<ExcaAccess> expected = {
      {true, 0, 0x01}, {false, 1, 0x04}, {true, 0, 0x41}, {false, 1, 0x08}};
  EXPECT_EQ(pci.exca_log, expected);
}

// Bus by bus, device by device, function 0 only; class code and vendor both
// checked; the first match wins and nothing after it is looked at.
TEST_F(SocketSetUp, SearchOrderFirstMatchWins) {
  pci.device(0, 1, 0, 0x8029104C, 0x020000);      // TI, but a network controller
  pci.bridge(0, 3, kOther)[1].legacy_base = 0x3E0;  // a CardBus bridge of another vendor
  auto& first = pci.bridge(0, 12, kTi);             // ours, but without our card
  first[0].legacy_base = first[1].legacy_base = 0x3E0;
  auto& second = pci.bridge(1, 0, kTi);             // holds the card, never reached
  second[0].legacy_base = 0x3E4;
  second[0].card(true);
  second[0].window0(0x340);
  pci.attach_legacy(0x3E0, first);
  pci.attach_legacy(0x3E4, second);

  ULONG bus = 99, device = 99;
  EXPECT_EQ(FindCardBusBridge(kTi, &bus, &device), 0);
  EXPECT_EQ(bus, 0u);
  EXPECT_EQ(device, 12u);

  // The search reads the class code of devices 0..12 of bus 0, and the
  // vendor only where the class matched.
  std::vector<ConfigRead> expected;
  for (unsigned d = 0; d <= 12; ++d) {
    expected.push_back({0, d, 0, 0x08});
    if (d == 3 || d == 12) expected.push_back({0, d, 0, 0x00});
  }
  EXPECT_EQ(pci.config_reads, expected);

  pci.config_reads.clear();
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  for (const auto& r : pci.config_reads) EXPECT_EQ(r.bus, 0u) << "bus 1 examined";
  EXPECT_EQ(second[0].exca[0x06], 0x00);
}

// Buses 0 to 16 are searched (17 buses), devices 0 to 31.
TEST(SocketSearch, LastBusAndDeviceAreSearched) {
  for (auto [bus, found] : {std::pair{16u, true}, std::pair{17u, false}}) {
    testing_support::LoadedDriver m;
    fake::Pci p{m.io};
    p.bridge(bus, 31, kRicoh);
    ULONG b = 0, d = 0;
    EXPECT_EQ(FindCardBusBridge(kRicoh, &b, &d), found ? 0 : -1) << bus;
    if (found) {
      EXPECT_EQ(b, 16u);
      EXPECT_EQ(d, 31u);
    }
    EXPECT_EQ(p.config_reads.back().bus, 16u);  // no read beyond bus 16
  }
}

// Only the low 16 bits of the vendor are compared; a wrong class is passed
// over even for the right vendor.
TEST_F(SocketSetUp, VendorAndClassBothRequired) {
  pci.device(0, 0, 0, 0xAC55104C, 0x060400);  // TI PCI-to-PCI bridge
  pci.bridge(0, 5, kTi);
  ULONG bus = 0, device = 0;
  EXPECT_EQ(FindCardBusBridge(0xABCD104C, &bus, &device), 0);
  EXPECT_EQ(device, 5u);
  EXPECT_EQ(FindCardBusBridge(kRicoh, &bus, &device), -1);
}

TEST_F(SocketSetUp, NoBridgeWritesNothing) {
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  EXPECT_TRUE(pci.exca_log.empty());
  EXPECT_TRUE(pci.maps.empty());
  EXPECT_EQ(pci.config_reads.size(), 17u * 32u);  // class code of every device, once
}

// A mapping that fails is never read or written through (a null access
// would fault here); that socket counts as not chosen and the other one is
// still examined.
TEST_F(SocketSetUp, FailedMappingPassesTheSocketOver) {
  auto& s = pci.bridge(0, 2, kTi);
  s[0].bar0 = 0xF0000000;
  s[0].map_fails = true;
  s[0].card(true);
  s[0].window0(0x340);
  s[1].bar0 = 0xF0001000;
  s[1].card(true);
  s[1].window0(0x340);

  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);
  EXPECT_EQ(pci.maps.size(), 2u);
  EXPECT_EQ(s[0].exca[0x06], 0x00);
  EXPECT_EQ(s[1].exca[0x06], 0x40);

  s[1].map_fails = true;
  s[1].exca[0x06] = 0;
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  EXPECT_EQ(s[1].exca[0x06], 0x00);
}

// A register block at 0 was never assigned, and a legacy base below 0x100
// would put the ExCA index on the PC's own devices: either socket is passed
// over untouched (no mapping of low memory, no access to those ports), as
// is one whose base would wrap, and the other socket is still examined.
TEST(SocketBases, UnassignedOrSystemBasesPassTheSocketOver) {
  struct Case {
    const char* name;
    std::uint32_t legacy, bar0;
  };
  for (const Case& c : {Case{"BAR0 of 0", 0, 0}, Case{"legacy base 0x21", 0x21, 0xF0000000},
                        Case{"legacy base 0xFE", 0xFE, 0xF0000000}, Case{"BAR0 that wraps", 0, 0xFFFFF900}}) {
    SCOPED_TRACE(c.name);
    testing_support::LoadedDriver drv;
    fake::Pci bus{drv.io};
    bus.install_mapper(drv.port);
    auto& s = bus.bridge(0, 2, kTi);
    s[0].legacy_base = c.legacy;
    s[0].bar0 = c.bar0;
    s[0].card(true);
    s[0].window0(0x340);
    if (c.legacy != 0) bus.attach_legacy(static_cast<std::uint16_t>(c.legacy & ~1u), s);
    s[1].bar0 = 0xF0001000;
    s[1].card(true);
    s[1].window0(0x340);

    EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 1u);
    EXPECT_EQ(s[0].exca[0x06], 0x00);
    EXPECT_EQ(s[1].exca[0x06], 0x40);
    ASSERT_EQ(bus.maps.size(), 1u);  // socket 1's block alone
    EXPECT_EQ(bus.maps[0].first, 0xF0001800u);
    EXPECT_TRUE(drv.port.breaches().empty());
  }
}

// A function that is not there reads all ones: its "legacy base" is no I/O
// port, so the socket is passed over without any port access outside the
// I/O space.
TEST_F(SocketSetUp, AbsentSocketFunctionIsPassedOver) {
  pci.device(0, 7, 0, 0xAC50104C, fake::kCardBusClass);  // single-socket bridge, function 0 only
  EXPECT_EQ(SetUpSocket(Base(0x340), kTi), 0u);
  EXPECT_TRUE(drv.port.breaches().empty());
}

// ---------------------------------------------------------------- vendor choice at initialization

struct VendorChoice : ::testing::Test {
  // The chip is scripted; the socket set-up runs against the fake bus.
  std::unique_ptr<testing_support::ScriptedDriver> drv;
  std::unique_ptr<fake::Pci> pci;
  std::array<fake::Socket, 2>* ti = nullptr;
  std::array<fake::Socket, 2>* ricoh = nullptr;

  void start(const char* args, bool ti_has_card, bool ricoh_has_card) {
    drv = std::make_unique<testing_support::ScriptedDriver>(args);
    pci = std::make_unique<fake::Pci>(drv->io);
    pci->install_mapper(drv->port);
    ti = &pci->bridge(0, 4, kTi);
    ricoh = &pci->bridge(3, 0, kRicoh);
    (*ti)[0].bar0 = 0xF0000000;
    (*ti)[1].bar0 = 0xF0001000;
    (*ricoh)[0].bar0 = 0xF0100000;
    (*ricoh)[1].bar0 = 0xF0101000;
    (*ti)[0].card(ti_has_card);
    (*ti)[0].window0(testing_support::kChipBase);
    (*ricoh)[1].card(ricoh_has_card);
    (*ricoh)[1].window0(testing_support::kChipBase);
    MiniportInitialize(&drv->ext());
  }
  bool ti_enabled() const { return (*ti)[0].exca[0x06] == 0x40; }
  bool ricoh_enabled() const { return (*ricoh)[1].exca[0x06] == 0x40; }
};

TEST_F(VendorChoice, BuiltInListTiFirstRicohNotTriedOnceTiSucceeds) {
  start("", true, true);
  EXPECT_TRUE(ti_enabled());
  EXPECT_FALSE(ricoh_enabled());
  EXPECT_EQ(pci->scans(), 1);
}

TEST_F(VendorChoice, BuiltInListFallsBackToRicoh) {
  start("", false, true);
  EXPECT_FALSE(ti_enabled());
  EXPECT_TRUE(ricoh_enabled());
  EXPECT_EQ(pci->scans(), 2);
}

TEST_F(VendorChoice, VidGivenOnlyThatVendorOnceEvenIfItFails) {
  start("/VID=1180", true, false);
  EXPECT_FALSE(ti_enabled());
  EXPECT_FALSE(ricoh_enabled());
  EXPECT_EQ(pci->scans(), 1);
}

TEST_F(VendorChoice, VidZeroMeansTheBuiltInList) {
  start("/VID=0000", false, true);
  EXPECT_TRUE(ricoh_enabled());
  EXPECT_EQ(pci->scans(), 2);
}

TEST_F(VendorChoice, FailedSetUpStillInitializesTheChip) {
  start("/VID=1217", true, true);
  EXPECT_FALSE(ti_enabled());
  EXPECT_FALSE(ricoh_enabled());
  auto writes = drv->chip.writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), testing_support::W(contract::kScratch, 0x5A));
}

}  // namespace
