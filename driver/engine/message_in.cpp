// MESSAGE IN: collecting one message from the target byte by byte, the
// reconnection of a unit by IDENTIFY, and the table-driven dispatch of
// every other message.
#include "connection.h"

#define MESSAGE_TABLE_END 0xFF

// Reading SCSI_DATA completes the REQ/ACK handshake of the byte on the bus.
static inline void AcknowledgeByte(DeviceExtension* Ext) {
    (void)ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_DATA));
}

// ---------------------------------------------------------------- tables

const MessageRow MessageTable[] = {
    {0x00, 0, MsgCommandComplete},
    {0x02, 0, MsgSaveDataPointers},
    {0x03, 0, MsgRestorePointers},
    {0x04, 0, MsgDisconnect},
    {0x07, 0, MsgMessageReject},
    {MESSAGE_TABLE_END, 0, nullptr},
};

const MessageRow ExtendedMessageTable[] = {
    {0x01, 0, HandleSdtrMessage},
    {MESSAGE_TABLE_END, 0, nullptr},
};

// ---------------------------------------------------------------- handlers

// Points the unit back at the saved data pointer and at the start of its
// request's command and status.
static void RestoreUnitPointers(UnitExtension* Unit) {
    Unit->DataPointer = Unit->SavedDataPointer;
    Unit->DataRemaining = Unit->SavedDataRemaining;
    if (Unit->Srb != nullptr) {
        Unit->CdbPointer = Unit->Srb->Cdb;
        Unit->CdbRemaining = Unit->Srb->CdbLength;
        Unit->StatusPointer = &Unit->Srb->ScsiStatus;
    }
}

// The target ends the connection after this message: acknowledge it and
// drive no line, so the bus can go free.
static void EndOfConnection(DeviceExtension* Ext, UCHAR State) {
    if (Ext->ActiveUnit != nullptr) {
        Ext->ActiveUnit->State = State;
    }
    Ext->BusFree = 1;
    AcknowledgeByte(Ext);
    WriteChip(Ext, SCSI_BUS, BUS_RELEASE);
}

UCHAR MsgCommandComplete(DeviceExtension* Ext, const UCHAR*) {
    EndOfConnection(Ext, UNIT_COMPLETE);
    return REPLY_NONE;
}

UCHAR MsgDisconnect(DeviceExtension* Ext, const UCHAR*) {
    EndOfConnection(Ext, UNIT_DISCONNECTED);
    return REPLY_NONE;
}

UCHAR MsgSaveDataPointers(DeviceExtension* Ext, const UCHAR*) {
    UnitExtension* unit = Ext->ActiveUnit;
    if (unit != nullptr) {
        unit->SavedDataPointer = unit->DataPointer;
        unit->SavedDataRemaining = unit->DataRemaining;
    }
    return REPLY_NONE;
}

UCHAR MsgRestorePointers(DeviceExtension* Ext, const UCHAR*) {
    if (Ext->ActiveUnit != nullptr) {
        RestoreUnitPointers(Ext->ActiveUnit);
    }
    return REPLY_NONE;
}

// The target rejected our last message: ATN released, the adapter still
// driving. Negotiation state stays as it is, unless the message rejected
// was our SDTR counter-proposal: then both sides run asynchronously.
UCHAR MsgMessageReject(DeviceExtension* Ext, const UCHAR*) {
    WriteChip(Ext, SCSI_BUS, BUS_IDLE_DRIVE);
    SdtrCounterRejected(Ext);
    return REPLY_NONE;
}

// ---------------------------------------------------------------- reconnection

// IDENTIFY after a reselection names the unit that reconnects. A unit that
// the port driver does not give, or that has no outstanding request, cannot
// be served: nothing of it is used, ActiveUnit is left empty (so the data
// and status phases have no buffer to touch), and the target is told to
// drop its I/O process: ATN is raised before the IDENTIFY is acknowledged,
// so the target goes to MESSAGE OUT, where ABORT (0x06) is the one byte
// queued. After ABORT the target releases the bus.
static void ReconnectUnit(DeviceExtension* Ext, UCHAR Identify) {
    const UCHAR lun = Identify & MSG_IDENTIFY_LUN;
    Ext->TargetId = Ext->ReselectTarget;
    Ext->Lun = lun;
    UnitExtension* unit =
        (UnitExtension*)ScsiPortGetLogicalUnit(Ext, Ext->PathId, Ext->TargetId, lun);
    if (unit == nullptr || unit->Srb == nullptr) {
        Ext->ActiveUnit = nullptr;
        WriteChip(Ext, SCSI_BUS, BUS_ATN_ONLY);
        Ext->MessageOut[0] = MSG_ABORT;
        Ext->MessageOutLength = 1;
        AcknowledgeByte(Ext);
        return;
    }
    Ext->ActiveUnit = unit;
    unit->State = UNIT_ACTIVE;
    // From here the connection serves this request, and its bound is the
    // request's own.
    ConnectionFollowsRequest(Ext, unit->Srb);
    RestoreUnitPointers(unit);
    LoadSyncRegister(Ext);
    WriteChip(Ext, SCSI_MODE, MODE_DATA_IN);
    AcknowledgeByte(Ext);
}

