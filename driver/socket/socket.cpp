// PC Card socket set-up. The card's I/O window 0 has been given the chip's
// port base by whoever configured the socket; we only make sure the window
// is enabled with a 16-bit data path and one added wait state.
//
// The bridge is found through PCI configuration mechanism #1; the socket's
// ExCA registers (the 82365SL register set) are reached either through the
// bridge's legacy index/data port pair or through the memory-mapped ExCA
// block of the socket's register block.
#include "socket.h"

#include "../platform/vmm.h"

const ULONG BridgeVendorList[] = {
    0x104C,      // Texas Instruments
    0x1180,      // Ricoh
    0xFFFFFFFF,  // end of list
};

// ---------------------------------------------------------------- PCI
#define PCI_CONFIG_ADDRESS_PORT 0xCF8
#define PCI_CONFIG_DATA_PORT 0xCFC
#define PCI_CONFIG_ENABLE 0x80000000u

#define PCI_REG_ID 0x00           // vendor ID (15-0), device ID (31-16)
#define PCI_REG_CLASS 0x08        // class code (31-8), revision (7-0)
#define PCI_REG_SOCKET_BASE 0x10  // BAR0: socket register block (memory)
#define PCI_REG_LEGACY_BASE 0x44  // 16-bit PC Card legacy-mode base (I/O)

#define PCI_CLASS_CARDBUS_BRIDGE 0x060700  // bridge, CardBus, interface 0
#define PCI_LAST_BUS 16                    // buses 0-16 are searched
#define PCI_DEVICES_PER_BUS 32

#define LEGACY_BASE_IO_FLAG 0x01  // bit 0 of the legacy base: not part of the port
#define IO_PORT_LIMIT 0xFFFF      // highest x86 I/O port
#define IO_PORT_FIRST_FREE 0x100  // ports below belong to the PC's own devices

// ---------------------------------------------------------------- ExCA
#define SOCKETS_PER_BRIDGE 2
#define EXCA_SOCKET_STRIDE 0x40    // index offset of socket 1 behind the legacy ports
#define EXCA_BLOCK_OFFSET 0x800    // ExCA block within the socket register block
#define EXCA_BLOCK_LENGTH 0x800

#define EXCA_INTERFACE_STATUS 0x01
#define EXCA_WINDOW_ENABLE 0x06
#define EXCA_IO_CONTROL 0x07
#define EXCA_IO0_START_LOW 0x08
#define EXCA_IO0_START_HIGH 0x09

#define EXCA_CARD_DETECT 0x0C            // CD1 and CD2: both set when a card is seated
#define EXCA_ENABLE_IO_WINDOW0 0x40      // I/O window 0 only; memory windows and window 1 off
#define EXCA_IO0_16BIT_ONE_WAIT 0x09     // window 0: 16-bit data path, one added wait state

namespace {

inline PUCHAR BytePort(ULONG Port) {
    return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(Port));
}

inline PULONG LongPort(ULONG Port) {
    return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(Port));
}

// How one socket's ExCA registers are reached.
typedef struct _ExcaPath {
    ULONG IndexPort;            // port access: the index port (data port is the next); 0 otherwise
    UCHAR IndexBase;            // port access: socket x 0x40
    volatile UCHAR* Registers;  // memory access: the mapped ExCA block; NULL otherwise
} ExcaPath;

UCHAR ExcaRead(const ExcaPath* Path, UCHAR Index) {
    if (Path->Registers != nullptr) {
        return Path->Registers[Index];
    }
    ScsiPortWritePortUchar(BytePort(Path->IndexPort), static_cast<UCHAR>(Path->IndexBase + Index));
    return ScsiPortReadPortUchar(BytePort(Path->IndexPort + 1));
}

void ExcaWrite(const ExcaPath* Path, UCHAR Index, UCHAR Value) {
    if (Path->Registers != nullptr) {
        Path->Registers[Index] = Value;
        return;
    }
    ScsiPortWritePortUchar(BytePort(Path->IndexPort), static_cast<UCHAR>(Path->IndexBase + Index));
    ScsiPortWritePortUchar(BytePort(Path->IndexPort + 1), Value);
}

