// Chip initialization, the SCSI bus reset and the settle delay after it.
//
// After RST the targets need time to finish their own reset before they
// answer a selection. Without RESET= every reset busy-waits 1.5 s. With
// RESET=n the reset returns at once and the port driver's timer counts
// n x 1000 units down, one unit per call; the first request that starts
// while units are left busy-waits 1 ms for each of them (SettleWait).
#include "../socket/socket.h"
#include "engine.h"

// RST is held for at least the SCSI-2 reset hold time of 25 us.
#define RESET_HOLD_US 25
// The settle time after a reset when no RESET= option was given.
#define RESET_SETTLE_US 1500000
// The timer is asked for its shortest delay; the port driver rounds it up
// to its own resolution.
#define RESET_TIMER_US 1
// One count-down unit is 1 ms, waited out in 10 us steps.
#define SETTLE_STEP_US 10
#define SETTLE_STEPS_PER_UNIT 100
// The scan-mode settle wait: 1 ms per count-down unit, in 1 ms stalls.
//
// ResetDelay holds the RESET= value x 1000, so this waits the RESET= value
// in seconds (255 s at most for RESET=FF, 255,000,000 us, well inside 32
// bits): the longest a request in normal mode can wait after a reset, and
// thus the longest the user said the targets may need. The scan selects
// every target right after this reset, so it must wait all of it out at
// once. (Scaling each unit by 600 ms instead would wait 10 minutes per
// RESET= step and overflow a 32-bit count of microseconds from RESET=08.)
#define SCAN_SETTLE_US_PER_UNIT 1000

namespace {

// Enables the card's I/O window in the bridge of the VID= vendor, or of the
// first vendor of the built-in list that has one. A failure is not
// reported: the chip is initialized regardless, and a card that still does
// not answer is initialized again before the next request.
void SetUpCardSocket(DeviceExtension* Ext) {
    if (Ext->SocketVendorId != 0) {
        SetUpSocket(Ext->IoBase, Ext->SocketVendorId);
        return;
    }
    for (ULONG i = 0; BridgeVendorList[i] != 0xFFFFFFFF; i++) {
        if (SetUpSocket(Ext->IoBase, BridgeVendorList[i]) == 1) {
            return;
        }
    }
}

}  // namespace

BOOLEAN MPAPI MiniportInitialize(PVOID DeviceExt) {
    DeviceExtension* ext = static_cast<DeviceExtension*>(DeviceExt);

    SetUpCardSocket(ext);

    // Registers to a known state; SCSI_MODE is written 0x00 twice, with the
    // control value and the synchronous setting in between.
    WriteChip(ext, SCSI_BUS, BUS_RELEASE);
    WriteChip(ext, SCSI_MODE, MODE_NONE);
    WriteChip(ext, SCSI_CTRL, CTRL_RESET_STATE);
    WriteChip(ext, SCSI_SYNC, 0x00);
    WriteChip(ext, SCSI_MODE, MODE_NONE);
    WriteChip(ext, SCSI_REG5, 0x00);
    WriteChip(ext, SCSI_WIDE, WIDE_END);

    ResetScsiBus(ext);

    // Idle: reselections reported, disconnected, signature for the check
    // before each request.
    WriteChip(ext, SCSI_MODE, MODE_IDLE);
    WriteChip(ext, SCSI_CTRL, CTRL_IDLE);
    WriteChip(ext, SCSI_SCRATCH, SCRATCH_SIGNATURE);

    ScsiPortNotification(ResetDetected, ext);
    return TRUE;
}

void ResetScsiBus(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_BUS, BUS_RESET_PULSE);
    ScsiPortStallExecution(RESET_HOLD_US);
    WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);
    WriteChip(Ext, SCSI_MODE, MODE_PULSE);
    WriteChip(Ext, SCSI_MODE, MODE_NONE);

    if (Ext->ScanMode) {
        // The scan selects targets right after this; no timer, no count-down.
        for (ULONG unit = 0; unit < Ext->ResetDelay; unit++) {
            ScsiPortStallExecution(SCAN_SETTLE_US_PER_UNIT);
        }
        return;
    }
    if (Ext->ResetDelayEnabled == 0) {
        ScsiPortStallExecution(RESET_SETTLE_US);
        return;
    }
    // A reset while a count-down runs starts it again from the full delay.
    Ext->ResetDelayPending = 1;
    Ext->ResetDelayRemaining = Ext->ResetDelay;
    ScsiPortNotification(RequestTimerCall, Ext, ResetDelayTimer, static_cast<ULONG>(RESET_TIMER_US));
}

VOID MPAPI ResetDelayTimer(PVOID DeviceExt) {
    DeviceExtension* ext = static_cast<DeviceExtension*>(DeviceExt);
    if (ext->ResetDelayRemaining != 0) {
        ext->ResetDelayRemaining--;
        ScsiPortNotification(RequestTimerCall, ext, ResetDelayTimer,
                             static_cast<ULONG>(RESET_TIMER_US));
        return;
    }
    // Draining: the count-down is over (or a request waited it out).
    ext->ResetDelayPending = 0;
}

void SettleWait(DeviceExtension* Ext) {
    if (Ext->ResetDelayPending != 1 || Ext->ResetDelayRemaining == 0) {
        // Idle, or draining: the next timer call ends the count-down.
        return;
    }
    for (ULONG unit = 0; unit < Ext->ResetDelayRemaining; unit++) {
        for (ULONG step = 0; step < SETTLE_STEPS_PER_UNIT; step++) {
            ScsiPortStallExecution(SETTLE_STEP_US);
        }
    }
    Ext->ResetDelayRemaining = 0;
    Ext->ResetDelayPending = 0;
}
