// The start-up bus scan: one TEST UNIT READY, behind an IDENTIFY and an
// SDTR probe, on every target and LUN, run from discovery when the CHECK
// option asks for it. The scan keeps nothing of what it learns.
#include "engine.h"

#define SCAN_PATH_ID 1
#define SCAN_PERIOD_REQUEST 1      // 4 ns: the shortest period a target may answer with
#define SCAN_OFFSET_REQUEST 0xFE   // the largest offset a target may answer with

void ScanBus(DeviceExtension* Ext) {
    // The request and unit record of the scan are its own, not the port
    // driver's, and live only for this call.
    SCSI_REQUEST_BLOCK srb;
    UnitExtension unit;
    ZeroBytes(&srb, sizeof(srb));
    ZeroBytes(&unit, sizeof(unit));

    MiniportInitialize(Ext);

    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            Ext->SdtrSent[t][l] = 0;
            Ext->SyncPeriodRequest[t][l] = SCAN_PERIOD_REQUEST;
            Ext->SyncOffsetRequest[t][l] = SCAN_OFFSET_REQUEST;
        }
    }

    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            ZeroBytes(&srb, sizeof(srb));
            srb.Length = sizeof(srb);
            srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
            srb.TargetId = static_cast<UCHAR>(t);
            srb.Lun = static_cast<UCHAR>(l);
            srb.PathId = SCAN_PATH_ID;
            srb.CdbLength = 6;  // TEST UNIT READY: six zero bytes
            srb.SrbFlags = SRB_FLAGS_DISABLE_DISCONNECT | SRB_FLAGS_DISABLE_AUTOSENSE;

            unit.Srb = &srb;
            unit.SavedDataPointer = static_cast<PUCHAR>(srb.DataBuffer);
            unit.SavedDataRemaining = srb.DataTransferLength;
            unit.StatusPointer = &srb.ScsiStatus;
            unit.CdbPointer = srb.Cdb;
            unit.CdbRemaining = srb.CdbLength;
            unit.CompletionStatus = 0;

            Ext->PathId = SCAN_PATH_ID;
            Ext->TargetId = static_cast<UCHAR>(t);
            Ext->Lun = static_cast<UCHAR>(l);
            // IDENTIFY without the disconnect privilege.
            Ext->MessageOut[0] = static_cast<UCHAR>(MSG_IDENTIFY_BIT | l);
            Ext->MessageOutLength = 1;

            ExecuteCommand(Ext, &unit, &srb);
        }
    }

    Ext->ScanMode = 0;
    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            Ext->SdtrSent[t][l] = 0;
            Ext->SyncPeriodRequest[t][l] = 25;
            Ext->SyncOffsetRequest[t][l] = 16;
            Ext->SyncPeriodAgreed[t][l] = 0;
            Ext->SyncOffsetAgreed[t][l] = 0;
            Ext->SyncRegister[t][l] = 0;
        }
    }
    // The scan's unit record ends with this call; nothing may point at it
    // afterwards.
    Ext->ActiveUnit = nullptr;
}
