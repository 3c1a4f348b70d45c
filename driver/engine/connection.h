// Bounds of a connection's waits, and the one way a connection is given up.
//
// A connection (from selection or reselection to bus free) runs by polling
// inside one call of the driver, so it must end on its own. The driver has
// no clock: it measures a connection by an account of its own making
// (DeviceExtension's Connection), kept from the start of the connection to
// its end and never restarted:
//   - every stall the connection makes is charged at its length: the
//     10 us stalls of its waits (below) and the COMMAND phase's CDELAY
//     stalls;
//   - every round of its loops is charged at the least it can cost: one
//     port access, a 16-bit PC Card I/O cycle of at least 255 ns, charged
//     as 1/4 us; every data byte moved through the FIFO port (stored,
//     thrown away or written) at 1/8 us, the least a byte of a 32-bit
//     string access (two I/O cycles for four bytes) can cost. A target
//     fast enough that the driver never needs to stall still fills the
//     account.
// The account is thus a lower bound of the time the connection has taken.
// When it reaches the connection's bound, the connection is given up,
// whatever it is doing: no sequence of phases, messages and data can keep
// one driver call beyond it.
//
// The bound follows the request the connection serves:
//   - the request's own TimeOutValue: a sound target may hold the bus (BSY
//     without REQ through a spin-up, a long seek, a FORMAT UNIT without the
//     immediate bit, with disconnection not allowed) for as long as the
//     port driver itself would wait for the request, and completes
//     normally. Time-outs beyond CONNECTION_LONGEST_LIMIT_US are held to it;
//   - CONNECTION_SHORT_LIMIT_US (500 ms) for a connection that serves no
//     request of the port driver: a reselection whose IDENTIFY has not (or
//     not yet) named a unit with an outstanding request, a probe of the
//     start-up scan, and a request with TimeOutValue 0, which names no
//     time. 500 ms is twice the 250 ms SCSI-2 selection time-out, the
//     bus's own scale for "no answer". The IDENTIFY that matches a request
//     moves the bound to that request's time-out.
// The account is a lower bound of real time, so a bound is never reached
// before its time has passed. The polls' own I/O cycles come on top: with
// 375 ns I/O cycles a stuck target (whose waits stall) holds the processor
// up to a fifth beyond the bound, and a hostile target that keeps the
// driver busy with phases and data (next paragraph) 1.3 to 1.5 times the
// bound; never more than about five times, the ratio of a round's real
// cost to the least that is charged for it.
//
// Pacing. A wait polls back to back for its first WAIT_SPIN_POLLS polls,
// which serves every sound target at full speed, and stalls WAIT_STALL_US
// before each poll after that (wait.h). New progress starts the back-to-
// back polls again. New progress is what only a working target can give,
// and only finitely often per connection: the fewest CDB bytes left, or
// the fewest data bytes left (stored into the buffer in DATA IN, taken
// by the target in DATA OUT), going lower than ever before in the
// connection. Bytes sent again after RESTORE POINTERS, message bytes, the
// status byte, NO OPERATION and surplus data-in are no new progress: a
// target that repeats them soon has the driver stalling between polls,
// which fills the account quickly.
//
// The end-of-connection wait for BSY to drop has its own, short bound:
// BSY_RELEASE_LIMIT_US. SCSI-2 has the target release BSY promptly after
// the last message's ACK; 10 ms covers any firmware. When it runs out the
// chip is quiesced anyway; a target that keeps BSY makes the next request
// find the bus busy (SRB_STATUS_BUSY) until the port driver resets the bus.
//
// Giving up a connection, in one defined way: AbandonConnection sets
// BusFree to 1 and ConnectionLost to 1. Every loop of the connection ends
// on ConnectionEnded; routines do no further bus work once ConnectionLost
// is set; the phase loop skips its BSY wait and quiesces the chip. The
// unit's State is left as it was, so the request stays outstanding and the
// port driver's request time-out resets the bus and completes it. Nothing
// is logged: the port driver's time-out reports the request.
//
// A removed card reads all ones: the event register or the bus status
// reading 0xFF gives the connection up at once in the same way, so no poll
// loop spins on a card that is gone.
#ifndef CARDSCSI_ENGINE_CONNECTION_H
#define CARDSCSI_ENGINE_CONNECTION_H

#include "engine.h"
#include "wait.h"

#define CONNECTION_SHORT_LIMIT_US 500000         // 500 ms: no request served
#define CONNECTION_LONGEST_LIMIT_US 0xFFFFFFFFu  // about 71 minutes
#define CONNECTION_ROUND_EIGHTHS 2               // a round: 1/4 us
#define CONNECTION_BYTE_EIGHTHS 1                // a data byte: 1/8 us
#define BSY_RELEASE_LIMIT_US 10000               // 10 ms for BSY to drop at the end
#define BUS_STATUS_NO_CARD 0xFF            // what SCSI_BUS reads without a card

// Surplus data bytes are read out of the FIFO and thrown away in pieces of
// at most this many bytes, through a bucket on the stack.
#define DISCARD_PIECE 16


// Starts a connection: nothing lost, a fresh account, bound by ActiveUnit's
// request if it has one.
void BeginConnection(DeviceExtension* Ext);
// The connection now serves this request (an IDENTIFY named its unit).
void ConnectionFollowsRequest(DeviceExtension* Ext, const SCSI_REQUEST_BLOCK* Srb);
// The connection is over: the bus went free, or it was given up.
static inline BOOLEAN ConnectionEnded(const DeviceExtension* Ext) {
    return Ext->BusFree != 0 || Ext->ConnectionLost != 0;
}
// Charges one poll that moved nothing, stalling once the back-to-back
// polls are used up. FALSE when the bound has run out: the connection has
// then been given up.
BOOLEAN ConnectionWaitContinue(DeviceExtension* Ext);
// A round that moved CDB bytes (CdbLeft still to send) or data (DataLeft
// not yet moved). New progress starts the back-to-back polls again; a
// round that moved nothing new is charged as ConnectionWaitContinue. FALSE
// when the bound has run out.
BOOLEAN NoteCommandProgress(DeviceExtension* Ext, ULONG CdbLeft);
BOOLEAN NoteDataProgress(DeviceExtension* Ext, ULONG DataLeft);
// Charges a stall of the given length.
void ChargeConnectionWait(DeviceExtension* Ext, ULONG Us);
// Charges data bytes moved through the FIFO port.
void ChargeConnectionBytes(DeviceExtension* Ext, ULONG Bytes);
// Gives the connection up (see above).
void AbandonConnection(DeviceExtension* Ext);
// SampleBusStatus, giving the connection up when the card is gone.
UCHAR SampleConnectionBus(DeviceExtension* Ext);
// The error-log entry for a reselection whose SEL was never released,
// written when the phase loop ends with the marker in BusPhase.
void LogReselectionTimeout(DeviceExtension* Ext);

#endif  // CARDSCSI_ENGINE_CONNECTION_H