// ---------------------------------------------------------------- dispatch

// Looks the message up, acts on it and acknowledges its last byte. A reply
// raises ATN before that acknowledge, which is what sends the target to
// MESSAGE OUT. A message longer than MessageIn was not stored whole, so it
// is not looked up: it is rejected.
static void DispatchMessage(DeviceExtension* Ext, const UCHAR* MessageIn, UCHAR State,
                            BOOLEAN Truncated) {
    UCHAR reply = REPLY_REJECT;
    if (!Truncated) {
        const MessageRow* row = State == MSGIN_EXT_BODY ? ExtendedMessageTable : MessageTable;
        const UCHAR key = State == MSGIN_EXT_BODY ? MessageIn[2] : MessageIn[0];
        for (; row->Code != MESSAGE_TABLE_END; row++) {
            if (row->Code == key) {
                reply = row->Reject ? REPLY_REJECT : row->Handler(Ext, MessageIn);
                break;
            }
        }
    }
    if (reply != REPLY_NONE) {
        WriteChip(Ext, SCSI_BUS, BUS_ATN_ONLY);
        if (reply == REPLY_REJECT) {
            Ext->MessageOut[0] = MSG_MESSAGE_REJECT;
            Ext->MessageOutLength = 1;
        } else {
            Ext->MessageOutLength = 0;
            AppendSdtrMessage(Ext);
        }
    }
    AcknowledgeByte(Ext);
}

// Collects one message. Every byte but the last is acknowledged as soon as
// it is read; the last only after the message has been acted on.
//
// An EXTENDED MESSAGE may announce up to 256 bytes after its length byte.
// Bytes beyond MessageIn's 16 are still read and acknowledged (the target
// cannot be stopped in the middle of a message), but not stored; the
// message is then rejected.
void MessageInPhase(DeviceExtension* Ext) {
    UCHAR messageIn[MESSAGE_IN_SIZE] = {};
    ULONG position = 0;
    UCHAR count = 1;
    UCHAR state = MSGIN_FIRST;
    BOOLEAN truncated = FALSE;

    WriteChip(Ext, SCSI_MODE, MODE_NONE);
    for (;;) {
        if (ConnectionEnded(Ext)) {
            return;
        }
        if (!MiniportInterrupt(Ext)) {
            if (!ConnectionWaitContinue(Ext)) {
                return;
            }
            continue;
        }
        // A phase change drops the bytes collected: no dispatch, no reply.
        if (ConnectionEnded(Ext) || Ext->BusPhase != PHASE_MSG_IN) {
            return;
        }

        const UCHAR byte = ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_IDBUS));
        if (position < MESSAGE_IN_SIZE) {
            messageIn[position] = byte;
        } else {
            truncated = TRUE;
        }
        count--;  // 8-bit: a length byte of 0 wraps it to 256 bytes
        if (count != 0) {
            position++;
            AcknowledgeByte(Ext);
            continue;
        }

        if (state == MSGIN_EXT_LENGTH) {
            count = byte;
            state = MSGIN_EXT_BODY;
        } else if (state == MSGIN_FIRST && byte == MSG_EXTENDED) {
            count = 1;
            state = MSGIN_EXT_LENGTH;
        } else if (state == MSGIN_FIRST && (byte & MSG_TWO_BYTE_BIT) != 0) {
            // Tested before IDENTIFY: 0xA0-0xBF and 0xE0-0xFF begin a
            // two-byte message.
            count = 1;
            state = MSGIN_TWO_BYTE;
        } else if (state == MSGIN_FIRST && (byte & MSG_IDENTIFY_BIT) != 0) {
            ReconnectUnit(Ext, byte);
            return;
        } else {
            DispatchMessage(Ext, messageIn, state, truncated);
            return;
        }
        position++;
        AcknowledgeByte(Ext);
    }
}
