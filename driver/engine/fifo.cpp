// Data phases through the chip's FIFO: the chip handshakes the data bytes
// with the target by itself; the driver moves them between the request's
// buffer and SCSI_FIFO with 32-, 16- and 8-bit string I/O, steered by the
// FIFO byte count.
#include "connection.h"

static inline USHORT ReadFifoCount(DeviceExtension* Ext) {
    return ScsiPortReadPortUshort((PUSHORT)CHIP_PORT(Ext->IoBase, SCSI_FIFO_COUNT));
}

static inline BOOLEAN FifoEmpty(USHORT Count) {
    return Count == FIFO_EMPTY_ZERO || Count == FIFO_EMPTY_ONES;
}

// Asks for 32-bit access to the FIFO port. Every call is followed by
// CloseWideGate, whether or not access was granted.
static inline BOOLEAN OpenWideGate(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_WIDE, WIDE_REQUEST);
    return (ScsiPortReadPortUchar(CHIP_PORT(Ext->IoBase, SCSI_WIDE)) & WIDE_GRANTED) != 0;
}

static inline void CloseWideGate(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_WIDE, WIDE_END);
}

// The direction a request lets its buffer be used in. A target may go to a
// data phase the request does not ask for: DATA IN for a WRITE would be
// stored over the caller's data, and DATA OUT for a READ would send the
// caller's buffer (whatever it holds) to the target and count it as moved.
// Such a phase finds no buffer: DATA IN is read out and thrown away (the
// unit is marked DataOverrun), DATA OUT finds nothing to write. A request
// that names both directions, or neither, leaves the direction to the
// target, as does a connection without a request.
static inline BOOLEAN TakesDataIn(const UnitExtension* Unit) {
    return Unit->Srb == nullptr ||
           (Unit->Srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION) != SRB_FLAGS_DATA_OUT;
}

static inline BOOLEAN GivesDataOut(const UnitExtension* Unit) {
    return Unit->Srb == nullptr ||
           (Unit->Srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION) != SRB_FLAGS_DATA_IN;
}

// Reads Count bytes out of the FIFO and throws them away, in pieces of at
// most DISCARD_PIECE bytes through a bucket on the stack: 16-bit reads when
// Allow16, else single bytes.
static void DiscardFifoBytes(DeviceExtension* Ext, ULONG Count, BOOLEAN Allow16) {
    USHORT bucket[DISCARD_PIECE / 2];
    ChargeConnectionBytes(Ext, Count);
    while (Allow16 && Count >= 2) {
        const ULONG piece = (Count < DISCARD_PIECE ? Count : DISCARD_PIECE) & ~1u;
        ScsiPortReadPortBufferUshort((PUSHORT)CHIP_PORT(Ext->IoBase, SCSI_FIFO), bucket, piece / 2);
        Count -= piece;
    }
    while (Count != 0) {
        const ULONG piece = Count < DISCARD_PIECE ? Count : DISCARD_PIECE;
        ScsiPortReadPortBufferUchar(CHIP_PORT(Ext->IoBase, SCSI_FIFO), (PUCHAR)bucket, piece);
        Count -= piece;
    }
}

// ---------------------------------------------------------------- DATA IN

// One pass reads one block of one width into the buffer: 32-bit units
// through the gate (nothing if refused), else 16-bit units, else one byte.
// Returns the bytes read.
static ULONG ReadDataInPass(DeviceExtension* Ext, PUCHAR Buffer, ULONG n) {
    if (n >= 4 && Ext->TransferWidth == 4) {
        ULONG moved = 0;
        if (OpenWideGate(Ext)) {
            ScsiPortReadPortBufferUlong((PULONG)CHIP_PORT(Ext->IoBase, SCSI_FIFO), (PULONG)Buffer,
                                        n / 4);
            moved = 4 * (n / 4);
        }
        CloseWideGate(Ext);
        return moved;
    }
    if (n >= 2) {
        ScsiPortReadPortBufferUshort((PUSHORT)CHIP_PORT(Ext->IoBase, SCSI_FIFO), (PUSHORT)Buffer,
                                     n / 2);
        return 2 * (n / 2);
    }
    ScsiPortReadPortBufferUchar(CHIP_PORT(Ext->IoBase, SCSI_FIFO), Buffer, 1);
    return 1;
}

