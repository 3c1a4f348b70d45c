// Reading the bus status lines, and the chip's idle states.
#include "engine.h"

// Reads SCSI_BUS up to twice, back to back. A connection (BSY or SEL) in
// either read records its phase; neither in two reads means the bus is free.
UCHAR SampleBusStatus(DeviceExtension* Ext) {
    UCHAR status = 0;
    for (int read = 0; read < 2; read++) {
        status = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_BUS));
        if (status & (STAT_BSY | STAT_SEL)) {
            Ext->BusPhase = status & STAT_PHASE_MASK;
            Ext->BusFree = 0;
            return status;
        }
    }
    Ext->BusFree = 1;
    return status;
}

// Back to the disconnected state after a connection: asynchronous, no data
// lines, no control lines, idle control value.
void QuiesceChip(DeviceExtension* Ext) {
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_SYNC), 0x00);
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_IDBUS), 0x00);
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_BUS), BUS_RELEASE);
    ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_CTRL), CTRL_IDLE);
}

// Idle mode, in which the chip reports reselections.
void RearmChip(PUCHAR IoBase) {
    ScsiPortWritePortUchar(CHIP_PORT(IoBase, SCSI_MODE), MODE_IDLE);
}
