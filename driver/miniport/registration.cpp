// Driver entry and registration: tells the port driver which routines make
// up the miniport, how large its records are and what bus the adapter is on.
#include "../engine/engine.h"

// On the platform's 32-bit layout the registered size is 76.
static_assert(sizeof(void*) != 4 || HW_INITIALIZATION_DATA_SIZE_NO_CONTROL == 76,
              "HwInitializationDataSize must be 76 on 32-bit builds");

extern "C" ULONG MPAPI DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    HW_INITIALIZATION_DATA hw;
    ZeroBytes(&hw, sizeof(hw));

    // The registered size leaves out the trailing HwAdapterControl member:
    // 76 bytes in the 32-bit layout.
    hw.HwInitializationDataSize = HW_INITIALIZATION_DATA_SIZE_NO_CONTROL;
    hw.AdapterInterfaceType = PCMCIABus;
    hw.HwInitialize = MiniportInitialize;
    hw.HwStartIo = MiniportStartIo;
    hw.HwInterrupt = MiniportInterrupt;
    hw.HwFindAdapter = MiniportFindAdapter;
    hw.HwResetBus = MiniportResetBus;
    hw.HwDmaStarted = nullptr;
    hw.HwAdapterState = nullptr;
    hw.DeviceExtensionSize = sizeof(DeviceExtension);
    hw.SpecificLuExtensionSize = sizeof(UnitExtension);
    hw.SrbExtensionSize = 0;
    hw.NumberOfAccessRanges = 1;
    hw.MapBuffers = TRUE;
    hw.NeedPhysicalAddresses = FALSE;
    hw.TaggedQueuing = FALSE;
    hw.AutoRequestSense = FALSE;
    hw.MultipleRequestPerLu = TRUE;
    hw.ReceiveEvent = FALSE;

    ULONG context = 0;
    return ScsiPortInitialize(DriverObject, RegistryPath, &hw, &context);
}