// Opens the way to socket Socket of the bridge at (Bus, Device). Returns
// FALSE when the socket cannot be reached: a legacy base that is no I/O
// port (an absent function reads all ones) or lies among the PC's own
// devices below 0x100 (DMA, interrupt and timer controllers, keyboard: an
// index written there would program them), a register block at address 0
// (a BAR that was never assigned; the block would be low memory), or a
// memory block that the mapping service could not map. Nothing has then
// been read or written through ExCA.
BOOLEAN OpenExca(ULONG Bus, ULONG Device, ULONG Socket, ExcaPath* Path) {
    ULONG legacy;
    PciConfigRead(Bus, Device, Socket, PCI_REG_LEGACY_BASE, &legacy);
    legacy &= ~static_cast<ULONG>(LEGACY_BASE_IO_FLAG);

    if (legacy != 0) {
        if (legacy > IO_PORT_LIMIT - 1 || legacy < IO_PORT_FIRST_FREE) {
            return FALSE;  // index and data port must both lie in the card's part of the I/O space
        }
        Path->IndexPort = legacy;
        Path->IndexBase = static_cast<UCHAR>(Socket * EXCA_SOCKET_STRIDE);
        Path->Registers = nullptr;
        return TRUE;
    }

    // Memory access. Each socket has its own block; no socket offset. The
    // base is used as it reads; one that would wrap past 4 GB with the
    // block offset cannot be a register block and is treated as unmappable.
    ULONG socketBase;
    PciConfigRead(Bus, Device, Socket, PCI_REG_SOCKET_BASE, &socketBase);
    if (socketBase == 0 || socketBase > 0xFFFFFFFFu - EXCA_BLOCK_OFFSET) {
        return FALSE;
    }
    PVOID linear = MapPhysToLinear(socketBase + EXCA_BLOCK_OFFSET, EXCA_BLOCK_LENGTH, 0);
    if (linear == nullptr) {
        return FALSE;  // failed mapping: never touched
    }
    Path->IndexPort = 0;
    Path->IndexBase = 0;
    Path->Registers = static_cast<volatile UCHAR*>(linear);
    return TRUE;
}

}  // namespace

ULONG PciConfigRead(ULONG Bus, ULONG Device, ULONG Function, ULONG Register, PULONG Value) {
    const ULONG address = PCI_CONFIG_ENABLE | ((Bus & 0xFF) << 16) | ((Device & 0x1F) << 11) |
                          ((Function & 0x07) << 8) | (Register & 0xFC);
    ScsiPortWritePortUlong(LongPort(PCI_CONFIG_ADDRESS_PORT), address);
    *Value = ScsiPortReadPortUlong(LongPort(PCI_CONFIG_DATA_PORT));
    return *Value;
}

LONG FindCardBusBridge(ULONG VendorId, PULONG Bus, PULONG Device) {
    for (ULONG bus = 0; bus <= PCI_LAST_BUS; bus++) {
        for (ULONG device = 0; device < PCI_DEVICES_PER_BUS; device++) {
            ULONG value;
            PciConfigRead(bus, device, 0, PCI_REG_CLASS, &value);
            if ((value >> 8) != PCI_CLASS_CARDBUS_BRIDGE) {
                continue;
            }
            PciConfigRead(bus, device, 0, PCI_REG_ID, &value);
            if ((value & 0xFFFF) == (VendorId & 0xFFFF)) {
                *Bus = bus;
                *Device = device;
                return 0;
            }
        }
    }
    return -1;
}

ULONG SetUpSocket(PUCHAR PortBase, ULONG VendorId) {
    ULONG bus;
    ULONG device;
    if (FindCardBusBridge(VendorId, &bus, &device) != 0) {
        return 0;
    }

    const ULONG chipPort = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PortBase) & 0xFFFF);

    for (ULONG socket = 0; socket < SOCKETS_PER_BRIDGE; socket++) {
        ExcaPath path;
        if (!OpenExca(bus, device, socket, &path)) {
            continue;
        }
        const UCHAR status = ExcaRead(&path, EXCA_INTERFACE_STATUS);
        if ((status & EXCA_CARD_DETECT) != EXCA_CARD_DETECT) {
            continue;  // no card seated: its window is not looked at
        }
        const ULONG low = ExcaRead(&path, EXCA_IO0_START_LOW);
        const ULONG high = ExcaRead(&path, EXCA_IO0_START_HIGH);
        if (high * 256 + low != chipPort) {
            continue;
        }
        // This socket holds our card. Window 0 on, everything else off.
        ExcaWrite(&path, EXCA_WINDOW_ENABLE, EXCA_ENABLE_IO_WINDOW0);
        ExcaWrite(&path, EXCA_IO_CONTROL, EXCA_IO0_16BIT_ONE_WAIT);
        return 1;
    }
    return 0;
}
