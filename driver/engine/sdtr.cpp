// Synchronous data transfer negotiation, per target and LUN.
#include "engine.h"

#define MSG_EXTENDED 0x01
#define MSG_SDTR_LENGTH 0x03
#define MSG_SDTR_CODE 0x01

// SCSI_SYNC value for a period factor and offset. The period is encoded in
// 50 ns steps above a base: 100 ns for periods below 200 ns (0xC0 range),
// 200 ns from there on (0x80 range). The offset only decides asynchronous.
UCHAR SyncRegisterValue(UCHAR Period, UCHAR Offset) {
    if (Period == 0 || Offset == 0) {
        return 0;
    }
    const ULONG ns = 4u * Period;
    if (ns < 200) {
        return static_cast<UCHAR>(0xC0 | ((ns - 100 + 49) / 50));
    }
    return static_cast<UCHAR>(0x80 | ((ns - 200 + 49) / 50));
}

// Queues the SDTR message with this unit's proposal behind what is queued.
void AppendSdtrMessage(DeviceExtension* Ext) {
    const ULONG n = Ext->MessageOutLength;
    Ext->MessageOut[n + 0] = MSG_EXTENDED;
    Ext->MessageOut[n + 1] = MSG_SDTR_LENGTH;
    Ext->MessageOut[n + 2] = MSG_SDTR_CODE;
    Ext->MessageOut[n + 3] = Ext->SyncPeriodRequest[Ext->TargetId][Ext->Lun];
    Ext->MessageOut[n + 4] = Ext->SyncOffsetRequest[Ext->TargetId][Ext->Lun];
    Ext->MessageOutLength = n + 5;
}

// Puts the current unit's synchronous setting in force.
void LoadSyncRegister(DeviceExtension* Ext) {
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_MODE), MODE_NONE);
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_SYNC),
                           Ext->SyncRegister[Ext->TargetId][Ext->Lun]);
}
