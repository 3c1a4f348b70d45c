// The 32-bit layout of the structures exchanged with the port driver, as
// offsets and sizes of their members, and of the few members of the driver's
// own records that the host reads from a running image.
//
// A 64-bit host cannot take these from the declarations (its pointers are
// 8 bytes wide), so they are written out here, once. The image build holds
// every row to the declarations as the image compiles them
// (platform/conformance.cpp for the platform structures,
// image/layout_check.cpp for the records), so a table that drifts from the
// code fails the image build instead of misleading the host.
//
// Each row: structure, member, offset, size in bytes.
#ifndef CARDSCSI_PLATFORM_LAYOUT32_H
#define CARDSCSI_PLATFORM_LAYOUT32_H

// Offsets are byte distances from the start of each structure, with no padding between a byte
// member and a following byte array. For PORT_CONFIGURATION_INFORMATION, NumberOfBuses at 64 takes
// 1 byte, InitiatorBusId follows at 65 for 8 bytes, and ScatterGather starts at 65 + 8 = 73.
// RangeStart is 8 bytes because it is a physical address, 64 bits wide even in this layout. Cdb at
// 48 with 16 bytes ends at 64, the size of the whole request block.
#define CARDSCSI_LAYOUT32_PLATFORM(X)                                  \
    X(ACCESS_RANGE, RangeStart, 0, 8)                                  \
    X(ACCESS_RANGE, RangeLength, 8, 4)                                 \
    X(ACCESS_RANGE, RangeInMemory, 12, 1)                              \
    X(PORT_CONFIGURATION_INFORMATION, Length, 0, 4)                    \
    X(PORT_CONFIGURATION_INFORMATION, SystemIoBusNumber, 4, 4)         \
    X(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType, 8, 4)      \
    X(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel, 12, 4)        \
    X(PORT_CONFIGURATION_INFORMATION, BusInterruptVector, 16, 4)       \
    X(PORT_CONFIGURATION_INFORMATION, InterruptMode, 20, 4)            \
    X(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength, 24, 4)    \
    X(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks, 28, 4)   \
    X(PORT_CONFIGURATION_INFORMATION, DmaChannel, 32, 4)               \
    X(PORT_CONFIGURATION_INFORMATION, DmaPort, 36, 4)                  \
    X(PORT_CONFIGURATION_INFORMATION, DmaWidth, 40, 4)                 \
    X(PORT_CONFIGURATION_INFORMATION, DmaSpeed, 44, 4)                 \
    X(PORT_CONFIGURATION_INFORMATION, AlignmentMask, 48, 4)            \
    X(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges, 52, 4)     \
    X(PORT_CONFIGURATION_INFORMATION, AccessRanges, 56, 4)             \
    X(PORT_CONFIGURATION_INFORMATION, Reserved, 60, 4)                 \
    X(PORT_CONFIGURATION_INFORMATION, NumberOfBuses, 64, 1)            \
    X(PORT_CONFIGURATION_INFORMATION, InitiatorBusId, 65, 8)           \
    X(PORT_CONFIGURATION_INFORMATION, ScatterGather, 73, 1)            \
    X(PORT_CONFIGURATION_INFORMATION, Master, 74, 1)                   \
    X(PORT_CONFIGURATION_INFORMATION, CachesData, 75, 1)               \
    X(PORT_CONFIGURATION_INFORMATION, AdapterScansDown, 76, 1)         \
    X(PORT_CONFIGURATION_INFORMATION, AtdiskPrimaryClaimed, 77, 1)     \
    X(PORT_CONFIGURATION_INFORMATION, AtdiskSecondaryClaimed, 78, 1)   \
    X(PORT_CONFIGURATION_INFORMATION, Dma32BitAddresses, 79, 1)        \
    X(PORT_CONFIGURATION_INFORMATION, DemandMode, 80, 1)               \
    X(PORT_CONFIGURATION_INFORMATION, MapBuffers, 81, 1)               \
    X(PORT_CONFIGURATION_INFORMATION, NeedPhysicalAddresses, 82, 1)    \
    X(PORT_CONFIGURATION_INFORMATION, TaggedQueuing, 83, 1)            \
    X(PORT_CONFIGURATION_INFORMATION, AutoRequestSense, 84, 1)         \
    X(PORT_CONFIGURATION_INFORMATION, MultipleRequestPerLu, 85, 1)     \
    X(PORT_CONFIGURATION_INFORMATION, ReceiveEvent, 86, 1)             \
    X(PORT_CONFIGURATION_INFORMATION, RealModeInitialized, 87, 1)      \
    X(PORT_CONFIGURATION_INFORMATION, BufferAccessScsiPortControlled, 88, 1) \
    X(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets, 89, 1)   \
    X(PORT_CONFIGURATION_INFORMATION, ReservedUchars, 90, 2)           \
    X(PORT_CONFIGURATION_INFORMATION, SlotNumber, 92, 4)               \
    X(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel2, 96, 4)       \
    X(PORT_CONFIGURATION_INFORMATION, BusInterruptVector2, 100, 4)     \
    X(PORT_CONFIGURATION_INFORMATION, InterruptMode2, 104, 4)          \
    X(PORT_CONFIGURATION_INFORMATION, DmaChannel2, 108, 4)             \
    X(PORT_CONFIGURATION_INFORMATION, DmaPort2, 112, 4)                \
    X(PORT_CONFIGURATION_INFORMATION, DmaWidth2, 116, 4)               \
    X(PORT_CONFIGURATION_INFORMATION, DmaSpeed2, 120, 4)               \
    X(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize, 124, 4)     \
    X(PORT_CONFIGURATION_INFORMATION, SpecificLuExtensionSize, 128, 4) \
    X(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize, 132, 4)        \
    X(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses, 136, 1)       \
    X(PORT_CONFIGURATION_INFORMATION, ResetTargetSupported, 137, 1)    \
    X(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfLogicalUnits, 138, 1) \
    X(PORT_CONFIGURATION_INFORMATION, WmiDataProvider, 139, 1)         \
    X(SCSI_REQUEST_BLOCK, Length, 0, 2)                                \
    X(SCSI_REQUEST_BLOCK, Function, 2, 1)                              \
    X(SCSI_REQUEST_BLOCK, SrbStatus, 3, 1)                             \
    X(SCSI_REQUEST_BLOCK, ScsiStatus, 4, 1)                            \
    X(SCSI_REQUEST_BLOCK, PathId, 5, 1)                                \
    X(SCSI_REQUEST_BLOCK, TargetId, 6, 1)                              \
    X(SCSI_REQUEST_BLOCK, Lun, 7, 1)                                   \
    X(SCSI_REQUEST_BLOCK, QueueTag, 8, 1)                              \
    X(SCSI_REQUEST_BLOCK, QueueAction, 9, 1)                           \
    X(SCSI_REQUEST_BLOCK, CdbLength, 10, 1)                            \
    X(SCSI_REQUEST_BLOCK, SenseInfoBufferLength, 11, 1)                \
    X(SCSI_REQUEST_BLOCK, SrbFlags, 12, 4)                             \
    X(SCSI_REQUEST_BLOCK, DataTransferLength, 16, 4)                   \
    X(SCSI_REQUEST_BLOCK, TimeOutValue, 20, 4)                         \
    X(SCSI_REQUEST_BLOCK, DataBuffer, 24, 4)                           \
    X(SCSI_REQUEST_BLOCK, SenseInfoBuffer, 28, 4)                      \
    X(SCSI_REQUEST_BLOCK, NextSrb, 32, 4)                              \
    X(SCSI_REQUEST_BLOCK, OriginalRequest, 36, 4)                      \
    X(SCSI_REQUEST_BLOCK, SrbExtension, 40, 4)                         \
    X(SCSI_REQUEST_BLOCK, InternalStatus, 44, 4)                       \
    X(SCSI_REQUEST_BLOCK, Cdb, 48, 16)                                 \
    X(HW_INITIALIZATION_DATA, HwInitializationDataSize, 0, 4)          \
    X(HW_INITIALIZATION_DATA, AdapterInterfaceType, 4, 4)              \
    X(HW_INITIALIZATION_DATA, HwInitialize, 8, 4)                      \
    X(HW_INITIALIZATION_DATA, HwStartIo, 12, 4)                        \
    X(HW_INITIALIZATION_DATA, HwInterrupt, 16, 4)                      \
    X(HW_INITIALIZATION_DATA, HwFindAdapter, 20, 4)                    \
    X(HW_INITIALIZATION_DATA, HwResetBus, 24, 4)                       \
    X(HW_INITIALIZATION_DATA, HwDmaStarted, 28, 4)                     \
    X(HW_INITIALIZATION_DATA, HwAdapterState, 32, 4)                   \
    X(HW_INITIALIZATION_DATA, DeviceExtensionSize, 36, 4)              \
    X(HW_INITIALIZATION_DATA, SpecificLuExtensionSize, 40, 4)          \
    X(HW_INITIALIZATION_DATA, SrbExtensionSize, 44, 4)                 \
    X(HW_INITIALIZATION_DATA, NumberOfAccessRanges, 48, 4)             \
    X(HW_INITIALIZATION_DATA, Reserved, 52, 4)                         \
    X(HW_INITIALIZATION_DATA, MapBuffers, 56, 1)                       \
    X(HW_INITIALIZATION_DATA, NeedPhysicalAddresses, 57, 1)            \
    X(HW_INITIALIZATION_DATA, TaggedQueuing, 58, 1)                    \
    X(HW_INITIALIZATION_DATA, AutoRequestSense, 59, 1)                 \
    X(HW_INITIALIZATION_DATA, MultipleRequestPerLu, 60, 1)             \
    X(HW_INITIALIZATION_DATA, ReceiveEvent, 61, 1)                     \
    X(HW_INITIALIZATION_DATA, VendorIdLength, 62, 2)                   \
    X(HW_INITIALIZATION_DATA, VendorId, 64, 4)                         \
    X(HW_INITIALIZATION_DATA, ReservedUshort, 68, 2)                   \
    X(HW_INITIALIZATION_DATA, DeviceIdLength, 70, 2)                   \
    X(HW_INITIALIZATION_DATA, DeviceId, 72, 4)                         \
    X(HW_INITIALIZATION_DATA, HwAdapterControl, 76, 4)

