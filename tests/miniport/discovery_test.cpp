// Adapter discovery: defaults, the port mapping and the port configuration.
#include <gtest/gtest.h>

#include "support/driver_fixture.h"

namespace {

using testing_support::kChipBase;
using testing_support::LoadedDriver;

TEST(Discovery, WithNoArgumentsWritesTheDefaultsAndMapsTheChip) {
  for (const char* args : {static_cast<const char*>(nullptr), ""}) {
    LoadedDriver d;
    d.ext().TransferWidth = 0;  // prove the defaults are written, not just zero
    EXPECT_EQ(d.find(args), static_cast<ULONG>(SP_RETURN_FOUND));
    DeviceExtension& e = d.ext();
    EXPECT_EQ(e.IoBase, reinterpret_cast<PUCHAR>(kChipBase));
    EXPECT_EQ(e.InitiatorId, 7);
    EXPECT_EQ(e.TransferWidth, 4);
    EXPECT_EQ(e.ResetDelayEnabled, 0u);
    EXPECT_EQ(e.ScanMode, 0);
    for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(e.SkipTarget[t] | e.AsyncOnly[t] | e.NoDisconnect[t], 0);
      for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(e.SyncPeriodRequest[t][l], 25);
        EXPECT_EQ(e.SyncOffsetRequest[t][l], 16);
        EXPECT_EQ(e.SdtrSent[t][l], 0);
        EXPECT_EQ(e.SyncRegister[t][l], 0);
      }
    }
    // The interrupt level the port driver supplied stays.
    EXPECT_EQ(d.port.config().BusInterruptLevel, host::AdapterResources{}.interrupt_level);
    EXPECT_TRUE(d.port.breaches().empty());
  }
}

TEST(Discovery, FillsThePortConfiguration) {
  LoadedDriver d;
  ASSERT_EQ(d.find("/ND3"), static_cast<ULONG>(SP_RETURN_FOUND));
  const PORT_CONFIGURATION_INFORMATION& c = d.port.config();
  const ACCESS_RANGE& r = d.port.access_range(0);
  EXPECT_EQ(r.RangeStart.QuadPart, kChipBase);
  EXPECT_EQ(r.RangeLength, 16u);
  EXPECT_EQ(r.RangeInMemory, FALSE);
  EXPECT_EQ(c.AdapterInterfaceType, PCMCIABus);
  EXPECT_EQ(c.MaximumTransferLength, 0x7FFFFu);
  EXPECT_EQ(c.NumberOfPhysicalBreaks, SP_UNINITIALIZED_VALUE);
  EXPECT_EQ(c.AlignmentMask, 0u);
  EXPECT_EQ(c.NumberOfAccessRanges, 1u);
  EXPECT_EQ(c.NumberOfBuses, 1);
  EXPECT_EQ(c.InitiatorBusId[0], 7);
  EXPECT_EQ(c.ScatterGather, TRUE);
  EXPECT_EQ(c.Master, FALSE);
  EXPECT_EQ(c.CachesData, FALSE);
  EXPECT_EQ(c.AdapterScansDown, FALSE);
  EXPECT_EQ(c.AtdiskPrimaryClaimed, FALSE);
  EXPECT_EQ(c.AtdiskSecondaryClaimed, FALSE);
  EXPECT_EQ(c.Dma32BitAddresses, FALSE);
  EXPECT_EQ(c.MapBuffers, TRUE);
  EXPECT_EQ(c.NeedPhysicalAddresses, FALSE);
  EXPECT_EQ(c.TaggedQueuing, FALSE);
  EXPECT_EQ(c.AutoRequestSense, FALSE);
  EXPECT_EQ(c.ReceiveEvent, FALSE);
  EXPECT_EQ(c.MultipleRequestPerLu, TRUE);
  EXPECT_EQ(c.BufferAccessScsiPortControlled, TRUE);
  // What the driver does not name keeps the port driver's value.
  EXPECT_EQ(c.InterruptMode, Latched);
  EXPECT_EQ(c.SystemIoBusNumber, 0u);
  EXPECT_EQ(d.ext().NoDisconnect[3], 1);
}

TEST(Discovery, TheIrqOptionOverridesTheLevelUnlessZeroOrFF) {
  struct Case {
    const char* args;
    ULONG level;
  };
  const ULONG supplied = host::AdapterResources{}.interrupt_level;
  for (const Case& c : {Case{"/IRQ=0B", 11}, Case{"/IRQ:10", 16}, Case{"/IRQ=00", supplied},
                        Case{"/IRQ=FF", supplied}, Case{"/irq=0f", 15}}) {
    LoadedDriver d;
    d.find(c.args);
    EXPECT_EQ(d.port.config().BusInterruptLevel, c.level) << c.args;
  }
}

TEST(Discovery, NoIoRangeIsNotFoundAndMapsNothing) {
  LoadedDriver d;
  BOOLEAN again = TRUE;
  host::AdapterResources res;
  res.io_port = 0;
  EXPECT_EQ(d.port.find_adapter(res, "/ND /16bit", &again), static_cast<ULONG>(SP_RETURN_NOT_FOUND));
  EXPECT_EQ(again, FALSE);
  EXPECT_EQ(d.ext().IoBase, nullptr);
  // The defaults and options stay written.
  EXPECT_EQ(d.ext().TransferWidth, 2);
  EXPECT_EQ(d.ext().NoDisconnect[5], 1);
}

TEST(Discovery, AFailedPortMappingIsNotFound) {
  // A range the port driver refuses to map (it runs past the end of the I/O
  // space) gives no base; the driver reports no adapter instead of using it.
  LoadedDriver d;
  host::AdapterResources res;
  res.io_port = 0xFFF8;
  BOOLEAN again = TRUE;
  EXPECT_EQ(d.port.find_adapter(res, "", &again), static_cast<ULONG>(SP_RETURN_NOT_FOUND));
  EXPECT_EQ(again, FALSE);
  EXPECT_EQ(d.ext().IoBase, nullptr);
}

TEST(Discovery, InitiatorIdIsSevenWhateverTheOptions) {
  LoadedDriver d;
  d.find("/NS /AS /ND /8bit /RESET=FF /VID=1180 /CDELAY=FFFF");
  EXPECT_EQ(d.ext().InitiatorId, 7);
  EXPECT_EQ(d.port.config().InitiatorBusId[0], 7);
}

TEST(Discovery, DoesNotTouchTheChipWithoutCheck) {
  testing_support::ScriptedDriver d{"/RESET=05 /ND"};
  // ScriptedDriver clears its records after discovery; discover again and
  // look at every access.
  d.chip.clear();
  d.find("/RESET=05 /ND");
  EXPECT_TRUE(d.chip.accesses().empty());
}

}  // namespace
