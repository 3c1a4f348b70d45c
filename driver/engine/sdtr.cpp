// Synchronous data transfer negotiation, per target and LUN.
#include "engine.h"

// Bytes of a received SDTR in MessageIn: 0x01, length, 0x01, period, offset.
#define SDTR_LENGTH_BYTE 1
#define SDTR_PERIOD_BYTE 3
#define SDTR_OFFSET_BYTE 4

#define SYNC_FASTEST_NS 100

// SCSI_SYNC value for a period factor and offset. The period is encoded in
// 50 ns steps above a base: 100 ns for periods below 200 ns (0xC0 range),
// 200 ns from there on (0x80 range). The offset only decides asynchronous.
// Periods below 100 ns are never agreed (the proposal is 100 ns and shorter
// answers are countered); should one come here it gets the fastest code
// rather than a wrapped one.
UCHAR SyncRegisterValue(UCHAR Period, UCHAR Offset) {
    if (Period == 0 || Offset == 0) {
        return 0;
    }
    ULONG ns = 4u * Period;
    if (ns < SYNC_FASTEST_NS) {
        ns = SYNC_FASTEST_NS;
    }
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

// The current unit runs asynchronously from now on (outside the scan,
// which programs nothing).
static void SetAsynchronous(DeviceExtension* Ext) {
    const UCHAR t = Ext->TargetId;
    const UCHAR l = Ext->Lun;
    Ext->SyncPeriodAgreed[t][l] = 0;
    Ext->SyncOffsetAgreed[t][l] = 0;
    if (Ext->ScanMode == 0) {
        Ext->SyncRegister[t][l] = 0;
        LoadSyncRegister(Ext);
    }
}

// A MESSAGE REJECT that answers our counter-proposal: the target will not
// run at our setting, and by SCSI-2 a rejected SDTR means asynchronous
// transfer, so the unit runs asynchronously as the target does.
void SdtrCounterRejected(DeviceExtension* Ext) {
    if (Ext->SdtrCountered) {
        Ext->SdtrCountered = 0;
        SetAsynchronous(Ext);
    }
}

// Judges an SDTR from the target (an answer to ours, or its own opening):
// asynchronous, acceptable (no faster and no deeper than our proposal), or
// beyond our limits, which we counter with our own proposal. During the
// start-up scan answers are only recorded: nothing is programmed and no
// reply is sent.
//
// One counter-proposal per exchange, as SCSI-2 has it: a target that
// answers our counter-proposal outside our limits again cannot run at any
// setting we can, so its answer is rejected (MESSAGE REJECT), which leaves
// both sides asynchronous. SdtrCountered marks the counter-proposal until
// an acceptable answer ends the exchange.
//
// A short SDTR (length byte 0, 1 or 2) did not carry both values: the
// period is taken only when the length covers it (2), and whatever it did
// not carry counts as 0. A missing value thus makes it an asynchronous
// answer, the one setting every target supports; bytes that this message
// did not bring (stale ones of an earlier message) are never looked at.
UCHAR HandleSdtrMessage(DeviceExtension* Ext, const UCHAR* MessageIn) {
    const UCHAR length = MessageIn[SDTR_LENGTH_BYTE];
    const UCHAR period = length >= SDTR_PERIOD_BYTE - 1 ? MessageIn[SDTR_PERIOD_BYTE] : 0;
    const UCHAR offset = length >= SDTR_OFFSET_BYTE - 1 ? MessageIn[SDTR_OFFSET_BYTE] : 0;
    const UCHAR t = Ext->TargetId;
    const UCHAR l = Ext->Lun;
    const BOOLEAN scan = Ext->ScanMode != 0;

    if (period == 0 || offset == 0) {
        Ext->SdtrCountered = 0;
        SetAsynchronous(Ext);
        return REPLY_NONE;
    }

    if (Ext->SyncPeriodRequest[t][l] <= period && Ext->SyncOffsetRequest[t][l] >= offset) {
        Ext->SdtrCountered = 0;
        Ext->SyncPeriodAgreed[t][l] = period;
        Ext->SyncOffsetAgreed[t][l] = offset;
        if (!scan) {
            Ext->SyncRegister[t][l] = SyncRegisterValue(period, offset);
            LoadSyncRegister(Ext);
        }
        return REPLY_NONE;
    }

    // Faster or deeper than we offered.
    if (scan) {
        return REPLY_NONE;
    }
    if (Ext->SdtrCountered) {
        // Outside our limits again, after our counter-proposal.
        Ext->SdtrCountered = 0;
        SetAsynchronous(Ext);
        return REPLY_REJECT;
    }
    // Counter with our proposal, and run at it already: the target must
    // accept it or reject the message.
    Ext->SdtrCountered = 1;
    Ext->SyncPeriodAgreed[t][l] = Ext->SyncPeriodRequest[t][l];
    Ext->SyncOffsetAgreed[t][l] = Ext->SyncOffsetRequest[t][l];
    Ext->SyncRegister[t][l] =
        SyncRegisterValue(Ext->SyncPeriodAgreed[t][l], Ext->SyncOffsetAgreed[t][l]);
    LoadSyncRegister(Ext);
    return REPLY_SDTR;
}