// Empties the FIFO into the buffer while the target sends. The FIFO is read
// for as long as it holds bytes; the event poll is made only when it is
// empty, so the phase ends only once the FIFO has been emptied.
//
// Data beyond the buffer: once the buffer is full (or when there is no
// identified unit, or its request is a DATA OUT one), the phase is still served to its end, but what the
// FIFO holds is read out in pieces of at most DISCARD_PIECE bytes into a
// bucket and thrown away. It is never stored in the buffer and never
// counted against DataRemaining, which therefore never passes below zero.
// The target can then go on to STATUS, and the phase loop does not find a
// full FIFO again and again. Each piece is charged to the connection's
// bound (surplus is no progress), so a target that sends without end is
// given up. The unit is marked DataOverrun, which the outcome rule reports.
void DataInPhase(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_MODE, MODE_DATA_IN);
    WriteChip(Ext, SCSI_CTRL, CTRL_DATA);

    UnitExtension* unit = Ext->ActiveUnit;
    PUCHAR pointer = unit != nullptr ? unit->DataPointer : nullptr;
    ULONG remaining = unit != nullptr && TakesDataIn(unit) ? unit->DataRemaining : 0;
    ULONG moved = 0;
    BOOLEAN surplus = FALSE;

    while (!ConnectionEnded(Ext)) {
        const USHORT count = ReadFifoCount(Ext);
        if (FifoEmpty(count)) {
            if (!MiniportInterrupt(Ext)) {
                if (!ConnectionWaitContinue(Ext)) {
                    break;
                }
                continue;
            }
            if (ConnectionEnded(Ext) || Ext->BusPhase != PHASE_DATA_IN) {
                break;
            }
            WriteChip(Ext, SCSI_CTRL, CTRL_DATA);
            if (!ConnectionWaitContinue(Ext)) {
                break;
            }
            continue;
        }

        if (remaining == 0) {
            DiscardFifoBytes(Ext, count < DISCARD_PIECE ? count : DISCARD_PIECE, TRUE);
            surplus = TRUE;
            WriteChip(Ext, SCSI_CTRL, CTRL_DATA);
            if (!ConnectionWaitContinue(Ext)) {
                break;
            }
            continue;
        }

        const ULONG n = count < remaining ? count : remaining;
        const ULONG pass = ReadDataInPass(Ext, pointer, n);
        pointer += pass;
        remaining -= pass;
        moved += pass;
        WriteChip(Ext, SCSI_CTRL, CTRL_DATA);
        ChargeConnectionBytes(Ext, pass);
        // A refused 32-bit gate moves nothing: each pass that tries it
        // again is charged, so a gate never granted ends by the bound.
        if (!(pass != 0 ? NoteDataProgress(Ext, remaining) : ConnectionWaitContinue(Ext))) {
            break;
        }
    }

    if (!Ext->ConnectionLost) {
        WriteChip(Ext, SCSI_MODE, MODE_NONE);
        WriteChip(Ext, SCSI_SYNC, 0x00);
    }
    if (unit != nullptr) {
        unit->DataPointer = pointer;
        unit->DataRemaining -= moved;
        if (surplus) {
            unit->DataOverrun = 1;
        }
    }
}

// ---------------------------------------------------------------- DATA OUT

// Writes one chunk from the buffer: 32-bit units through the gate, then
// 16-bit units (the whole chunk if the gate was refused), then single
// bytes. With TransferWidth 1 every byte goes singly.
static void WriteDataOutChunk(DeviceExtension* Ext, UnitExtension* Unit, ULONG Chunk) {
    if (Chunk >= 4 && Ext->TransferWidth == 4) {
        if (OpenWideGate(Ext)) {
            const ULONG units = Chunk / 4;
            ScsiPortWritePortBufferUlong((PULONG)CHIP_PORT(Ext->IoBase, SCSI_FIFO),
                                         (PULONG)Unit->DataPointer, units);
            Unit->DataPointer += 4 * units;
            Unit->DataRemaining -= 4 * units;
            Chunk -= 4 * units;
        }
        CloseWideGate(Ext);
    }
    if (Chunk >= 2 && (Ext->TransferWidth == 2 || Ext->TransferWidth == 4)) {
        const ULONG units = Chunk / 2;
        ScsiPortWritePortBufferUshort((PUSHORT)CHIP_PORT(Ext->IoBase, SCSI_FIFO),
                                      (PUSHORT)Unit->DataPointer, units);
        Unit->DataPointer += 2 * units;
        Unit->DataRemaining -= 2 * units;
        Chunk -= 2 * units;
    }
    while (Chunk != 0) {
        ScsiPortWritePortUchar(CHIP_PORT(Ext->IoBase, SCSI_FIFO), *Unit->DataPointer);
        Unit->DataPointer++;
        Unit->DataRemaining--;
        Chunk--;
    }
}

