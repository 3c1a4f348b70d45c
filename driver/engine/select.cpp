// Arbitration and selection of a target, and the answer to a target that
// reselects us.
#include "engine.h"
#include "wait.h"

// Arbitration: the chip arbitrates on its own once started; we give it the
// SCSI-2 arbitration delay (2.4 us) with margin before we look, then poll
// its outcome bit back to back.
#define ARBITRATION_DELAY_US 6
#define ARBITRATION_POLLS 80
// Selection: bus clear + bus settle after winning (1.2 us) before the ID
// bits go out; two deskew delays after them before BSY is released; a bus
// settle before the target's BSY is looked for.
#define SELECT_ID_DELAY_US 3
#define SELECT_ATN_DELAY_US 2
#define SELECT_RELEASE_DELAY_US 5
// SCSI-2 selection time-out: 250 ms, as 25,000 polls 10 us apart; then the
// data bus is released while SEL stays for the selection abort time
// (200 us; 22 polls 10 us apart).
#define SELECT_POLL_STALL_US 10
#define SELECT_TIMEOUT_POLLS 25000
#define SELECT_ABORT_POLLS 22
// Two deskew delays after the target's BSY before SEL is released.
#define SELECT_ANSWER_DELAY_US 1

// A reselecting target releases BSY two deskew delays plus a bus settle
// delay (about 0.5 us) after it has put SEL, I/O and the ID bits on the
// bus, which is what the chip reports as a reselection. We allow 1 ms, a
// margin of some 2000 times, and give up on a BSY held longer: that is a
// connection of somebody else, not a reselection, and waiting on it would
// hold the processor for as long as that connection lasts.
#define RESELECT_BSY_RELEASE_US 1000
// Once we answer with BSY the target releases SEL. The count bounds a
// target that never does.
#define RESELECT_SEL_POLLS 1000000

namespace {

inline UCHAR OwnIdBit(DeviceExtension* Ext) {
    return static_cast<UCHAR>(1u << (Ext->InitiatorId & 7));
}

// Polls SCSI_BUS up to Polls times for the target's BSY, stalling after
// every read without it. TRUE when BSY was seen.
BOOLEAN PollTargetBsy(DeviceExtension* Ext, ULONG Polls) {
    for (ULONG poll = 0; poll < Polls; poll++) {
        if (ReadChip(Ext, SCSI_BUS) & STAT_BSY) {
            return TRUE;
        }
        ScsiPortStallExecution(SELECT_POLL_STALL_US);
    }
    return FALSE;
}

}  // namespace

