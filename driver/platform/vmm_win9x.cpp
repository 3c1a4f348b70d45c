// The mapping service of the driver image: the Windows 9x virtual machine
// manager's _MapPhysToLinear, reached through the VMM dynamic link.
//
// A ring-0 caller reaches a VMM or VxD service with INT 20h followed by one
// dword naming it: the device ID in the high word and the service number in
// the low word (bit 15 clear: a call, not a jump). On the first call the VMM
// patches the six bytes into an indirect call of the service, so the link is
// resolved at run time and the image needs no import for it.
//
// _MapPhysToLinear (VMM device 0x0001, service 0x006C) is a C-convention
// service: the caller pushes PhysAddr, nBytes and flags right to left and
// removes them afterwards. It returns the linear address in EAX, or
// 0xFFFFFFFF when the range cannot be mapped. Like every C-convention
// service it may change EAX, ECX, EDX and the flags, and keeps the others.
//
// This file is built only into the image; the host build has its own
// MapPhysToLinear in the port-driver stand-in.
#include "vmm.h"

#define VMM_DEVICE_ID 0x0001
#define VMM_SERVICE_MAP_PHYS_TO_LINEAR 0x006C
#define VMM_MAP_FAILED 0xFFFFFFFFUL

#define VMM_STRINGIZE2(x) #x
#define VMM_STRINGIZE(x) VMM_STRINGIZE2(x)

// The dynamic link as a C-convention function of its own, so the compiler
// sees an ordinary call with the registers a C call may change. Each
// "pushl 12(%esp)" takes the next argument from the caller's frame: after
// every push the arguments sit 4 bytes further from the stack pointer, so the
// same offset walks from the last argument to the first. The stub has a
// section of its own, so the linker drops it together with its caller when
// the driver does not map anything.
extern "C" ULONG VmmMapPhysToLinear(ULONG PhysAddr, ULONG nBytes, ULONG Flags)
    __asm__("cardscsi_VmmMapPhysToLinear");

__asm__(
    "    .section .text$cardscsi_VmmMapPhysToLinear,\"x\"\n"
    "    .p2align 4\n"
    "cardscsi_VmmMapPhysToLinear:\n"
    "    pushl 12(%esp)\n"  // Flags
    "    pushl 12(%esp)\n"  // nBytes
    "    pushl 12(%esp)\n"  // PhysAddr
    "    int $0x20\n"
    "    .long (" VMM_STRINGIZE(VMM_DEVICE_ID) " << 16) | " VMM_STRINGIZE(VMM_SERVICE_MAP_PHYS_TO_LINEAR) "\n"
    "    addl $12, %esp\n"
    "    ret\n"
    "    .text\n");

extern "C" PVOID MapPhysToLinear(ULONG PhysAddr, ULONG Length, ULONG Flags) {
    const ULONG linear = VmmMapPhysToLinear(PhysAddr, Length, Flags);
    if (linear == VMM_MAP_FAILED) {
        return nullptr;
    }
    return reinterpret_cast<PVOID>(linear);
}
