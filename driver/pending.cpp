// Entry points and operations whose implementation has not landed yet. Each
// is removed from here when its own file implements it.
#include "engine/engine.h"

BOOLEAN MPAPI MiniportStartIo(PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; }
BOOLEAN MPAPI MiniportInterrupt(PVOID) { return FALSE; }
BOOLEAN MPAPI MiniportResetBus(PVOID, ULONG) { return TRUE; }
void ScanBus(DeviceExtension*) {}

