// Request dispatch: one request at a time from the port driver, and the
// bus reset.
#include "../engine/engine.h"

namespace {

void ResetNegotiationAfterReinit(DeviceExtension* ext) {
    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            ext->SdtrSent[t][l] = 0;
            ext->SyncPeriodRequest[t][l] = 25;
            ext->SyncOffsetRequest[t][l] = 16;
        }
    }
}

// The card answers when both identity reads are neither 0x00 nor 0xFF: an
// absent card reads all ones, and a card that lost power reads 0x5A no
// longer in SCSI_SCRATCH.
BOOLEAN CardAnswers(DeviceExtension* ext) {
    const UCHAR reg9 = ScsiPortReadPortUchar(CHIP_PORT(ext->IoBase, SCSI_REG9));
    const UCHAR scratch = ScsiPortReadPortUchar(CHIP_PORT(ext->IoBase, SCSI_SCRATCH));
    return reg9 != 0x00 && reg9 != 0xFF && scratch != 0x00 && scratch != 0xFF;
}

UCHAR IdentifyByte(DeviceExtension* ext, PSCSI_REQUEST_BLOCK srb) {
    if (ext->NoDisconnect[srb->TargetId & 7] || (srb->SrbFlags & SRB_FLAGS_DISABLE_DISCONNECT)) {
        return static_cast<UCHAR>(MSG_IDENTIFY_BIT | srb->Lun);
    }
    return static_cast<UCHAR>(MSG_IDENTIFY_BIT | MSG_IDENTIFY_DISCONNECT | srb->Lun);
}

// The port driver gave no unit record for the request's address. Such a
// request cannot be carried out; it is completed at once with the status
// that names the part of the address that is wrong, and no record is used.
UCHAR NoUnitStatus(PSCSI_REQUEST_BLOCK srb) {
    if (srb->PathId != 0) {
        return SRB_STATUS_INVALID_PATH_ID;
    }
    if (srb->TargetId >= MAX_TARGETS) {
        return SRB_STATUS_INVALID_TARGET_ID;
    }
    return SRB_STATUS_INVALID_LUN;
}

// What the request itself says, checked before any of it is used: a
// TargetId or Lun beyond the per-unit tables would index past them, and a
// CdbLength beyond the request's CDB bytes would send the bytes behind
// them. SRB_STATUS_PENDING when the request may go on.
UCHAR CheckRequest(PSCSI_REQUEST_BLOCK srb) {
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI && srb->Function != SRB_FUNCTION_ABORT_COMMAND) {
        return SRB_STATUS_PENDING;  // addresses no unit
    }
    if (srb->TargetId >= MAX_TARGETS) {
        return SRB_STATUS_INVALID_TARGET_ID;
    }
    if (srb->Lun >= MAX_LUNS) {
        return SRB_STATUS_INVALID_LUN;
    }
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->CdbLength > sizeof(srb->Cdb)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    return SRB_STATUS_PENDING;
}

}  // namespace

