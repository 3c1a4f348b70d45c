// The interrupt entry, which is also the bus engine's event poll: it takes
// at most one chip event per call. The main work as an interrupt is a
// reselection: the whole reconnection, data and completion included, is
// served inside this one call.
#include "../engine/connection.h"

// A target reselects: answer it, run its connection to the end unless a
// phase loop already runs, complete the request if the target finished it,
// and ask for the next request whatever happened.
static BOOLEAN ServeReselection(DeviceExtension* Ext) {
    if (!HandleReselection(Ext)) {
        RearmChip(Ext->IoBase);
        ScsiPortNotification(NextRequest, Ext);
        return FALSE;
    }
    if (Ext->InPhaseLoop) {
        // An event poll inside a running loop: that loop goes on with the
        // reselecting target.
        RearmChip(Ext->IoBase);
        ScsiPortNotification(NextRequest, Ext);
        return TRUE;
    }

    // No unit until the target's IDENTIFY names one: the unit of an earlier
    // connection is not this one's, its buffer takes no data of this
    // connection, and the connection keeps the short bound of one that
    // serves no request (engine/connection.h).
    Ext->ActiveUnit = nullptr;
    RunPhaseLoop(Ext);

    // The target's IDENTIFY made its unit the ActiveUnit. A unit left
    // disconnected again, or still active after a connection that was given
    // up, keeps its request outstanding.
    UnitExtension* unit = Ext->ActiveUnit;
    if (unit != nullptr && unit->Srb != nullptr && unit->State == UNIT_COMPLETE) {
        const PSCSI_REQUEST_BLOCK srb = unit->Srb;
        ApplyOutcome(unit, srb);
        ScsiPortNotification(RequestComplete, Ext, srb);
        unit->Srb = nullptr;
        Ext->ActiveUnit = nullptr;
    }
    RearmChip(Ext->IoBase);
    ScsiPortNotification(NextRequest, Ext);
    return TRUE;
}

BOOLEAN MPAPI MiniportInterrupt(PVOID DeviceExt) {
    DeviceExtension* Ext = (DeviceExtension*)DeviceExt;

    const UCHAR ctrl = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_CTRL));
    if ((ctrl & CTRL_IRQ) == 0) {
        SampleConnectionBus(Ext);
        return FALSE;
    }
    UCHAR event = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_MODE));
    if ((event & EVENT_MASK) == 0) {
        SampleConnectionBus(Ext);
        return FALSE;
    }
    if (event == EVENT_NO_CARD) {
        // The card is gone: the interrupt is claimed and nothing is written.
        // No connection survives it, so one in progress ends here, at once,
        // instead of its poll loops being answered TRUE without news.
        AbandonConnection(Ext);
        return TRUE;
    }

    event &= EVENT_MASK;
    if (event & EVENT_RESELECT) {
        return ServeReselection(Ext);
    }
    if (event & EVENT_PHASE) {
        SampleConnectionBus(Ext);
        return TRUE;
    }
    if (event & EVENT_CONNECT) {
        SampleConnectionBus(Ext);
        ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_CTRL), CTRL_CONNECTED);
        return TRUE;
    }
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_MODE), MODE_ACK_EVENT40);
    return TRUE;
}
