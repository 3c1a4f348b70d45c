// Compile-time check of our port-driver declarations (scsiport.h) against an
// independent set: mingw-w64's DDK headers. Built only into the driver image,
// where both describe the same 32-bit platform; it produces no code.
//
// It compares the size and alignment of each structure exchanged with the
// port driver and the offset and size of each of its members, the sizes of
// the basic types, the value of every constant and enumerator we declare,
// and the calling convention and argument bytes of every service and
// miniport callback. A mismatch fails the image build with the name of what
// differs.

// Our declarations, in a namespace of their own. The services get C++
// linkage here so that they do not clash with the other set's C declarations.
#define CARDSCSI_PLATFORM_IN_NAMESPACE
namespace ours {
#include "scsiport.h"
}  // namespace ours

// Our constants are macros, and the other headers define the same names:
// their values are taken here, while the names are still ours. (The other
// headers' redefinitions replace ours from then on.)
#define CARDSCSI_PLATFORM_CONSTANTS(X) \
    X(TRUE) X(FALSE) \
    X(SRB_FUNCTION_EXECUTE_SCSI) X(SRB_FUNCTION_CLAIM_DEVICE) X(SRB_FUNCTION_IO_CONTROL) \
    X(SRB_FUNCTION_RECEIVE_EVENT) X(SRB_FUNCTION_RELEASE_QUEUE) X(SRB_FUNCTION_ATTACH_DEVICE) \
    X(SRB_FUNCTION_RELEASE_DEVICE) X(SRB_FUNCTION_SHUTDOWN) X(SRB_FUNCTION_FLUSH) \
    X(SRB_FUNCTION_ABORT_COMMAND) X(SRB_FUNCTION_RELEASE_RECOVERY) X(SRB_FUNCTION_RESET_BUS) \
    X(SRB_FUNCTION_RESET_DEVICE) X(SRB_FUNCTION_TERMINATE_IO) X(SRB_FUNCTION_FLUSH_QUEUE) \
    X(SRB_FUNCTION_REMOVE_DEVICE) \
    X(SRB_STATUS_PENDING) X(SRB_STATUS_SUCCESS) X(SRB_STATUS_ABORTED) \
    X(SRB_STATUS_ABORT_FAILED) X(SRB_STATUS_ERROR) X(SRB_STATUS_BUSY) \
    X(SRB_STATUS_INVALID_REQUEST) X(SRB_STATUS_INVALID_PATH_ID) X(SRB_STATUS_NO_DEVICE) \
    X(SRB_STATUS_TIMEOUT) X(SRB_STATUS_SELECTION_TIMEOUT) X(SRB_STATUS_COMMAND_TIMEOUT) \
    X(SRB_STATUS_MESSAGE_REJECTED) X(SRB_STATUS_BUS_RESET) X(SRB_STATUS_PARITY_ERROR) \
    X(SRB_STATUS_REQUEST_SENSE_FAILED) X(SRB_STATUS_NO_HBA) X(SRB_STATUS_DATA_OVERRUN) \
    X(SRB_STATUS_UNEXPECTED_BUS_FREE) X(SRB_STATUS_PHASE_SEQUENCE_FAILURE) \
    X(SRB_STATUS_BAD_SRB_BLOCK_LENGTH) X(SRB_STATUS_REQUEST_FLUSHED) X(SRB_STATUS_INVALID_LUN) \
    X(SRB_STATUS_INVALID_TARGET_ID) X(SRB_STATUS_BAD_FUNCTION) X(SRB_STATUS_ERROR_RECOVERY) \
    X(SRB_STATUS_QUEUE_FROZEN) X(SRB_STATUS_AUTOSENSE_VALID) \
    X(SRB_FLAGS_QUEUE_ACTION_ENABLE) X(SRB_FLAGS_DISABLE_DISCONNECT) \
    X(SRB_FLAGS_DISABLE_SYNCH_TRANSFER) X(SRB_FLAGS_BYPASS_FROZEN_QUEUE) \
    X(SRB_FLAGS_DISABLE_AUTOSENSE) X(SRB_FLAGS_DATA_IN) X(SRB_FLAGS_DATA_OUT) \
    X(SRB_FLAGS_NO_DATA_TRANSFER) X(SRB_FLAGS_UNSPECIFIED_DIRECTION) \
    X(SRB_FLAGS_NO_QUEUE_FREEZE) X(SRB_FLAGS_ADAPTER_CACHE_ENABLE) \
    X(SP_RETURN_NOT_FOUND) X(SP_RETURN_FOUND) X(SP_RETURN_ERROR) X(SP_RETURN_BAD_CONFIG) \
    X(SP_UNINITIALIZED_VALUE) \
    X(SP_BUS_PARITY_ERROR) X(SP_UNEXPECTED_DISCONNECT) X(SP_INVALID_RESELECTION) \
    X(SP_BUS_TIME_OUT) X(SP_PROTOCOL_ERROR) X(SP_INTERNAL_ADAPTER_ERROR) X(SP_REQUEST_TIMEOUT) \
    X(SP_IRQ_NOT_RESPONDING) X(SP_BAD_FW_WARNING) X(SP_BAD_FW_ERROR)

