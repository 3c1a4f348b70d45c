// DriverEntry's one registration with the port driver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "support/driver_fixture.h"

namespace {

using testing_support::LoadedDriver;

// DriverEntry runs inside LoadedDriver, and the assertion stops the test with the port driver's
// own refusal text before any member of a registration that was never accepted is read.
TEST(Registration, RegistersOnceWithTheDocumentedMembers) {
  LoadedDriver d;
  ASSERT_TRUE(d.port.registered()) << d.port.registration_error();
  const HW_INITIALIZATION_DATA& hw = d.port.registration();

  // The registered size is the offset of HwAdapterControl, so the structure handed over ends just
  // before that member and the port driver must read nothing from it onward.
  EXPECT_EQ(hw.HwInitializationDataSize, offsetof(HW_INITIALIZATION_DATA, HwAdapterControl));
  EXPECT_EQ(hw.AdapterInterfaceType, PCMCIABus);
  EXPECT_EQ(hw.HwInitialize, &MiniportInitialize);
  EXPECT_EQ(hw.HwStartIo, &MiniportStartIo);
  EXPECT_EQ(hw.HwInterrupt, &MiniportInterrupt);
  EXPECT_EQ(hw.HwFindAdapter, &MiniportFindAdapter);
  EXPECT_EQ(hw.HwResetBus, &MiniportResetBus);
  EXPECT_EQ(hw.HwDmaStarted, nullptr);
  EXPECT_EQ(hw.HwAdapterState, nullptr);
  // Both extension sizes come from the driver's own types, so a change to DeviceExtension or
  // UnitExtension keeps this check true without editing it.
  EXPECT_EQ(hw.DeviceExtensionSize, sizeof(DeviceExtension));
  EXPECT_EQ(hw.SpecificLuExtensionSize, sizeof(UnitExtension));
  EXPECT_EQ(hw.SrbExtensionSize, 0u);
  EXPECT_EQ(hw.NumberOfAccessRanges, 1u);
  EXPECT_EQ(hw.MapBuffers, TRUE);
  EXPECT_EQ(hw.NeedPhysicalAddresses, FALSE);
  EXPECT_EQ(hw.TaggedQueuing, FALSE);
  EXPECT_EQ(hw.AutoRequestSense, FALSE);
  EXPECT_EQ(hw.MultipleRequestPerLu, TRUE);
  EXPECT_EQ(hw.ReceiveEvent, FALSE);
  EXPECT_EQ(hw.VendorIdLength, 0);
  EXPECT_EQ(hw.VendorId, nullptr);
  EXPECT_EQ(hw.DeviceIdLength, 0);
  EXPECT_EQ(hw.DeviceId, nullptr);
  EXPECT_EQ(hw.ReservedUshort, 0);
  EXPECT_EQ(hw.Reserved, nullptr);
}

TEST(Registration, TheRegisteredSizeIs76OnThe32BitLayout) {
  // Pointer members make the layout depend on pointer width, so the fixed 76 only holds where
  // pointers are four bytes.
  if (sizeof(void*) != 4) GTEST_SKIP() << "the 32-bit layout is checked by the 32-bit build";
  EXPECT_EQ(HW_INITIALIZATION_DATA_SIZE_NO_CONTROL, 76u);
}

TEST(Registration, PassesThePortDriversStatusBackUnchanged) {
  // LoadedDriver has already loaded once; this second load runs DriverEntry again against a port
  // driver that already holds a registration, and one breach records that refusal.
  LoadedDriver d;  // first registration accepted: status 0
  // A second load is refused by the port driver; DriverEntry hands the
  // refusal back as it came, without a second attempt.
  ULONG status = d.port.load(DriverEntry);
  EXPECT_EQ(status, 0xC000000Du);
  EXPECT_EQ(d.port.breaches().size(), 1u);
}

// The registration a test entry point offers, spoiled in one member.
HW_INITIALIZATION_DATA g_offered;

// An entry point must convert to a plain function pointer, so it cannot capture; the spoiled
// registration reaches it through the global instead.
ULONG MPAPI OfferSpoiled(PVOID object, PVOID path) {
  return ScsiPortInitialize(object, path, &g_offered, nullptr);
}

TEST(Registration, TheStandInRefusesARegistrationItCannotAcceptWithAClearError) {
  // The good registration is copied from a real load in its own scope, so that LoadedDriver is
  // gone before the cases build their own port drivers.
  HW_INITIALIZATION_DATA good;
  {
    LoadedDriver probe;
    good = probe.port.registration();
  }
  struct Case {
    const char* name;
    void (*spoil)(HW_INITIALIZATION_DATA&);
  };
  const Case cases[] = {
      {"size too small", [](HW_INITIALIZATION_DATA& h) { h.HwInitializationDataSize = 40; }},
      {"size too large", [](HW_INITIALIZATION_DATA& h) { h.HwInitializationDataSize = 4096; }},
      {"no StartIo", [](HW_INITIALIZATION_DATA& h) { h.HwStartIo = nullptr; }},
      {"no FindAdapter", [](HW_INITIALIZATION_DATA& h) { h.HwFindAdapter = nullptr; }},
      {"bad interface", [](HW_INITIALIZATION_DATA& h) { h.AdapterInterfaceType = MaximumInterfaceType; }},
      {"no access range", [](HW_INITIALIZATION_DATA& h) { h.NumberOfAccessRanges = 0; }},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh clock, I/O space and port driver, so no registration, error text or
    // breach from an earlier case carries over.
    sim::Clock clock;
    sim::IoSpace io{clock};
    host::PortDriver port{clock, io};
    // Restoring the good copy before spoiling leaves exactly one bad member per case, so each
    // refusal can only come from that member.
    g_offered = good;
    c.spoil(g_offered);
    EXPECT_NE(port.load(OfferSpoiled), 0u) << c.name;
    EXPECT_FALSE(port.registered()) << c.name;
    EXPECT_FALSE(port.registration_error().empty()) << c.name;
  }
}

}  // namespace
