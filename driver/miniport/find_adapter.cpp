// Adapter discovery: defaults, options, port mapping and the port
// configuration. The chip is not touched here, except by the start-up scan
// that the CHECK option asks for.
#include "../engine/engine.h"
#include "options.h"

ULONG MPAPI MiniportFindAdapter(PVOID DeviceExt, PVOID HwContext, PVOID BusInformation,
                                PCHAR ArgumentString,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again) {
    (void)HwContext;
    (void)BusInformation;
    DeviceExtension* ext = static_cast<DeviceExtension*>(DeviceExt);
    ACCESS_RANGE* range = &(*ConfigInfo->AccessRanges)[0];

    *Again = FALSE;  // one adapter per call

    const ULONG port = range->RangeStart.u.LowPart;

    WriteDefaultSettings(ext);
    ULONG interruptLevel = 0;
    if (ArgumentString != nullptr) {
        ApplyOptions(ext, ArgumentString, &interruptLevel);
    }

    if (port == 0) {
        return SP_RETURN_NOT_FOUND;  // no I/O range assigned; nothing mapped
    }

    PVOID base = ScsiPortGetDeviceBase(ext, ConfigInfo->AdapterInterfaceType,
                                       ConfigInfo->SystemIoBusNumber,
                                       ScsiPortConvertUlongToPhysicalAddress(port), 16, TRUE);
    if (base == nullptr) {
        // The port driver could not map the 16 chip ports: there is no
        // adapter we could drive, so report none rather than use a NULL base.
        return SP_RETURN_NOT_FOUND;
    }

    range->RangeStart = ScsiPortConvertUlongToPhysicalAddress(reinterpret_cast<ULONG_PTR>(base));
    ext->IoBase = static_cast<PUCHAR>(base);
    range->RangeLength = 16;
    range->RangeInMemory = FALSE;

    if (interruptLevel != 0 && interruptLevel != 0xFF) {
        ConfigInfo->BusInterruptLevel = interruptLevel;
    }

    ConfigInfo->AdapterInterfaceType = PCMCIABus;
    ConfigInfo->MaximumTransferLength = 0x7FFFF;
    ConfigInfo->NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    ConfigInfo->AlignmentMask = 0;
    ConfigInfo->NumberOfAccessRanges = 1;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->InitiatorBusId[0] = 7;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->Master = FALSE;
    ConfigInfo->CachesData = FALSE;
    ConfigInfo->AdapterScansDown = FALSE;
    ConfigInfo->AtdiskPrimaryClaimed = FALSE;
    ConfigInfo->AtdiskSecondaryClaimed = FALSE;
    ConfigInfo->Dma32BitAddresses = FALSE;
    ConfigInfo->MapBuffers = TRUE;
    ConfigInfo->NeedPhysicalAddresses = FALSE;
    ConfigInfo->TaggedQueuing = FALSE;
    ConfigInfo->AutoRequestSense = FALSE;
    ConfigInfo->ReceiveEvent = FALSE;
    ConfigInfo->MultipleRequestPerLu = TRUE;
    ConfigInfo->BufferAccessScsiPortControlled = TRUE;

    ext->InitiatorId = static_cast<UCHAR>(ConfigInfo->InitiatorBusId[0]);

    if (ext->ScanMode == 1) {
        ScanBus(ext);
    }
    return SP_RETURN_FOUND;
}