BOOLEAN MPAPI MiniportStartIo(PVOID DeviceExt, PSCSI_REQUEST_BLOCK Srb) {
    DeviceExtension* ext = static_cast<DeviceExtension*>(DeviceExt);

    // A request that cannot be carried out is refused at once: no record is
    // used, the chip is not touched.
    const UCHAR refused = CheckRequest(Srb);
    if (refused != SRB_STATUS_PENDING) {
        Srb->SrbStatus = refused;
        ScsiPortNotification(RequestComplete, ext, Srb);
        ScsiPortNotification(NextRequest, ext);
        return TRUE;
    }

    ext->PathId = Srb->PathId;
    ext->TargetId = Srb->TargetId;
    ext->Lun = Srb->Lun;
    UnitExtension* unit = static_cast<UnitExtension*>(
        ScsiPortGetLogicalUnit(ext, Srb->PathId, Srb->TargetId, Srb->Lun));

    Srb->SrbStatus = SRB_STATUS_PENDING;
    if (unit != nullptr) {
        unit->CompletionStatus = 0;
    }

    if (!CardAnswers(ext)) {
        MiniportInitialize(ext);
        ResetNegotiationAfterReinit(ext);
    }

    switch (Srb->Function) {
        case SRB_FUNCTION_EXECUTE_SCSI:
            if (unit == nullptr) {
                Srb->SrbStatus = NoUnitStatus(Srb);
                break;
            }
            unit->Srb = Srb;
            unit->StatusPointer = &Srb->ScsiStatus;
            unit->SavedDataPointer = static_cast<PUCHAR>(Srb->DataBuffer);
            unit->SavedDataRemaining = Srb->DataTransferLength;
            unit->CdbPointer = Srb->Cdb;
            unit->CdbRemaining = Srb->CdbLength;
            ext->MessageOut[0] = IdentifyByte(ext, Srb);
            ext->MessageOutLength = 1;
            ExecuteCommand(ext, unit, Srb);
            break;

        case SRB_FUNCTION_ABORT_COMMAND:
            if (unit == nullptr) {
                Srb->SrbStatus = NoUnitStatus(Srb);
                break;
            }
            unit->Srb = Srb;
            unit->StatusPointer = &Srb->ScsiStatus;
            ext->MessageOut[0] = IdentifyByte(ext, Srb);
            ext->MessageOut[1] = MSG_ABORT;
            ext->MessageOutLength = 2;
            ExecuteCommand(ext, unit, Srb);
            // The abort is reported as failed whatever the target did: the
            // request it meant is completed by the port driver's own recovery.
            Srb->SrbStatus = SRB_STATUS_ABORT_FAILED;
            break;

        case SRB_FUNCTION_RESET_BUS:
            MiniportResetBus(ext, Srb->PathId);
            Srb->SrbStatus = SRB_STATUS_SUCCESS;
            break;

        default:
            Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            break;
    }

    if (Srb->SrbStatus != SRB_STATUS_PENDING) {
        ScsiPortNotification(RequestComplete, ext, Srb);
        if (unit != nullptr && unit->Srb == Srb) {
            unit->Srb = nullptr;
        }
        ext->ActiveUnit = nullptr;
    }

    RearmChip(ext->IoBase);
    ScsiPortNotification(NextRequest, ext);
    return TRUE;
}

BOOLEAN MPAPI MiniportResetBus(PVOID DeviceExt, ULONG PathId) {
    DeviceExtension* ext = static_cast<DeviceExtension*>(DeviceExt);

    ResetScsiBus(ext);
    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            ext->SyncRegister[t][l] = 0;
            ext->SdtrSent[t][l] = 0;
        }
    }
    // Every outstanding request on the path, of every target and LUN.
    ScsiPortCompleteRequest(ext, static_cast<UCHAR>(PathId), 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    // Those requests now belong to the port driver again, and the reset
    // ended every command on the bus: no unit may keep pointing at one, or a
    // later reselection by that unit would write into a request that was
    // handed back.
    for (ULONG t = 0; t < MAX_TARGETS; t++) {
        for (ULONG l = 0; l < MAX_LUNS; l++) {
            UnitExtension* unit = static_cast<UnitExtension*>(ScsiPortGetLogicalUnit(
                ext, static_cast<UCHAR>(PathId), static_cast<UCHAR>(t), static_cast<UCHAR>(l)));
            if (unit != nullptr) {
                unit->Srb = nullptr;
            }
        }
    }
    ext->ActiveUnit = nullptr;
    ScsiPortNotification(NextRequest, ext);

    ScsiPortWritePortUchar(CHIP_PORT(ext->IoBase, SCSI_MODE), MODE_NONE);
    ScsiPortWritePortUchar(CHIP_PORT(ext->IoBase, SCSI_MODE), MODE_IDLE);
    ScsiPortWritePortUchar(CHIP_PORT(ext->IoBase, SCSI_CTRL), CTRL_IDLE);
    return TRUE;
}
