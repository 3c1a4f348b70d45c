// Bounds of a connection's waits, and the one way a connection is given up.
//
// A connection (from selection or reselection to bus free) runs by polling
// inside one call of the driver, so every wait in it must end on its own.
// All waits of a connection draw on one account, DeviceExtension's
// ConnectionWait (wait.h): it counts the time spent polling since the
// connection last made progress, and every poll that moves nothing is
// charged to it. Progress restarts it. Progress is what only a working
// target can give, and only finitely often per request:
//   - a CDB byte sent;
//   - data bytes stored into the request's buffer (DATA IN, FIFO residue);
//   - data bytes the target took out of the FIFO (DATA OUT).
// Message bytes, the status byte, NO OPERATION and surplus data-in are no
// progress: a target stuck with REQ asserted could repeat them forever.
//
// The waits, and their bound:
//   - the phase loop waiting for REQ or an event (BSY held, no REQ);
//   - the COMMAND and MESSAGE OUT byte loops, and their waits for the
//     phase to change after the last byte;
//   - the DATA IN wait for the FIFO to fill, and a 32-bit gate that is
//     never granted (each refused pass is charged);
//   - the DATA OUT wait while the FIFO is full, and its wait for the phase
//     to end (a target asking for more than the request carries);
//   - the MESSAGE IN wait for each byte;
//   - the COMMAND phase's CDELAY stalls, charged at their length;
// all end CONNECTION_STALL_LIMIT_US after the last progress.
//
// 500 ms: a sound target holds a phase for milliseconds (a seek, a track
// switch, a slow controller between bytes), and the 250 ms SCSI-2
// selection time-out is the bus's own scale for "no answer". The FIFO of at
// most 2048 bytes left at the end of DATA OUT must drain within it, which
// asks 4 KB/s of the target. The account counts only the stalls (wait.h),
// so it is a lower bound of the real time; the polls' own I/O cycles come
// on top. With 375 ns PC Card I/O cycles a stuck target holds the
// processor for 0.52 to 0.68 s, and one that sends surplus data without end
// for about 0.7 s (a piece of DISCARD_PIECE bytes costs 10 I/O cycles per
// 10 us stall): under a second in every case.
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

#define CONNECTION_STALL_LIMIT_US 500000  // 500 ms without progress
#define BSY_RELEASE_LIMIT_US 10000         // 10 ms for BSY to drop at the end
#define BUS_STATUS_NO_CARD 0xFF            // what SCSI_BUS reads without a card

// Surplus data bytes are read out of the FIFO and thrown away in pieces of
// at most this many bytes, through a bucket on the stack.
#define DISCARD_PIECE 16


// Starts a connection: nothing lost, a fresh account.
void BeginConnection(DeviceExtension* Ext);
// The connection is over: the bus went free, or it was given up.
static inline BOOLEAN ConnectionEnded(const DeviceExtension* Ext) {
    return Ext->BusFree != 0 || Ext->ConnectionLost != 0;
}
// Progress: the account starts again.
static inline void NoteProgress(DeviceExtension* Ext) {
    WaitStart(&Ext->ConnectionWait, CONNECTION_STALL_LIMIT_US);
}
// Charges one poll that moved nothing. FALSE when the bound has run out:
// the connection has then been given up.
BOOLEAN ConnectionWaitContinue(DeviceExtension* Ext);
// Charges a stall of the given length.
void ChargeConnectionWait(DeviceExtension* Ext, ULONG Us);
// Gives the connection up (see above).
void AbandonConnection(DeviceExtension* Ext);
// SampleBusStatus, giving the connection up when the card is gone.
UCHAR SampleConnectionBus(DeviceExtension* Ext);
// The error-log entry for a reselection whose SEL was never released,
// written when the phase loop ends with the marker in BusPhase.
void LogReselectionTimeout(DeviceExtension* Ext);

#endif  // CARDSCSI_ENGINE_CONNECTION_H
