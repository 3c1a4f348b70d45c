// Entry points and operations whose implementation has not landed yet. Each
// is removed from here when its own file implements it.
#include "engine/engine.h"

BOOLEAN MPAPI MiniportInterrupt(PVOID) { return FALSE; }
void ExecuteCommand(DeviceExtension*, UnitExtension*, PSCSI_REQUEST_BLOCK) {}
