// Operations of the SCSI bus engine, and the miniport entry points that the
// engine and the port-driver interface call in each other.
#ifndef CARDSCSI_ENGINE_ENGINE_H
#define CARDSCSI_ENGINE_ENGINE_H

#include "../state/records.h"
#include "chip.h"

// ---------------------------------------------------------------- chip access
// One byte register of the chip, through the port driver's services.
inline void WriteChip(DeviceExtension* Ext, ULONG Reg, UCHAR Value) {
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, Reg), Value);
}
inline UCHAR ReadChip(DeviceExtension* Ext, ULONG Reg) {
    return ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, Reg));
}

// Zeroes a record byte by byte (no library in the driver).
inline void ZeroBytes(void* Buffer, ULONG Length) {
    volatile UCHAR* p = static_cast<volatile UCHAR*>(Buffer);
    for (ULONG i = 0; i < Length; i++) {
        p[i] = 0;
    }
}

// ---------------------------------------------------------------- entry points
extern "C" ULONG MPAPI DriverEntry(PVOID DriverObject, PVOID RegistryPath);
ULONG MPAPI MiniportFindAdapter(PVOID DeviceExt, PVOID HwContext, PVOID BusInformation,
                                PCHAR ArgumentString,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
BOOLEAN MPAPI MiniportInitialize(PVOID DeviceExt);
BOOLEAN MPAPI MiniportStartIo(PVOID DeviceExt, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN MPAPI MiniportInterrupt(PVOID DeviceExt);
BOOLEAN MPAPI MiniportResetBus(PVOID DeviceExt, ULONG PathId);
VOID MPAPI ResetDelayTimer(PVOID DeviceExt);

// ---------------------------------------------------------------- reset and idle
void ResetScsiBus(DeviceExtension* Ext);
void SettleWait(DeviceExtension* Ext);
void QuiesceChip(DeviceExtension* Ext);
void RearmChip(PUCHAR IoBase);

// ---------------------------------------------------------------- selection
UCHAR SampleBusStatus(DeviceExtension* Ext);
BOOLEAN ArbitrateAndSelect(DeviceExtension* Ext);
BOOLEAN HandleReselection(DeviceExtension* Ext);

// ---------------------------------------------------------------- connection
void ExecuteCommand(DeviceExtension* Ext, UnitExtension* Unit, PSCSI_REQUEST_BLOCK Srb);
void RunPhaseLoop(DeviceExtension* Ext);
void CommandPhase(DeviceExtension* Ext);
void MessageOutPhase(DeviceExtension* Ext);
void StatusPhase(DeviceExtension* Ext);
void DataInPhase(DeviceExtension* Ext);
void DataOutPhase(DeviceExtension* Ext);
void DrainFifoResidue(DeviceExtension* Ext);
void MessageInPhase(DeviceExtension* Ext);
// The outcome rule: SrbStatus and DataTransferLength of a completed request.
void ApplyOutcome(UnitExtension* Unit, PSCSI_REQUEST_BLOCK Srb);

// ---------------------------------------------------------------- messages
// SCSI-2 message codes and bits the driver sends or recognises.
#define MSG_EXTENDED 0x01
#define MSG_ABORT 0x06
#define MSG_MESSAGE_REJECT 0x07
#define MSG_NO_OPERATION 0x08
#define MSG_SDTR_LENGTH 0x03           // the extended length of SDTR
#define MSG_SDTR_CODE 0x01             // the extended code of SDTR
#define MSG_TWO_BYTE_BIT 0x20          // a first byte with this bit begins a two-byte message
#define MSG_IDENTIFY_BIT 0x80          // IDENTIFY
#define MSG_IDENTIFY_DISCONNECT 0x40   // IDENTIFY: the target may disconnect
#define MSG_IDENTIFY_LUN 0x07          // IDENTIFY: the LUN bits

#define REPLY_NONE 0
#define REPLY_REJECT 1
#define REPLY_SDTR 2

#define MSGIN_FIRST 0
#define MSGIN_EXT_LENGTH 1
#define MSGIN_EXT_BODY 2
#define MSGIN_TWO_BYTE 3

#define MESSAGE_IN_SIZE 16

typedef UCHAR (*MessageHandler)(DeviceExtension* Ext, const UCHAR* MessageIn);
typedef struct _MessageRow {
    UCHAR Code;         // message code; 0xFF ends the table
    UCHAR Reject;       // 1 = answer MESSAGE REJECT without calling the handler
    MessageHandler Handler;
} MessageRow;

extern const MessageRow MessageTable[];
extern const MessageRow ExtendedMessageTable[];

UCHAR MsgCommandComplete(DeviceExtension* Ext, const UCHAR* MessageIn);
UCHAR MsgSaveDataPointers(DeviceExtension* Ext, const UCHAR* MessageIn);
UCHAR MsgRestorePointers(DeviceExtension* Ext, const UCHAR* MessageIn);
UCHAR MsgDisconnect(DeviceExtension* Ext, const UCHAR* MessageIn);
UCHAR MsgMessageReject(DeviceExtension* Ext, const UCHAR* MessageIn);

// ---------------------------------------------------------------- negotiation
UCHAR HandleSdtrMessage(DeviceExtension* Ext, const UCHAR* MessageIn);
UCHAR SyncRegisterValue(UCHAR Period, UCHAR Offset);
void AppendSdtrMessage(DeviceExtension* Ext);
void LoadSyncRegister(DeviceExtension* Ext);
void SdtrCounterRejected(DeviceExtension* Ext);

// ---------------------------------------------------------------- start-up scan
void ScanBus(DeviceExtension* Ext);

#endif  // CARDSCSI_ENGINE_ENGINE_H
