// Command execution: one request from the bus check to the end of its
// connection, the phase loop that follows a target through its phases, and
// the outcome rule that turns the unit's result into the request's.
#include "connection.h"

// ---------------------------------------------------------------- connection account

// The bound of a connection serving Srb (see connection.h).
static ULONG ConnectionLimitUs(const SCSI_REQUEST_BLOCK* Srb) {
    if (Srb == nullptr || Srb->TimeOutValue == 0) {
        return CONNECTION_SHORT_LIMIT_US;
    }
    if (Srb->TimeOutValue >= CONNECTION_LONGEST_LIMIT_US / 1000000u) {
        return CONNECTION_LONGEST_LIMIT_US;
    }
    return Srb->TimeOutValue * 1000000u;
}

void BeginConnection(DeviceExtension* Ext) {
    ConnectionAccount* account = &Ext->Connection;
    Ext->ConnectionLost = 0;
    Ext->SdtrCountered = 0;
    account->SpentUs = 0;
    account->Eighths = 0;
    account->IdlePolls = 0;
    account->CdbLow = 0xFFFFFFFFu;
    account->DataLow = 0xFFFFFFFFu;
    const UnitExtension* unit = Ext->ActiveUnit;
    account->LimitUs = ConnectionLimitUs(unit != nullptr ? unit->Srb : nullptr);
}

void ConnectionFollowsRequest(DeviceExtension* Ext, const SCSI_REQUEST_BLOCK* Srb) {
    Ext->Connection.LimitUs = ConnectionLimitUs(Srb);
}

void ChargeConnectionWait(DeviceExtension* Ext, ULONG Us) {
    ConnectionAccount* account = &Ext->Connection;
    const ULONG room = 0xFFFFFFFFu - account->SpentUs;
    account->SpentUs += Us < room ? Us : room;
}

// Adds eighths of a microsecond; whole microseconds go to SpentUs.
static void ChargeEighths(DeviceExtension* Ext, ULONG Eighths) {
    ConnectionAccount* account = &Ext->Connection;
    const ULONG sum = account->Eighths + (Eighths & 0x0FFFFFFFu);
    account->Eighths = sum & 7u;
    ChargeConnectionWait(Ext, sum >> 3);
}

void ChargeConnectionBytes(DeviceExtension* Ext, ULONG Bytes) {
    ChargeEighths(Ext, Bytes * CONNECTION_BYTE_EIGHTHS);
}

