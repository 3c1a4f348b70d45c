// Entry points and operations whose implementation has not landed yet. Each
// is removed from here when its own file implements it.
#include "engine/engine.h"

BOOLEAN MPAPI MiniportInitialize(PVOID) { return TRUE; }
VOID MPAPI ResetDelayTimer(PVOID) {}
BOOLEAN ArbitrateAndSelect(DeviceExtension*) { return FALSE; }
BOOLEAN HandleReselection(DeviceExtension*) { return FALSE; }
UCHAR HandleSdtrMessage(DeviceExtension*, const UCHAR*) { return 0; }
void ResetScsiBus(DeviceExtension*) {}
void SettleWait(DeviceExtension*) {}
