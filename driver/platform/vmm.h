// The Windows 9x virtual machine manager's physical-to-linear mapping
// service, as the socket set-up uses it.
//
// The driver image reaches the real service through the VMM dynamic link
// (vmm_win9x.cpp); the host build links a stand-in that maps through the
// simulated machine's physical address map. This is the one seam between
// the two.
#ifndef CARDSCSI_PLATFORM_VMM_H
#define CARDSCSI_PLATFORM_VMM_H

#include "scsiport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Maps Length bytes at physical address PhysAddr and returns a linear
// address through which they can be read and written byte by byte.
// Returns NULL when the range cannot be mapped (the real service reports
// failure as 0xFFFFFFFF; the image's layer turns that into NULL, so callers
// have one test).
PVOID MapPhysToLinear(ULONG PhysAddr, ULONG Length, ULONG Flags);

#ifdef __cplusplus
}
#endif

#endif  // CARDSCSI_PLATFORM_VMM_H