// Charges one round; gives the connection up when the bound is reached.
static BOOLEAN ChargeRound(DeviceExtension* Ext) {
    if (Ext->ConnectionLost) {
        return FALSE;
    }
    ChargeEighths(Ext, CONNECTION_ROUND_EIGHTHS);
    if (Ext->Connection.SpentUs >= Ext->Connection.LimitUs) {
        AbandonConnection(Ext);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN ConnectionWaitContinue(DeviceExtension* Ext) {
    if (!ChargeRound(Ext)) {
        return FALSE;
    }
    ConnectionAccount* account = &Ext->Connection;
    if (account->IdlePolls < WAIT_SPIN_POLLS) {
        account->IdlePolls++;
    } else {
        ScsiPortStallExecution(WAIT_STALL_US);
        ChargeConnectionWait(Ext, WAIT_STALL_US);
    }
    return TRUE;
}

// New progress when Left goes below the lowest seen in this connection.
static BOOLEAN NoteProgress(DeviceExtension* Ext, ULONG* Low, ULONG Left) {
    if (Left >= *Low) {
        return ConnectionWaitContinue(Ext);
    }
    *Low = Left;
    Ext->Connection.IdlePolls = 0;
    return ChargeRound(Ext);
}

BOOLEAN NoteCommandProgress(DeviceExtension* Ext, ULONG CdbLeft) {
    return NoteProgress(Ext, &Ext->Connection.CdbLow, CdbLeft);
}

BOOLEAN NoteDataProgress(DeviceExtension* Ext, ULONG DataLeft) {
    return NoteProgress(Ext, &Ext->Connection.DataLow, DataLeft);
}

void AbandonConnection(DeviceExtension* Ext) {
    Ext->BusFree = 1;
    Ext->ConnectionLost = 1;
}

UCHAR SampleConnectionBus(DeviceExtension* Ext) {
    const UCHAR status = SampleBusStatus(Ext);
    if (status == BUS_STATUS_NO_CARD) {
        // Every line at once, the undefined bits included: the card is gone.
        Ext->BusPhase = 0;
        AbandonConnection(Ext);
    }
    return status;
}

// ---------------------------------------------------------------- outcome rule

// SrbStatus from the status phase; DataTransferLength set to the bytes
// moved; a short transfer with a good status is an overrun in the
// platform's sense (the one status for both directions). A target that sent
// more than the buffer held is reported the same way: the buffer holds all
// it asked for, but the surplus was thrown away, which the caller should
// know (a wrong block size or allocation length).
//
// Two results are mended here. A command that carries data and moved none,
// with a good status, is a short transfer like any other: length 0 and
// SRB_STATUS_DATA_OVERRUN, never its full length, which would have the
// caller take whatever the buffer held as data. (With a failure status
// the request keeps the length it asked for when nothing moved: the
// status already says that the command did not do its work.) And
// COMMAND COMPLETE without a
// STATUS phase leaves no status to report: the request is handed back with
// SRB_STATUS_PHASE_SEQUENCE_FAILURE, never as still pending.
void ApplyOutcome(UnitExtension* Unit, PSCSI_REQUEST_BLOCK Srb) {
    Srb->SrbStatus = Unit->CompletionStatus != SRB_STATUS_PENDING ? Unit->CompletionStatus
                                                                  : SRB_STATUS_PHASE_SEQUENCE_FAILURE;
    // DataRemaining never exceeds what the request carries (the data phases
    // keep it so); if it did, nothing is taken as moved.
    const ULONG left =
        Unit->DataRemaining < Srb->DataTransferLength ? Unit->DataRemaining : Srb->DataTransferLength;
    if (left == Srb->DataTransferLength && Srb->SrbStatus != SRB_STATUS_SUCCESS) {
        return;
    }
    Srb->DataTransferLength -= left;
    if (Srb->SrbStatus == SRB_STATUS_SUCCESS && (left != 0 || Unit->DataOverrun)) {
        Srb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
    }
}

// ---------------------------------------------------------------- execution

void ExecuteCommand(DeviceExtension* Ext, UnitExtension* Unit, PSCSI_REQUEST_BLOCK Srb) {
    Ext->ActiveUnit = Unit;
    Unit->DataOverrun = 0;

    if (Ext->SkipTarget[Ext->TargetId]) {
        Srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return;
    }

    SettleWait(Ext);

    SampleBusStatus(Ext);
    if (Ext->BusFree == 0) {
        Srb->SrbStatus = SRB_STATUS_BUSY;
        return;
    }

    Unit->State = UNIT_ACTIVE;
    Ext->BusPhase = 0;
    if (!ArbitrateAndSelect(Ext)) {
        QuiesceChip(Ext);
        return;
    }
    Ext->BusFree = 0;

    // Offer synchronous transfer behind the IDENTIFY (and ABORT) bytes, in
    // the same MESSAGE OUT phase.
    if (Ext->AsyncOnly[Ext->TargetId] == 0 &&
        (Srb->SrbFlags & SRB_FLAGS_DISABLE_SYNCH_TRANSFER) == 0 &&
        Ext->SdtrSent[Ext->TargetId][Ext->Lun] == 0) {
        AppendSdtrMessage(Ext);
        Ext->SdtrSent[Ext->TargetId][Ext->Lun] = 1;
    }
    LoadSyncRegister(Ext);

    Unit->DataPointer = Unit->SavedDataPointer;
    Unit->DataRemaining = Unit->SavedDataRemaining;

    RunPhaseLoop(Ext);

    // Only this request's own unit completes it: a target that sent an
    // IDENTIFY naming another unit in the middle of the connection has
    // moved ActiveUnit away, and that unit's result is not this request's.
    if (Ext->ActiveUnit == Unit && Unit->State == UNIT_COMPLETE) {
        ApplyOutcome(Unit, Srb);
    }
}

// ---------------------------------------------------------------- phase loop

static void DispatchPhase(DeviceExtension* Ext) {
    switch (Ext->BusPhase) {
    case PHASE_DATA_OUT:
        DataOutPhase(Ext);
        break;
    case PHASE_DATA_IN:
        DataInPhase(Ext);
        break;
    case PHASE_COMMAND:
        CommandPhase(Ext);
        break;
    case PHASE_MSG_OUT:
        MessageOutPhase(Ext);
        break;
    case PHASE_STATUS:
        StatusPhase(Ext);
        break;
    case PHASE_MSG_IN:
        MessageInPhase(Ext);
        break;
    default:
        // 0, the reserved codes and the time-out marker: nothing to serve.
        break;
    }
}

// A reselection inside the loop whose SEL was never released. With a
// request on the active unit the entry names it. Without one (the loop was
// started for a reselection and no IDENTIFY has named a unit yet, or the
// unit has completed) the entry is still written, without a request, for
// the adapter's own address: the failure is the adapter's, and an
// administrator should see it.
void LogReselectionTimeout(DeviceExtension* Ext) {
    const UnitExtension* unit = Ext->ActiveUnit;
    const ULONG unique = (ULONG)(ULONG_PTR)Ext;
    if (unit != nullptr && unit->Srb != nullptr) {
        const PSCSI_REQUEST_BLOCK srb = unit->Srb;
        ScsiPortLogError(Ext, srb, srb->PathId, srb->TargetId, srb->Lun, SP_REQUEST_TIMEOUT,
                         unique);
    } else {
        ScsiPortLogError(Ext, nullptr, Ext->PathId, Ext->InitiatorId, 0, SP_REQUEST_TIMEOUT, unique);
    }
}

// Reads SCSI_BUS until BSY drops, within BSY_RELEASE_LIMIT_US.
static void WaitBsyRelease(DeviceExtension* Ext) {
    WaitBudget wait;
    WaitStart(&wait, BSY_RELEASE_LIMIT_US);
    for (;;) {
        const UCHAR status = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_BUS));
        if ((status & STAT_BSY) == 0 || status == BUS_STATUS_NO_CARD) {
            return;
        }
        if (!WaitContinue(&wait)) {
            return;
        }
    }
}