// These are whole-structure sizes, trailing padding included. The members of ACCESS_RANGE end at
// 12 + 1 = 13 bytes, but alignment rounds the structure to 16. HW_INITIALIZATION_DATA is 80: the
// 76 bytes the driver registers plus the 4-byte HwAdapterControl. PORT_CONFIGURATION_INFORMATION
// ends exactly at 139 + 1 = 140.
#define CARDSCSI_LAYOUT32_SIZES(X)            \
    X(ACCESS_RANGE, 16)                       \
    X(PORT_CONFIGURATION_INFORMATION, 140)    \
    X(SCSI_REQUEST_BLOCK, 64)                 \
    X(HW_INITIALIZATION_DATA, 80)

// The members of the driver's records that the host reads from the image's
// memory (the synchronous agreement cardscsi prints, and what the flow
// tests check).
#define CARDSCSI_LAYOUT32_RECORDS(X)                       \
    X(DeviceExtension, ActiveUnit, 8, 4)                   \
    X(DeviceExtension, SdtrSent, 290, 64)                  \
    X(DeviceExtension, SyncPeriodRequest, 354, 64)         \
    X(DeviceExtension, SyncOffsetRequest, 418, 64)         \
    X(DeviceExtension, SyncPeriodAgreed, 482, 64)          \
    X(DeviceExtension, SyncOffsetAgreed, 546, 64)          \
    X(DeviceExtension, SyncRegister, 610, 64)              \
    X(DeviceExtension, ResetDelayRemaining, 688, 4)        \
    X(DeviceExtension, ScanMode, 718, 1)