// Fills the FIFO in chunks while the target takes bytes: never more than
// 2048 bytes waiting in the FIFO. What the target did not take when it
// changes phase goes back to DataRemaining.
//
// Progress is what the target takes (the bytes still to write and those
// still waiting in the FIFO going down), not what is written: a target
// that takes nothing has the driver stalling between polls whether or not
// it keeps coming back to DATA OUT. A target asking for more than the
// request carries (or any data from a DATA IN request) finds nothing more
// written and waits in DATA OUT; that wait ends by the bound, and the
// connection is given up.
void DataOutPhase(DeviceExtension* Ext) {
    WriteChip(Ext, SCSI_MODE, MODE_DATA_OUT);
    WriteChip(Ext, SCSI_CTRL, CTRL_DATA);

    UnitExtension* unit = Ext->ActiveUnit;
    ULONG written = 0;

    while (unit != nullptr && GivesDataOut(unit) && unit->DataRemaining != 0 && !ConnectionEnded(Ext)) {
        const USHORT count = ReadFifoCount(Ext);
        // A count this phase can account for: bytes it wrote and the
        // target has not taken.
        const BOOLEAN known = count != FIFO_EMPTY_ONES && count <= written;
        const ULONG untaken = unit->DataRemaining + (known ? count : 0);
        if (count < FIFO_CHUNK) {
            ULONG chunk;
            if (count == 0 && unit->DataRemaining >= FIFO_CHUNK_EMPTY) {
                chunk = FIFO_CHUNK_EMPTY;
            } else {
                chunk = unit->DataRemaining < FIFO_CHUNK ? unit->DataRemaining : FIFO_CHUNK;
            }
            WriteDataOutChunk(Ext, unit, chunk);
            ChargeConnectionBytes(Ext, chunk);
            written += chunk;
        }
        if (MiniportInterrupt(Ext)) {
            if (ConnectionEnded(Ext) || Ext->BusPhase != PHASE_DATA_OUT) {
                break;
            }
        }
        if (!(known ? NoteDataProgress(Ext, untaken) : ConnectionWaitContinue(Ext))) {
            break;
        }
    }

    if (Ext->ConnectionLost) {
        return;
    }
    // The target has taken what it wants once it changes phase.
    for (;;) {
        const UCHAR status = SampleConnectionBus(Ext);
        if (Ext->ConnectionLost) {
            return;
        }
        if ((status & STAT_PHASE_MASK) != PHASE_DATA_OUT) {
            break;
        }
        if (!ConnectionWaitContinue(Ext)) {
            return;
        }
    }

    // Bytes written but not taken return to the count. Only bytes written
    // in this phase can be given back: a count beyond them would move the
    // pointer in front of what was sent.
    const USHORT left = ReadFifoCount(Ext);
    if (unit != nullptr && !FifoEmpty(left)) {
        const ULONG back = left < written ? left : written;
        unit->DataRemaining += back;
        unit->DataPointer -= back;
    }
    WriteChip(Ext, SCSI_MODE, MODE_NONE);
    WriteChip(Ext, SCSI_SYNC, 0x00);
    WriteChip(Ext, SCSI_MODE, MODE_PULSE);
    WriteChip(Ext, SCSI_MODE, MODE_NONE);
    WriteChip(Ext, SCSI_BUS, BUS_RELEASE);
}

// ---------------------------------------------------------------- residue

// Moves into the buffer the data bytes still in the FIFO when the STATUS
// phase begins: all three widths one after the other, a refused gate
// falling back to 16-bit units. Bytes beyond DataRemaining (all of them for
// a DATA OUT request: the FIFO holds only DATA IN bytes here, since the
// DATA OUT phase clears it) are read out in
// pieces and thrown away (the count register bounds them), so the FIFO is
// empty for the next phase; they mark the unit DataOverrun.
void DrainFifoResidue(DeviceExtension* Ext) {
    const USHORT count = ReadFifoCount(Ext);
    if (FifoEmpty(count)) {
        return;
    }
    UnitExtension* unit = Ext->ActiveUnit;
    const ULONG remaining = unit != nullptr && TakesDataIn(unit) ? unit->DataRemaining : 0;
    ULONG n = count < remaining ? count : remaining;
    const ULONG stored = n;
    PUCHAR pointer = unit != nullptr ? unit->DataPointer : nullptr;
    const BOOLEAN allow16 = Ext->TransferWidth == 2 || Ext->TransferWidth == 4;

    if (n >= 4 && Ext->TransferWidth == 4) {
        if (OpenWideGate(Ext)) {
            const ULONG units = n / 4;
            ScsiPortReadPortBufferUlong((PULONG)CHIP_PORT(Ext->IoBase, SCSI_FIFO), (PULONG)pointer,
                                        units);
            pointer += 4 * units;
            n -= 4 * units;
        }
        CloseWideGate(Ext);
    }
    if (n >= 2 && allow16) {
        const ULONG units = n / 2;
        ScsiPortReadPortBufferUshort((PUSHORT)CHIP_PORT(Ext->IoBase, SCSI_FIFO), (PUSHORT)pointer,
                                     units);
        pointer += 2 * units;
        n -= 2 * units;
    }
    if (n != 0) {
        ScsiPortReadPortBufferUchar(CHIP_PORT(Ext->IoBase, SCSI_FIFO), pointer, n);
        pointer += n;
    }
    if (count > stored) {
        DiscardFifoBytes(Ext, count - stored, allow16);
    }

    WriteChip(Ext, SCSI_SYNC, 0x00);
    ChargeConnectionBytes(Ext, stored);
    if (unit != nullptr) {
        unit->DataPointer = pointer;
        unit->DataRemaining -= stored;
        if (count > stored) {
            unit->DataOverrun = 1;
        }
        if (stored != 0) {
            NoteDataProgress(Ext, unit->DataRemaining);
        }
    }
}