void RunPhaseLoop(DeviceExtension* Ext) {
    Ext->InPhaseLoop = 1;
    Ext->BusPhase = 0;
    BeginConnection(Ext);

    while (!ConnectionEnded(Ext)) {
        if (MiniportInterrupt(Ext)) {
            if (!ConnectionEnded(Ext)) {
                DispatchPhase(Ext);
            }
        } else if (Ext->ConnectionLost) {
            break;  // the poll found the card gone
        } else {
            const USHORT count =
                ScsiPortReadPortUshort((PUSHORT)CHIP_PORT(Ext->IoBase, SCSI_FIFO_COUNT));
            if (count != FIFO_EMPTY_ZERO && count != FIFO_EMPTY_ONES) {
                // Data arrived without an event.
                Ext->BusPhase = PHASE_DATA_IN;
                DataInPhase(Ext);
                Ext->BusPhase = 0;
            } else if (Ext->BusFree == 1) {
                break;
            } else {
                const UCHAR status = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_BUS));
                if (status == BUS_STATUS_NO_CARD) {
                    AbandonConnection(Ext);
                    break;
                }
                if ((status & 0x1F) == STAT_DATA_OUT_REQ) {
                    // The target asks for data out without an event: the
                    // values DataOutPhase starts with.
                    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_CTRL), CTRL_DATA);
                    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_MODE), MODE_DATA_OUT);
                }
            }
        }
        // Every round is charged; a round that made progress has just
        // restarted the account, so this costs it nothing that matters.
        if (!ConnectionEnded(Ext)) {
            ConnectionWaitContinue(Ext);
        }
    }

    Ext->InPhaseLoop = 0;
    Ext->BusFree = 1;
    if (Ext->BusPhase == PHASE_RESELECT_TIMEOUT) {
        LogReselectionTimeout(Ext);
    }
    Ext->BusPhase = 0;
    // A connection given up has a stuck target or no card: waiting for BSY
    // would only hold the processor longer.
    if (!Ext->ConnectionLost) {
        WaitBsyRelease(Ext);
    }
    QuiesceChip(Ext);
}