BOOLEAN ArbitrateAndSelect(DeviceExtension* Ext) {
    PSCSI_REQUEST_BLOCK srb = Ext->ActiveUnit->Srb;
    const UCHAR ownId = OwnIdBit(Ext);
    const UCHAR targetId = static_cast<UCHAR>(1u << (srb->TargetId & 7));

    WriteChip(Ext, SCSI_MODE, MODE_NONE);
    WriteChip(Ext, SCSI_CTRL, CTRL_RESET_STATE);
    WriteChip(Ext, SCSI_SYNC, 0x00);
    WriteChip(Ext, SCSI_IDBUS, 0x00);
    WriteChip(Ext, SCSI_BUS, BUS_RELEASE);

    // Arbitrate with our ID bit.
    WriteChip(Ext, SCSI_IDBUS, ownId);
    WriteChip(Ext, SCSI_MODE, MODE_ARBITRATE);
    ScsiPortStallExecution(ARBITRATION_DELAY_US);

    BOOLEAN won = FALSE;
    for (ULONG poll = 0; poll < ARBITRATION_POLLS && !won; poll++) {
        won = (ReadChip(Ext, SCSI_CTRL) & CTRL_ARB_WON) != 0;
    }
    if (!won) {
        won = (ReadChip(Ext, SCSI_CTRL) & CTRL_ARB_WON) != 0;  // one last look
    }
    if (!won) {
        // A higher ID won. No control line was asserted; withdraw our ID bit.
        WriteChip(Ext, SCSI_MODE, MODE_PULSE);
        WriteChip(Ext, SCSI_MODE, MODE_NONE);
        WriteChip(Ext, SCSI_IDBUS, 0x00);
        srb->SrbStatus = SRB_STATUS_BUSY;
        return FALSE;
    }

    // Won: BSY and SEL, then both ID bits with ATN, then release BSY so the
    // target can answer.
    WriteChip(Ext, SCSI_BUS, BUS_ARB_WON);
    WriteChip(Ext, SCSI_MODE, MODE_INITIATOR);
    ScsiPortStallExecution(SELECT_ID_DELAY_US);
    WriteChip(Ext, SCSI_IDBUS, static_cast<UCHAR>(ownId | targetId));
    WriteChip(Ext, SCSI_BUS, BUS_SELECT_ATN);
    ScsiPortStallExecution(SELECT_ATN_DELAY_US);
    WriteChip(Ext, SCSI_BUS, BUS_SELECT_RELEASE_BSY);
    ScsiPortStallExecution(SELECT_RELEASE_DELAY_US);

    BOOLEAN answered = PollTargetBsy(Ext, SELECT_TIMEOUT_POLLS);
    if (!answered) {
        // Selection time-out: release the data bus but hold SEL for the
        // selection abort time, in case the target answers late.
        WriteChip(Ext, SCSI_IDBUS, 0x00);
        answered = PollTargetBsy(Ext, SELECT_ABORT_POLLS);
    }
    if (!answered) {
        WriteChip(Ext, SCSI_BUS, BUS_RELEASE);
        WriteChip(Ext, SCSI_MODE, MODE_PULSE);
        WriteChip(Ext, SCSI_MODE, MODE_NONE);
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return FALSE;
    }

    // The target holds BSY. Release SEL; ATN stays for the IDENTIFY message.
    ScsiPortStallExecution(SELECT_ANSWER_DELAY_US);
    WriteChip(Ext, SCSI_BUS, BUS_ATN_ONLY);
    WriteChip(Ext, SCSI_CTRL, CTRL_CONNECTED);
    WriteChip(Ext, SCSI_MODE, MODE_PULSE);
    WriteChip(Ext, SCSI_MODE, MODE_NONE);
    return TRUE;
}

BOOLEAN HandleReselection(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);

    // The reselecting target lets go of BSY once SEL and the ID bits are up.
    WaitBudget wait;
    WaitStart(&wait, RESELECT_BSY_RELEASE_US);
    UCHAR status = ReadChip(Ext, SCSI_BUS);
    while (status & STAT_BSY) {
        if (!WaitContinue(&wait)) {
            return FALSE;  // BSY held: not a reselection we can answer
        }
        status = ReadChip(Ext, SCSI_BUS);
    }
    if ((status & STAT_IO) == 0) {
        return FALSE;  // a selection, not a reselection
    }

    const UCHAR idByte = ReadChip(Ext, SCSI_IDBUS);
    const UCHAR ownId = OwnIdBit(Ext);
    if ((idByte & ownId) == 0) {
        return FALSE;  // for another initiator
    }

    // Answer with BSY; the target then releases SEL.
    WriteChip(Ext, SCSI_BUS, BUS_ANSWER_RESEL);
    BOOLEAN released = FALSE;
    for (ULONG poll = 0; poll < RESELECT_SEL_POLLS; poll++) {
        if ((ReadChip(Ext, SCSI_BUS) & STAT_SEL) == 0) {
            released = TRUE;
            break;
        }
    }
    if (!released) {
        // Give up, and let go of our BSY: held on, it would keep the bus
        // busy for every later request until a bus reset.
        WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);
        Ext->BusPhase = PHASE_RESELECT_TIMEOUT;
        Ext->BusFree = 1;
        return FALSE;
    }

    // SEL released: the target holds BSY now; we drop ours.
    WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);
    Ext->BusFree = 0;
    WriteChip(Ext, SCSI_MODE, MODE_PULSE);
    WriteChip(Ext, SCSI_MODE, MODE_INITIATOR);
    WriteChip(Ext, SCSI_CTRL, CTRL_CONNECTED);

    // The reselecting target is the highest ID bit besides ours.
    const UCHAR others = static_cast<UCHAR>(idByte & ~ownId);
    UCHAR target = 0;
    for (UCHAR id = 7; id > 0; id--) {
        if (others & (1u << id)) {
            target = id;
            break;
        }
    }
    Ext->ReselectTarget = target;
    return TRUE;
}
