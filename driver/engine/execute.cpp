// Command execution: one request from the bus check to the end of its
// connection, the phase loop that follows a target through its phases, and
// the outcome rule that turns the unit's result into the request's.
#include "connection.h"

// ---------------------------------------------------------------- connection account

void BeginConnection(DeviceExtension* Ext) {
    Ext->ConnectionLost = 0;
    WaitStart(&Ext->ConnectionWait, CONNECTION_STALL_LIMIT_US);
}

BOOLEAN ConnectionWaitContinue(DeviceExtension* Ext) {
    if (Ext->ConnectionLost) {
        return FALSE;
    }
    if (!WaitContinue(&Ext->ConnectionWait)) {
        AbandonConnection(Ext);
        return FALSE;
    }
    return TRUE;
}

void ChargeConnectionWait(DeviceExtension* Ext, ULONG Us) {
    WaitBudget* wait = &Ext->ConnectionWait;
    if (wait->SpentUs >= wait->LimitUs) {
        return;
    }
    const ULONG room = wait->LimitUs - wait->SpentUs;
    wait->SpentUs += Us < room ? Us : room;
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

// SrbStatus from the status phase; DataTransferLength reduced to the bytes
// moved; a short transfer with a good status is an overrun in the
// platform's sense (the one status for both directions). A target that sent
// more than the buffer held is reported the same way: the buffer holds all
// it asked for, but the surplus was thrown away, which the caller should
// know (a wrong block size or allocation length).
void ApplyOutcome(UnitExtension* Unit, PSCSI_REQUEST_BLOCK Srb) {
    Srb->SrbStatus = Unit->CompletionStatus;
    // DataRemaining never exceeds what the request carries (the data phases
    // keep it so); if it did, nothing is taken as moved.
    if (Srb->DataTransferLength != Unit->DataRemaining &&
        Unit->DataRemaining < Srb->DataTransferLength) {
        Srb->DataTransferLength -= Unit->DataRemaining;
        if (Srb->SrbStatus == SRB_STATUS_SUCCESS && Srb->DataTransferLength != 0 &&
            Unit->DataRemaining != 0) {
            Srb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
        }
    }
    if (Unit->DataOverrun && Srb->SrbStatus == SRB_STATUS_SUCCESS) {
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