namespace ours {
// The macro pastes "_Value" onto each name, so TRUE becomes ours::TRUE_Value. It expands while
// each name still expands to our macro, because the other set's headers are included only further
// down. The cast to long long gives every constant one common signed type, so the later comparison
// does not depend on whether a macro is written as a signed or an unsigned literal.
#define CARDSCSI_TAKE_VALUE(Name) constexpr long long Name##_Value = (long long)(Name);
// Expands the constants list once, giving one constexpr per name. The same list is expanded again
// below with CARDSCSI_SAME_VALUE, so a name added to it is both captured and compared. A name we
// do not declare fails to compile here as an unknown identifier.
CARDSCSI_PLATFORM_CONSTANTS(CARDSCSI_TAKE_VALUE)
#undef CARDSCSI_TAKE_VALUE

// SRB_STATUS() strips the two flag bits; kept as a function for the same reason.
constexpr int SrbStatusOf(int Status) { return SRB_STATUS(Status); }
// Captured inside ours for the same reason as the values above. It is compared below, both with 76
// and with where the other set places HwAdapterControl.
constexpr ULONG RegisteredSize = HW_INITIALIZATION_DATA_SIZE_NO_CONTROL;
}  // namespace ours

// The other set, in the order its headers need (miniport.h declares the bus
// and interrupt types that srb.h uses; scsi.h adds the SCSI protocol).
#include <ntdef.h>
#include <ddk/miniport.h>
#include <ddk/srb.h>
#include <ddk/scsi.h>

#include "layout32.h"

