#!/usr/bin/env python3
"""Writes the PE checksum into a PE image's optional header, in place.

The checksum is the one the Windows image loader verifies for drivers: the
file summed as little-endian 16-bit words with end-around carry, the checksum
field itself taken as zero, plus the file's length. The GNU linker leaves the
field zero.
"""
import struct
import sys


def pe_checksum(data: bytes, field: int) -> int:
    total = 0
    padded = data + b"\0" if len(data) % 2 else data
    for offset in range(0, len(padded), 2):
        if field <= offset < field + 4:
            continue
        total += padded[offset] | padded[offset + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: pe-checksum.py IMAGE", file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:2] != b"MZ":
        print(f"{path}: not an MZ/PE file", file=sys.stderr)
        return 1
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        print(f"{path}: no PE signature", file=sys.stderr)
        return 1
    # Signature (4), file header (20); CheckSum is at offset 64 of the
    # optional header in both PE32 and PE32+.
    field = pe + 4 + 20 + 64
    struct.pack_into("<I", data, field, pe_checksum(bytes(data), field))
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