#ifdef __cplusplus
namespace layout32 {
// Field holds one table row as plain unsigned numbers. The host works with these 32-bit offsets
// directly instead of taking offsetof from its own wider declarations.
struct Field {
    unsigned offset;
    unsigned size;
};
// Each row becomes one named constant, such as layout32::SCSI_REQUEST_BLOCK_Cdb with offset 48 and
// size 16. Declaring them inline constexpr lets every translation unit that includes the header
// share one definition without a link clash.
#define CARDSCSI_LAYOUT32_FIELD(Struct, Member, Offset, Size) \
    inline constexpr Field Struct##_##Member{Offset, Size};
// The record rows become Field constants the same way, but they get no _Size constant, since the
// whole records are not listed. Their numbers show the per-unit tables lying back to back:
// SdtrSent at 290 plus 64 bytes ends at 354, where SyncPeriodRequest begins. Each following table
// starts 64 bytes later, up to SyncRegister, which ends at 674.
CARDSCSI_LAYOUT32_PLATFORM(CARDSCSI_LAYOUT32_FIELD)
CARDSCSI_LAYOUT32_RECORDS(CARDSCSI_LAYOUT32_FIELD)
#undef CARDSCSI_LAYOUT32_FIELD
#define CARDSCSI_LAYOUT32_SIZE(Struct, Size) inline constexpr unsigned Struct##_Size = Size;
CARDSCSI_LAYOUT32_SIZES(CARDSCSI_LAYOUT32_SIZE)
#undef CARDSCSI_LAYOUT32_SIZE
}  // namespace layout32
#endif

#endif  // CARDSCSI_PLATFORM_LAYOUT32_H