namespace {

// ---------------------------------------------------------------- basic types

#define CARDSCSI_SAME_TYPE(Type)                                                 \
    static_assert(sizeof(ours::Type) == sizeof(::Type), #Type ": size differs"); \
    static_assert(alignof(ours::Type) == alignof(::Type), #Type ": alignment differs");

// Each line expands to two static_asserts, one on size and one on alignment, of ours::Type against
// ::Type. A basic type of the wrong width is then reported under its own name, and not only
// through the offsets of the structures that contain it.
CARDSCSI_SAME_TYPE(UCHAR)
CARDSCSI_SAME_TYPE(CHAR)
CARDSCSI_SAME_TYPE(CCHAR)
CARDSCSI_SAME_TYPE(USHORT)
CARDSCSI_SAME_TYPE(SHORT)
CARDSCSI_SAME_TYPE(ULONG)
CARDSCSI_SAME_TYPE(LONG)
CARDSCSI_SAME_TYPE(LONGLONG)
CARDSCSI_SAME_TYPE(ULONGLONG)
CARDSCSI_SAME_TYPE(BOOLEAN)
CARDSCSI_SAME_TYPE(PVOID)
CARDSCSI_SAME_TYPE(ULONG_PTR)
CARDSCSI_SAME_TYPE(NTSTATUS)
CARDSCSI_SAME_TYPE(LARGE_INTEGER)
CARDSCSI_SAME_TYPE(PHYSICAL_ADDRESS)
CARDSCSI_SAME_TYPE(SCSI_PHYSICAL_ADDRESS)
CARDSCSI_SAME_TYPE(INTERFACE_TYPE)
CARDSCSI_SAME_TYPE(KINTERRUPT_MODE)
CARDSCSI_SAME_TYPE(DMA_WIDTH)
CARDSCSI_SAME_TYPE(DMA_SPEED)
CARDSCSI_SAME_TYPE(SCSI_NOTIFICATION_TYPE)
CARDSCSI_SAME_TYPE(ACCESS_RANGE)
CARDSCSI_SAME_TYPE(PORT_CONFIGURATION_INFORMATION)
CARDSCSI_SAME_TYPE(SCSI_REQUEST_BLOCK)
CARDSCSI_SAME_TYPE(HW_INITIALIZATION_DATA)

// ---------------------------------------------------------------- members

#define CARDSCSI_SAME_MEMBER(Struct, Member)                                       \
    static_assert(__builtin_offsetof(ours::Struct, Member) ==                      \
                      __builtin_offsetof(::Struct, Member),                        \
                  #Struct "::" #Member ": offset differs");                        \
    static_assert(sizeof(ours::Struct::Member) == sizeof(::Struct::Member),        \
                  #Struct "::" #Member ": size differs");

static_assert(__builtin_offsetof(ours::LARGE_INTEGER, u.LowPart) ==
                  __builtin_offsetof(::LARGE_INTEGER, u.LowPart),
              "LARGE_INTEGER::u.LowPart: offset differs");
// HighPart, like LowPart above, lies inside the member u, which __builtin_offsetof reaches through
// the designator u.HighPart. CARDSCSI_SAME_MEMBER cannot be used for these two, because
// sizeof(Struct::u.HighPart) is not a valid expression, so only their offsets are compared.
static_assert(__builtin_offsetof(ours::LARGE_INTEGER, u.HighPart) ==
                  __builtin_offsetof(::LARGE_INTEGER, u.HighPart),
              "LARGE_INTEGER::u.HighPart: offset differs");
// QuadPart is a direct member, so the macro applies and its size is compared as well as its
// offset.
CARDSCSI_SAME_MEMBER(LARGE_INTEGER, QuadPart)

CARDSCSI_SAME_MEMBER(ACCESS_RANGE, RangeStart)
CARDSCSI_SAME_MEMBER(ACCESS_RANGE, RangeLength)
CARDSCSI_SAME_MEMBER(ACCESS_RANGE, RangeInMemory)

CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, Length)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, SystemIoBusNumber)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, BusInterruptVector)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, InterruptMode)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaChannel)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaPort)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaWidth)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaSpeed)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AlignmentMask)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AccessRanges)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, Reserved)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, NumberOfBuses)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, InitiatorBusId)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, ScatterGather)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, Master)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, CachesData)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AdapterScansDown)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AtdiskPrimaryClaimed)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AtdiskSecondaryClaimed)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, Dma32BitAddresses)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DemandMode)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, MapBuffers)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, NeedPhysicalAddresses)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, TaggedQueuing)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, AutoRequestSense)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, MultipleRequestPerLu)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, ReceiveEvent)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, RealModeInitialized)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, BufferAccessScsiPortControlled)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, ReservedUchars)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, SlotNumber)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, BusInterruptVector2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, InterruptMode2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaChannel2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaPort2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaWidth2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DmaSpeed2)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, SpecificLuExtensionSize)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, ResetTargetSupported)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfLogicalUnits)
CARDSCSI_SAME_MEMBER(PORT_CONFIGURATION_INFORMATION, WmiDataProvider)

CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, Length)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, Function)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, SrbStatus)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, ScsiStatus)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, PathId)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, TargetId)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, Lun)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, QueueTag)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, QueueAction)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, CdbLength)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, SenseInfoBufferLength)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, SrbFlags)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, DataTransferLength)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, TimeOutValue)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, DataBuffer)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, SenseInfoBuffer)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, NextSrb)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, OriginalRequest)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, SrbExtension)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, InternalStatus)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, QueueSortKey)
CARDSCSI_SAME_MEMBER(SCSI_REQUEST_BLOCK, Cdb)

CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwInitializationDataSize)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, AdapterInterfaceType)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwInitialize)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwStartIo)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwInterrupt)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwFindAdapter)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwResetBus)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwDmaStarted)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwAdapterState)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, DeviceExtensionSize)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, SpecificLuExtensionSize)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, SrbExtensionSize)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, NumberOfAccessRanges)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, Reserved)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, MapBuffers)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, NeedPhysicalAddresses)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, TaggedQueuing)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, AutoRequestSense)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, MultipleRequestPerLu)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, ReceiveEvent)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, VendorIdLength)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, VendorId)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, ReservedUshort)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, PortVersionFlags)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, DeviceIdLength)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, DeviceId)
CARDSCSI_SAME_MEMBER(HW_INITIALIZATION_DATA, HwAdapterControl)

