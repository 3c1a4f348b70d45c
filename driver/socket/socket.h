// PC Card socket set-up: finds the CardBus bridge through PCI configuration
// space and enables the card's I/O window 0 in the socket's ExCA registers.
#ifndef CARDSCSI_SOCKET_SOCKET_H
#define CARDSCSI_SOCKET_SOCKET_H

#include "../platform/scsiport.h"

// PCI vendor IDs tried when no VID= option is given, in order; ended by
// 0xFFFFFFFF. Texas Instruments, then Ricoh.
extern const ULONG BridgeVendorList[];

// Reads 32-bit configuration register Register of (Bus, Device, Function)
// through configuration mechanism #1 and stores it in *Value. Returns the value.
ULONG PciConfigRead(ULONG Bus, ULONG Device, ULONG Function, ULONG Register, PULONG Value);

// Finds the first CardBus bridge of VendorId on buses 0-16, function 0.
// Returns 0 with *Bus and *Device set, or -1 when there is none.
LONG FindCardBusBridge(ULONG VendorId, PULONG Bus, PULONG Device);

// Enables I/O window 0 (16-bit, one wait state) of the socket whose card is
// present and whose window starts at PortBase. Returns 1 when done, else 0.
ULONG SetUpSocket(PUCHAR PortBase, ULONG VendorId);

#endif  // CARDSCSI_SOCKET_SOCKET_H
