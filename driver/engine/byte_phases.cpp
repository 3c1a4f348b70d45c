// The phases that move single bytes through SCSI_DATA, one REQ/ACK
// handshake each: COMMAND, MESSAGE OUT and STATUS.
#include "connection.h"

// Samples the bus until its phase code is no longer Phase. FALSE when the
// connection was given up meanwhile (bound run out, card gone).
static BOOLEAN WaitPhaseChange(DeviceExtension* Ext, UCHAR Phase) {
    for (;;) {
        const UCHAR status = SampleConnectionBus(Ext);
        if (Ext->ConnectionLost) {
            return FALSE;
        }
        if ((status & STAT_PHASE_MASK) != Phase) {
            return TRUE;
        }
        if (!ConnectionWaitContinue(Ext)) {
            return FALSE;
        }
    }
}

void CommandPhase(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_MODE, MODE_INITIATOR);
    const UCHAR status = SampleConnectionBus(Ext);
    if (Ext->ConnectionLost || (status & STAT_PHASE_MASK) != PHASE_COMMAND ||
        (status & STAT_REQ) == 0) {
        return;
    }

    // Without a unit (a reconnection not yet identified) there is no CDB
    // to send; the target is left to change phase.
    UnitExtension* unit = Ext->ActiveUnit;
    while (unit != nullptr && unit->CdbRemaining != 0 && !ConnectionEnded(Ext)) {
        if (Ext->CommandByteDelay != 0) {
            // Targets that need time between CDB bytes; the stall comes
            // before every poll, also those that find no event, and counts
            // against the connection's bound at its length.
            const ULONG us = Ext->CommandByteDelay * 10;
            ScsiPortStallExecution(us);
            ChargeConnectionWait(Ext, us);
        }
        if (!MiniportInterrupt(Ext)) {
            if (!ConnectionWaitContinue(Ext)) {
                break;
            }
            continue;
        }
        if (ConnectionEnded(Ext)) {
            break;
        }
        if (Ext->BusPhase == PHASE_COMMAND) {
            WriteChip(Ext, SCSI_DATA, *unit->CdbPointer);
            unit->CdbPointer++;
            unit->CdbRemaining--;
            if (!NoteCommandProgress(Ext, unit->CdbRemaining)) {
                break;
            }
            continue;
        }
        if (Ext->BusPhase != 0) {
            break;
        }
        if (!ConnectionWaitContinue(Ext)) {
            break;
        }
    }

    if (Ext->ConnectionLost || !WaitPhaseChange(Ext, PHASE_COMMAND)) {
        return;
    }
    WriteChip(Ext, SCSI_MODE, MODE_DATA_IN);
}

void MessageOutPhase(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_MODE, MODE_INITIATOR);

    // A target asking for a message when none is queued gets NO OPERATION,
    // as SCSI-2 asks of an initiator that has no message to send. It goes
    // out like any last byte, with ATN released before it.
    if (Ext->MessageOutLength == 0) {
        Ext->MessageOut[0] = MSG_NO_OPERATION;
        Ext->MessageOutLength = 1;
    }
    if (Ext->MessageOutLength > sizeof(Ext->MessageOut)) {
        Ext->MessageOutLength = sizeof(Ext->MessageOut);
    }

    // Sending always starts at the first byte of the buffer. The loop also
    // ends when the bus goes free: a target that drops the connection in
    // the middle of a message leaves nothing to wait for.
    ULONG next = 0;
    while (Ext->MessageOutLength != 0 && !ConnectionEnded(Ext)) {
        if (!MiniportInterrupt(Ext)) {
            if (!ConnectionWaitContinue(Ext)) {
                break;
            }
            continue;
        }
        if (ConnectionEnded(Ext)) {
            break;
        }
        if (Ext->BusPhase == PHASE_MSG_OUT) {
            if (Ext->MessageOutLength == 1) {
                // ATN is released before the last message byte, so the
                // target leaves MESSAGE OUT after it.
                WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);
            }
            WriteChip(Ext, SCSI_DATA, Ext->MessageOut[next]);
            next++;
            Ext->MessageOutLength--;
            continue;
        }
        if (Ext->BusPhase != 0) {
            break;
        }
        if (!ConnectionWaitContinue(Ext)) {
            break;
        }
    }

    if (Ext->ConnectionLost) {
        return;
    }
    // ATN released whether or not every byte went out.
    WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);
    WaitPhaseChange(Ext, PHASE_MSG_OUT);
}

// SRB status of a SCSI-2 status byte. The whole byte is compared.
static UCHAR MapScsiStatus(UCHAR Status) {
    switch (Status) {
    case 0x00:  // GOOD
    case 0x04:  // CONDITION MET
    case 0x10:  // INTERMEDIATE
    case 0x14:  // INTERMEDIATE-CONDITION MET
        return SRB_STATUS_SUCCESS;
    case 0x02:  // CHECK CONDITION
    case 0x22:  // COMMAND TERMINATED
        return SRB_STATUS_ERROR;
    default:    // BUSY, RESERVATION CONFLICT, QUEUE FULL and the rest
        return SRB_STATUS_BUSY;
    }
}

void StatusPhase(DeviceExtension* Ext) {
    DrainFifoResidue(Ext);
    if (Ext->ConnectionLost) {
        return;
    }
    WriteChip(Ext, SCSI_MODE, MODE_NONE);
    const UCHAR status = SampleConnectionBus(Ext);
    if (Ext->ConnectionLost || (status & STAT_PHASE_MASK) != PHASE_STATUS ||
        (status & STAT_REQ) == 0) {
        return;
    }

    const UCHAR scsiStatus = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_DATA));
    // Without an identified unit the byte is taken (so the target goes on
    // to its message) and dropped.
    UnitExtension* unit = Ext->ActiveUnit;
    if (unit != nullptr) {
        if (unit->StatusPointer != nullptr) {
            *unit->StatusPointer = scsiStatus;
        }
        unit->CompletionStatus = MapScsiStatus(scsiStatus);
        if (scsiStatus == 0x02 || scsiStatus == 0x22) {
            // The target may have lost its synchronous agreement with the
            // condition; the next command offers it again.
            Ext->SdtrSent[Ext->TargetId][Ext->Lun] = 0;
        }
    }
    WriteChip(Ext, SCSI_BUS, BUS_RELEASE);
}