// The size the driver registers: the structure up to HwAdapterControl.
static_assert(ours::RegisteredSize == 76,
              "registered HW_INITIALIZATION_DATA size must be 76");
// This check reads the other set's structure, not ours. Because HwAdapterControl must begin at 76
// there, the size we register stops exactly where that member starts in the independent
// declarations too.
static_assert(__builtin_offsetof(::HW_INITIALIZATION_DATA, HwAdapterControl) == 76,
              "HW_INITIALIZATION_DATA without HwAdapterControl must be 76 bytes");

// The host's table of the 32-bit layout (layout32.h), which the image runner
// copies requests and configurations by, row by row.
#define CARDSCSI_SAME_LAYOUT32(Struct, Member, Offset, Size)                     \
    static_assert(__builtin_offsetof(ours::Struct, Member) == (Offset) &&        \
                      sizeof(ours::Struct::Member) == (Size),                    \
                  "layout32.h: " #Struct "::" #Member " differs");
// Each row of the table becomes one static_assert that joins offset and size in a single
// condition, checked against ours only. For every member that the member checks above also cover,
// ours already matches the other set. A row that matches ours therefore matches both, and a
// drifted row names layout32.h and the member in the error.
CARDSCSI_LAYOUT32_PLATFORM(CARDSCSI_SAME_LAYOUT32)
#define CARDSCSI_SAME_LAYOUT32_SIZE(Struct, Size) \
    static_assert(sizeof(ours::Struct) == (Size), "layout32.h: size of " #Struct " differs");
CARDSCSI_LAYOUT32_SIZES(CARDSCSI_SAME_LAYOUT32_SIZE)

// ---------------------------------------------------------------- constants

#define CARDSCSI_SAME_VALUE(Name) \
    static_assert(ours::Name##_Value == (long long)(Name), #Name ": value differs");
CARDSCSI_PLATFORM_CONSTANTS(CARDSCSI_SAME_VALUE)

constexpr bool SameSrbStatusMacro() {
    // The loop runs over all 256 values an SRB status byte can hold, flag bits included. The two
    // macros must therefore agree on every input, not only on the listed status codes. An input of
    // 0xC4, for example, must give the same result from both.
    for (int status = 0; status < 256; status++) {
        // ours::SrbStatusOf still expands our SRB_STATUS as it stood at its definition. SRB_STATUS
        // written here is the other set's, since their headers redefined the name after that
        // point.
        if (ours::SrbStatusOf(status) != SRB_STATUS(status)) {
            return false;
        }
    }
    return true;
}
// SameSrbStatusMacro is constexpr, so the whole loop runs at compile time. A mismatch gives this
// single message and does not name the status value that differs.
static_assert(SameSrbStatusMacro(), "SRB_STATUS(): result differs");

// Enumerators are not macros, so both sets keep their own, one under ours:: and one under ::.
// Casting each to long long compares them as plain numbers instead of comparing two distinct enum
// types with each other.
#define CARDSCSI_SAME_ENUMERATOR(Name) \
    static_assert((long long)ours::Name == (long long)::Name, #Name ": value differs");

// The bus types are checked one by one. PCMCIABus is among them, the value DriverEntry stores in
// AdapterInterfaceType.
CARDSCSI_SAME_ENUMERATOR(InterfaceTypeUndefined)
CARDSCSI_SAME_ENUMERATOR(Internal)
CARDSCSI_SAME_ENUMERATOR(Isa)
CARDSCSI_SAME_ENUMERATOR(Eisa)
CARDSCSI_SAME_ENUMERATOR(MicroChannel)
CARDSCSI_SAME_ENUMERATOR(TurboChannel)
CARDSCSI_SAME_ENUMERATOR(PCIBus)
CARDSCSI_SAME_ENUMERATOR(VMEBus)
CARDSCSI_SAME_ENUMERATOR(NuBus)
CARDSCSI_SAME_ENUMERATOR(PCMCIABus)
CARDSCSI_SAME_ENUMERATOR(CBus)
CARDSCSI_SAME_ENUMERATOR(MPIBus)
CARDSCSI_SAME_ENUMERATOR(MPSABus)
CARDSCSI_SAME_ENUMERATOR(ProcessorInternal)
CARDSCSI_SAME_ENUMERATOR(InternalPowerBus)
CARDSCSI_SAME_ENUMERATOR(PNPISABus)
CARDSCSI_SAME_ENUMERATOR(PNPBus)
// MaximumInterfaceType is left out: it is the end marker of the list, and it
// grows with every platform release that adds a bus (the mingw-w64 headers
// follow a later release with Vmcs after PNPBus). The driver never uses it.

CARDSCSI_SAME_ENUMERATOR(LevelSensitive)
CARDSCSI_SAME_ENUMERATOR(Latched)

CARDSCSI_SAME_ENUMERATOR(Width8Bits)
CARDSCSI_SAME_ENUMERATOR(Width16Bits)
CARDSCSI_SAME_ENUMERATOR(Width32Bits)
CARDSCSI_SAME_ENUMERATOR(MaximumDmaWidth)

CARDSCSI_SAME_ENUMERATOR(Compatible)
CARDSCSI_SAME_ENUMERATOR(TypeA)
CARDSCSI_SAME_ENUMERATOR(TypeB)
CARDSCSI_SAME_ENUMERATOR(TypeC)
CARDSCSI_SAME_ENUMERATOR(TypeF)
CARDSCSI_SAME_ENUMERATOR(MaximumDmaSpeed)

CARDSCSI_SAME_ENUMERATOR(RequestComplete)
CARDSCSI_SAME_ENUMERATOR(NextRequest)
CARDSCSI_SAME_ENUMERATOR(NextLuRequest)
CARDSCSI_SAME_ENUMERATOR(ResetDetected)
CARDSCSI_SAME_ENUMERATOR(CallDisableInterrupts)
CARDSCSI_SAME_ENUMERATOR(CallEnableInterrupts)
CARDSCSI_SAME_ENUMERATOR(RequestTimerCall)
CARDSCSI_SAME_ENUMERATOR(BusChangeDetected)
CARDSCSI_SAME_ENUMERATOR(WMIEvent)
CARDSCSI_SAME_ENUMERATOR(WMIReregister)

// ---------------------------------------------------------------- calls

// The calling convention of a function type, the bytes its arguments take on
// the stack (each rounded up to 4, as pushed), and the size of its result.
enum Convention { ConventionOther, ConventionCdecl, ConventionStdcall, ConventionVariadic };

// The primary template catches any type that no specialization below matches, such as a function
// pointer with another calling convention. It yields ConventionOther, which SameCall refuses. An
// unrecognised declaration thus fails the check instead of passing with zero bytes on both sides.
template <typename F>
struct Call {
    static constexpr Convention Kind = ConventionOther;
    static constexpr unsigned ArgumentBytes = 0;
    static constexpr unsigned ResultBytes = 0;
};
// sizeof(void) is ill-formed, so the if constexpr discards the sizeof branch when R is void. A
// callback that returns VOID, such as the timer, reports 0 result bytes.
template <typename R>
constexpr unsigned ResultSize() {
    if constexpr (__is_same(R, void)) {
        return 0;
    } else {
        return sizeof(R);
    }
}
// A function pointer with no convention attribute counts as cdecl, the default for free functions
// on the 32-bit target.
template <typename R, typename... A>
struct Call<R (*)(A...)> {
    static constexpr Convention Kind = ConventionCdecl;
    // The fold adds each argument's size rounded up to a multiple of 4. For (PVOID, UCHAR, UCHAR,
    // UCHAR), as ScsiPortGetLogicalUnit is called in start_io.cpp, it gives 4 + 4 + 4 + 4 = 16,
    // since each UCHAR still takes a four-byte slot when pushed. The leading 0u keeps the fold
    // valid for an empty pack, so a function without arguments gives 0.
    static constexpr unsigned ArgumentBytes = (0u + ... + ((sizeof(A) + 3u) & ~3u));
    static constexpr unsigned ResultBytes = ResultSize<R>();
};
// This specialization matches only pointers that carry the stdcall attribute. Under stdcall the
// called function removes its own argument bytes from the stack, so a mismatch in either the
// convention or the byte count leaves the stack pointer wrong after every call.
template <typename R, typename... A>
struct Call<R(__attribute__((stdcall)) *)(A...)> {
    static constexpr Convention Kind = ConventionStdcall;
    static constexpr unsigned ArgumentBytes = (0u + ... + ((sizeof(A) + 3u) & ~3u));
    static constexpr unsigned ResultBytes = ResultSize<R>();
};
// Only the named arguments before the ellipsis are counted. Whatever a caller passes in the
// variable part does not enter ArgumentBytes, and neither set's declaration can state it.
template <typename R, typename... A>
struct Call<R (*)(A..., ...)> {
    static constexpr Convention Kind = ConventionVariadic;
    static constexpr unsigned ArgumentBytes = (0u + ... + ((sizeof(A) + 3u) & ~3u));
    static constexpr unsigned ResultBytes = ResultSize<R>();
};

// Our side must have a recognised convention, so two unrecognised types cannot pass by being
// equal. The result size catches a BOOLEAN result declared against a ULONG one: 1 byte against 4.
template <typename Ours, typename Theirs>
constexpr bool SameCall() {
    return Call<Ours>::Kind != ConventionOther && Call<Ours>::Kind == Call<Theirs>::Kind &&
           Call<Ours>::ArgumentBytes == Call<Theirs>::ArgumentBytes &&
           Call<Ours>::ResultBytes == Call<Theirs>::ResultBytes;
}

// Taking the address inside decltype is unevaluated, so only the two declared types are compared
// and neither function needs a definition in this image. &ours::Name has C++ linkage and &::Name
// is the other set's C declaration, which is why both can coexist in one translation unit.
#define CARDSCSI_SAME_SERVICE(Name)                                                   \
    static_assert(SameCall<decltype(&ours::Name), decltype(&::Name)>(),               \
                  #Name ": calling convention, argument bytes or result size differs");

CARDSCSI_SAME_SERVICE(ScsiPortInitialize)
CARDSCSI_SAME_SERVICE(ScsiPortGetDeviceBase)
CARDSCSI_SAME_SERVICE(ScsiPortConvertUlongToPhysicalAddress)
CARDSCSI_SAME_SERVICE(ScsiPortGetLogicalUnit)
CARDSCSI_SAME_SERVICE(ScsiPortNotification)
CARDSCSI_SAME_SERVICE(ScsiPortCompleteRequest)
CARDSCSI_SAME_SERVICE(ScsiPortStallExecution)
CARDSCSI_SAME_SERVICE(ScsiPortLogError)
CARDSCSI_SAME_SERVICE(ScsiPortReadPortUchar)
CARDSCSI_SAME_SERVICE(ScsiPortReadPortUshort)
CARDSCSI_SAME_SERVICE(ScsiPortReadPortUlong)
CARDSCSI_SAME_SERVICE(ScsiPortWritePortUchar)
CARDSCSI_SAME_SERVICE(ScsiPortWritePortUshort)
CARDSCSI_SAME_SERVICE(ScsiPortWritePortUlong)
CARDSCSI_SAME_SERVICE(ScsiPortReadPortBufferUchar)
CARDSCSI_SAME_SERVICE(ScsiPortReadPortBufferUshort)
CARDSCSI_SAME_SERVICE(ScsiPortReadPortBufferUlong)
CARDSCSI_SAME_SERVICE(ScsiPortWritePortBufferUchar)
CARDSCSI_SAME_SERVICE(ScsiPortWritePortBufferUshort)
CARDSCSI_SAME_SERVICE(ScsiPortWritePortBufferUlong)

#define CARDSCSI_SAME_CALLBACK(Type) \
    static_assert(SameCall<ours::Type, ::Type>(), #Type ": calling convention, argument bytes or result size differs");

CARDSCSI_SAME_CALLBACK(PHW_INITIALIZE)
CARDSCSI_SAME_CALLBACK(PHW_STARTIO)
CARDSCSI_SAME_CALLBACK(PHW_INTERRUPT)
CARDSCSI_SAME_CALLBACK(PHW_TIMER)
CARDSCSI_SAME_CALLBACK(PHW_DMA_STARTED)
CARDSCSI_SAME_CALLBACK(PHW_FIND_ADAPTER)
CARDSCSI_SAME_CALLBACK(PHW_RESET_BUS)
CARDSCSI_SAME_CALLBACK(PHW_ADAPTER_STATE)
CARDSCSI_SAME_CALLBACK(PHW_ADAPTER_CONTROL)

}  // namespace
