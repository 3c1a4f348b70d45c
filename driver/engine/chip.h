// The adapter's SCSI protocol chip: its 16 I/O ports, their bits and the
// values the driver writes. Every other file names registers and values
// from here. Values written and bits read back are separate names, even
// where they share an offset.
#ifndef CARDSCSI_ENGINE_CHIP_H
#define CARDSCSI_ENGINE_CHIP_H

#include "../platform/scsiport.h"

// ---------------------------------------------------------------- register map
// Offsets from IoBase. Ports 6, 10, 13 and 15 are never addressed alone.
#define SCSI_DATA 0        // byte with one REQ/ACK handshake (CDB, message out, status, msg-in ack)
#define SCSI_BUS 1         // write: control lines driven; read: bus status lines
#define SCSI_CTRL 2        // write: control value; read: CTRL_IRQ, CTRL_ARB_WON
#define SCSI_SYNC 3        // write: synchronous setting (0 = asynchronous)
#define SCSI_MODE 4        // write: mode value; read: event register
#define SCSI_REG5 5        // written 0 at initialization
#define SCSI_SCRATCH 7     // 0x5A after initialization; 0x00/0xFF means re-initialize
#define SCSI_IDBUS 8       // write: data lines driven (ID bits); read: data lines, no handshake
#define SCSI_REG9 9        // read only: 0x00/0xFF means re-initialize
#define SCSI_WIDE 11       // 32-bit FIFO access gate
#define SCSI_FIFO 12       // data FIFO port, 8/16/32-bit
#define SCSI_FIFO_COUNT 14 // 16-bit: bytes held in the FIFO; 0x0000 and 0xFFFF mean none

// ---------------------------------------------------------------- SCSI_BUS
// Write bits: every value written is 0x00 or has BUS_DRIVE set.
#define BUS_RST 0x01
#define BUS_SEL 0x02
#define BUS_BSY 0x04
#define BUS_ATN 0x08
#define BUS_DRIVE 0x80

#define BUS_RELEASE 0x00                                  // drive nothing
#define BUS_IDLE_DRIVE (BUS_DRIVE)                        // 0x80: drive, no line asserted
#define BUS_RESET_PULSE (BUS_DRIVE | BUS_RST)             // 0x81
#define BUS_ANSWER_RESEL (BUS_DRIVE | BUS_BSY)            // 0x84
#define BUS_ARB_WON (BUS_DRIVE | BUS_BSY | BUS_SEL)       // 0x86
#define BUS_SELECT_ATN (BUS_DRIVE | BUS_BSY | BUS_SEL | BUS_ATN)  // 0x8E
#define BUS_SELECT_RELEASE_BSY (BUS_DRIVE | BUS_SEL | BUS_ATN)    // 0x8A
#define BUS_ATN_ONLY (BUS_DRIVE | BUS_ATN)                // 0x88

// Read bits (bus status).
#define STAT_BSY 0x01
#define STAT_MSG 0x02
#define STAT_IO 0x04
#define STAT_CD 0x08
#define STAT_REQ 0x10
#define STAT_SEL 0x20

#define STAT_PHASE_MASK 0x0F  // BSY with MSG, I/O and C/D: the phase code
#define STAT_DATA_OUT_REQ 0x11  // (status & 0x1F): REQ and BSY in DATA OUT

// Phase codes: status & 0x0F while a target holds the bus.
#define PHASE_DATA_OUT 1
#define PHASE_DATA_IN 5
#define PHASE_COMMAND 9
#define PHASE_MSG_OUT 11
#define PHASE_STATUS 13
#define PHASE_MSG_IN 15
#define PHASE_RESELECT_TIMEOUT 0xFF  // BusPhase marker, never a phase code

// ---------------------------------------------------------------- SCSI_CTRL
// Values written.
#define CTRL_RESET_STATE 0x00   // before the bus reset; start of arbitration
#define CTRL_IDLE 0x40          // idle, disconnected
#define CTRL_CONNECTED 0x80     // connected to a target
#define CTRL_DATA 0x90          // data phase transfer enabled
// Read bits.
#define CTRL_IRQ 0x01           // the chip has an event to report
#define CTRL_ARB_WON 0x02       // the adapter won arbitration

// ---------------------------------------------------------------- SCSI_MODE
// Values written.
#define MODE_NONE 0x00
#define MODE_PULSE 0x01         // always followed at once by another write
#define MODE_ARBITRATE 0x04     // start arbitration with the ID bit in SCSI_IDBUS
#define MODE_INITIATOR 0x08     // connected; byte handshakes through SCSI_DATA
#define MODE_IDLE 0x10          // idle: reports reselections
#define MODE_ACK_EVENT40 0x20   // acknowledges event bit 0x40
#define MODE_DATA_IN 0x80       // after COMMAND, after IDENTIFY at reselection, DATA IN
#define MODE_DATA_OUT 0xC8      // DATA OUT
// Event register bits (read). Only EVENT_MASK counts.
#define EVENT_RESELECT 0x08
#define EVENT_PHASE 0x04        // bus status is sampled
#define EVENT_CONNECT 0x02      // bus status is sampled, SCSI_CTRL set to 0x80
#define EVENT_40 0x40           // acknowledged with MODE_ACK_EVENT40
#define EVENT_MASK 0x4E
#define EVENT_NO_CARD 0xFF      // what an absent card reads as

// ---------------------------------------------------------------- SCSI_WIDE
#define WIDE_REQUEST 0x80       // write: ask for 32-bit FIFO access
#define WIDE_END 0x00           // write: end 32-bit access
#define WIDE_GRANTED 0x80       // read: 32-bit access granted

// ---------------------------------------------------------------- SCSI_SCRATCH
#define SCRATCH_SIGNATURE 0x5A

// ---------------------------------------------------------------- FIFO
#define FIFO_EMPTY_ZERO 0x0000
#define FIFO_EMPTY_ONES 0xFFFF
#define FIFO_CHUNK 1024         // DATA OUT chunk, and the fill level that stops writing
#define FIFO_CHUNK_EMPTY 2048   // DATA OUT chunk into an empty FIFO

// Port address of chip register Reg.
#define CHIP_PORT(IoBase, Reg) ((PUCHAR)(IoBase) + (Reg))

#endif  // CARDSCSI_ENGINE_CHIP_H
