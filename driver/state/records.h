// The two state records of the driver: one DeviceExtension per adapter and
// one UnitExtension per logical unit. The port driver allocates both
// zero-filled and hands them back on every call; the driver keeps no other
// state that changes at run time.
//
// The records sit below both the port-driver interface (miniport/) and the
// bus engine (engine/), which both work on them; they depend on nothing
// but the platform's declarations.
#ifndef CARDSCSI_STATE_RECORDS_H
#define CARDSCSI_STATE_RECORDS_H

#include "../platform/scsiport.h"

#define MAX_TARGETS 8
#define MAX_LUNS 8

// Unit states.
#define UNIT_ACTIVE 0
#define UNIT_COMPLETE 1
#define UNIT_DISCONNECTED 2

// One logical unit (path, target, LUN).
typedef struct _UnitExtension {
    PSCSI_REQUEST_BLOCK Srb;    // request being executed; NULL when none
    PUCHAR DataPointer;         // next data byte to transfer
    ULONG DataRemaining;        // data bytes not yet transferred
    PUCHAR SavedDataPointer;    // SCSI saved data pointer
    ULONG SavedDataRemaining;   // count that goes with SavedDataPointer
    PUCHAR StatusPointer;       // where the status byte goes (request's ScsiStatus)
    PUCHAR CdbPointer;          // next command byte to send
    ULONG CdbRemaining;         // command bytes still to send
    UCHAR CompletionStatus;     // SRB status chosen from the status byte
    UCHAR State;                // UNIT_ACTIVE, UNIT_COMPLETE, UNIT_DISCONNECTED
    // Added for surplus data-in: 1 when the target sent more data than the
    // buffer held (the surplus was thrown away). Cleared by ExecuteCommand
    // when the request starts; turns a success into SRB_STATUS_DATA_OVERRUN.
    UCHAR DataOverrun;
} UnitExtension;

// The account of one connection's waits (engine/connection.h): what it has
// spent, its bound, and what counts as new progress.
typedef struct _ConnectionAccount {
    ULONG SpentUs;      // stalls made since the connection began, rounds and bytes at their least cost
    ULONG Eighths;      // eighths of a microsecond not yet charged to SpentUs
    ULONG LimitUs;      // the bound of SpentUs
    ULONG IdlePolls;    // polls since the last new progress
    ULONG CdbLow;       // fewest CDB bytes left so far in this connection
    ULONG DataLow;      // fewest data bytes left (not yet moved) so far in this connection
} ConnectionAccount;

// One adapter.
typedef struct _DeviceExtension {
    PUCHAR IoBase;              // base of the chip's 16 ports
    UCHAR InitiatorId;          // own SCSI ID (7)
    UnitExtension* ActiveUnit;  // unit of the current (or most recent) connection
    UCHAR PathId;               // path of the current request
    UCHAR BusPhase;             // last phase seen (status & 0x0F); 0 none; 0xFF reselection time-out
    ULONG InPhaseLoop;          // 1 while RunPhaseLoop runs
    ULONG BusFree;              // 1 = no connection held
    UCHAR ReselectTarget;       // target ID taken from the data bus at reselection
    UCHAR MessageOut[256];      // message bytes for MESSAGE OUT, sent from the first byte
    ULONG MessageOutLength;     // bytes of MessageOut still to send
    UCHAR TargetId;             // target of the current connection
    UCHAR Lun;                  // LUN of the current connection
    UCHAR SdtrSent[MAX_TARGETS][MAX_LUNS];           // 1 = SDTR offered since last reset
    UCHAR SyncPeriodRequest[MAX_TARGETS][MAX_LUNS];  // period factor offered
    UCHAR SyncOffsetRequest[MAX_TARGETS][MAX_LUNS];  // REQ/ACK offset offered
    UCHAR SyncPeriodAgreed[MAX_TARGETS][MAX_LUNS];   // period factor agreed (0 = async)
    UCHAR SyncOffsetAgreed[MAX_TARGETS][MAX_LUNS];   // offset agreed (0 = async)
    UCHAR SyncRegister[MAX_TARGETS][MAX_LUNS];       // SCSI_SYNC value while connected
    ULONG ResetDelayEnabled;    // 1 when RESET= was given
    ULONG ResetDelay;           // RESET= value x 1000
    UCHAR ResetDelayPending;    // 1 while a post-reset count-down runs
    ULONG ResetDelayRemaining;  // units left in the count-down
    UCHAR AsyncOnly[MAX_TARGETS];     // never offer SDTR ("AS")
    UCHAR NoDisconnect[MAX_TARGETS];  // IDENTIFY without disconnect privilege ("ND")
    UCHAR SkipTarget[MAX_TARGETS];    // fail requests without bus activity ("NS")
    USHORT SocketVendorId;      // CardBus bridge vendor to set up ("VID"); 0 = built-in list
    UCHAR ScanMode;             // 1 = start-up scan requested and not finished
    UCHAR TransferWidth;        // widest FIFO access in bytes: 1, 2 or 4
    ULONG CommandByteDelay;     // command-byte delay in units of 10 us; 0 = none
    // Added for the connection's bounded waits (see engine/connection.h):
    // the account of the current connection, and whether it was given up
    // (its bound ran out or the card is gone).
    ConnectionAccount Connection;
    ULONG ConnectionLost;
    // Added for synchronous negotiation: 1 once this connection has
    // answered an SDTR with a counter-proposal that the target has not yet
    // accepted (engine/sdtr.cpp).
    UCHAR SdtrCountered;
} DeviceExtension;

#endif  // CARDSCSI_STATE_RECORDS_H
