#!/usr/bin/python3
"""Checks the driver image cardscsi.mpd with pefile, a reader other than the
linker that made it.

Run with Debian's /usr/bin/python3, which sees python3-pefile:

    scripts/check-image.py [--unstripped FILE] [--def FILE] [--version X.Y.Z] IMAGE

It checks that the image is a PE32 image for i386, native subsystem, not a
DLL; that its entry point is DriverEntry (found in the symbol table of the
unstripped link output, when given); that it has base relocations; that it
imports from SCSIPORT.SYS only, by plain name, only services listed in our
.def, and only ones the code refers to; that it has a version resource of
file type driver with the project's version; that no section is both
writable and executable; that it needs no static constructors or thread-local
storage; and that its PE checksum is valid. Prints one line per check and
exits non-zero if any fails.
"""
import argparse
import struct
import sys

try:
    import pefile
except ImportError:
    sys.exit("check-image.py: needs python3-pefile (run it with /usr/bin/python3)")

IMAGE_FILE_MACHINE_I386 = 0x014C
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_NATIVE = 1
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
VFT_DRV = 0x3
VFT2_DRV_SYSTEM = 0x7

ENTRY_SYMBOL = "_DriverEntry@8"  # stdcall, two 4-byte arguments
IMPORT_DLL = "SCSIPORT.SYS"
VXD_MAP_PHYS_TO_LINEAR = b"\xcd\x20" + (0x0001 << 16 | 0x006C).to_bytes(4, "little")


class Checker:
    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}")
        if not ok:
            self.failures += 1
        return ok


def coff_symbols(pe):
    """The COFF symbol table of a linked image: {name: (section number, value)}."""
    fh = pe.FILE_HEADER
    data = pe.__data__
    start, count = fh.PointerToSymbolTable, fh.NumberOfSymbols
    if start == 0 or count == 0:
        return {}
    strings = start + 18 * count
    symbols = {}
    i = 0
    while i < count:
        rec = data[start + 18 * i:start + 18 * (i + 1)]
        raw, value, section, _type, _cls, aux = struct.unpack("<8sIhHBB", rec)
        if raw[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", raw, 4)[0]
            end = data.find(b"\0", strings + offset)
            name = bytes(data[strings + offset:end]).decode("ascii", "replace")
        else:
            name = raw.rstrip(b"\0").decode("ascii", "replace")
        symbols[name] = (section, value)
        i += 1 + aux
    return symbols


def symbol_rva(pe, symbols, name):
    if name not in symbols:
        return None
    section, value = symbols[name]
    if section <= 0 or section > len(pe.sections):
        return None
    return pe.sections[section - 1].VirtualAddress + value


def read_def(path):
    """Service names of a .def file's EXPORTS, without stdcall decoration."""
    names = set()
    in_exports = False
    with open(path) as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            if line.upper() == "EXPORTS":
                in_exports = True
            elif in_exports:
                names.add(line.split()[0].split("@", 1)[0])
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("image")
    ap.add_argument("--unstripped", help="the link output with its symbol table")
    ap.add_argument("--def", dest="deffile", help="the .def the import library was made from")
    ap.add_argument("--version", help="the project version the resource must carry (X.Y.Z)")
    args = ap.parse_args()

    c = Checker()
    pe = pefile.PE(args.image)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER

    # ---- format
    c.check(fh.Machine == IMAGE_FILE_MACHINE_I386, "machine i386", hex(fh.Machine))
    c.check(oh.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC, "PE32 optional header", hex(oh.Magic))
    c.check(oh.Subsystem == IMAGE_SUBSYSTEM_NATIVE, "native subsystem", str(oh.Subsystem))
    c.check(fh.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE != 0, "marked executable")
    c.check(fh.Characteristics & IMAGE_FILE_DLL == 0, "not marked as a DLL",
            hex(fh.Characteristics))

    # ---- sections
    wx = [s.Name.rstrip(b"\0").decode() for s in pe.sections
          if s.Characteristics & IMAGE_SCN_MEM_WRITE and
          s.Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)]
    c.check(not wx, "no section both writable and executable", ", ".join(wx))
    exec_sections = [s for s in pe.sections if s.Characteristics & IMAGE_SCN_MEM_EXECUTE]

    # ---- entry point
    entry = oh.AddressOfEntryPoint
    in_code = any(s.contains_rva(entry) for s in exec_sections)
    c.check(in_code, "entry point in an executable section", hex(entry))
    if args.unstripped:
        full = pefile.PE(args.unstripped)
        symbols = coff_symbols(full)
        rva = symbol_rva(full, symbols, ENTRY_SYMBOL)
        c.check(rva is not None and rva == entry and
                full.OPTIONAL_HEADER.AddressOfEntryPoint == entry,
                f"entry point is {ENTRY_SYMBOL}",
                f"entry {entry:#x}, symbol {rva:#x}" if rva is not None else "symbol not found")
        c.check(pe.get_data(entry, 64) == full.get_data(entry, 64),
                "stripped image has the linked code at the entry point")
        # ld's script brackets the static constructor and destructor lists;
        # each is empty when it holds only its count word and terminator.
        ctor = symbol_rva(full, symbols, "___CTOR_LIST__")
        dtor = symbol_rva(full, symbols, "___DTOR_LIST__")
        c.check(ctor is not None and dtor is not None and dtor - ctor == 8,
                "no static constructors")
        # When the driver maps through the Windows 9x VMM, the dynamic link
        # is INT 20h followed by the dword (device 0x0001 << 16 | service
        # 0x006C) of _MapPhysToLinear.
        if symbol_rva(full, symbols, "_MapPhysToLinear") is not None:
            code = b"".join(s.get_data() for s in exec_sections)
            c.check(VXD_MAP_PHYS_TO_LINEAR in code,
                    "_MapPhysToLinear reached through INT 20h, VMM service 0x0001006C")

    # ---- relocations
    relocs = []
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        relocs.extend(block.entries)
    real = [r for r in relocs if r.type != IMAGE_REL_BASED_ABSOLUTE]
    c.check(bool(real), "base relocations present", f"{len(real)} entries")
    c.check(all(r.type == IMAGE_REL_BASED_HIGHLOW for r in real),
            "base relocations are all HIGHLOW")
    c.check(fh.Characteristics & IMAGE_FILE_RELOCS_STRIPPED == 0, "relocations not stripped")

    # ---- imports
    imports = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    dlls = [i.dll.decode() for i in imports]
    c.check(dlls == [IMPORT_DLL], f"imports from {IMPORT_DLL} only", ", ".join(dlls) or "none")
    names = []
    for imp in imports:
        for sym in imp.imports:
            names.append(sym.name.decode() if sym.name else f"#{sym.ordinal}")
    c.check(all(n.startswith("ScsiPort") and "@" not in n for n in names),
            "imports by plain service name", ", ".join(names))
    if args.deffile:
        declared = read_def(args.deffile)
        extra = sorted(set(names) - declared)
        c.check(not extra, "imports only services of our .def", ", ".join(extra))
    # Every imported service is used: its address slot is the target of a
    # relocated pointer in the code (the call or its jump stub).
    code_targets = set()
    for r in real:
        if any(s.contains_rva(r.rva) for s in exec_sections):
            code_targets.add(pe.get_dword_at_rva(r.rva) - oh.ImageBase)
    unused = [sym.name.decode() for imp in imports for sym in imp.imports
              if sym.address - oh.ImageBase not in code_targets]
    c.check(not unused, "imports only services the code calls", ", ".join(unused))

    # ---- other directories a driver must not need
    tls = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
    c.check(tls.Size == 0, "no thread-local storage")

    # ---- version resource
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if c.check(bool(fixed), "VERSIONINFO present"):
        ffi = fixed[0]
        c.check(ffi.FileType == VFT_DRV, "file type driver (VFT_DRV)", hex(ffi.FileType))
        c.check(ffi.FileSubtype == VFT2_DRV_SYSTEM, "file subtype system driver",
                hex(ffi.FileSubtype))
        version = (ffi.FileVersionMS >> 16, ffi.FileVersionMS & 0xFFFF,
                   ffi.FileVersionLS >> 16, ffi.FileVersionLS & 0xFFFF)
        text = ".".join(map(str, version))
        if args.version:
            want = tuple(int(x) for x in args.version.split(".")) + (0,) * 4
            c.check(version == want[:4], f"file version {args.version}", text)
        strings = {}
        for info in pe.FileInfo[0] if getattr(pe, "FileInfo", None) else []:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        c.check(strings.get("ProductName") == "cardscsi", "product name cardscsi",
                strings.get("ProductName", "missing"))
        if args.version:
            c.check(strings.get("FileVersion") == args.version, "version string",
                    strings.get("FileVersion", "missing"))

    # ---- checksum
    want = pe.generate_checksum()
    c.check(oh.CheckSum != 0 and oh.CheckSum == want, "PE checksum valid",
            f"header {oh.CheckSum:#010x}, computed {want:#010x}")

    if c.failures:
        print(f"{args.image}: {c.failures} check(s) failed")
        return 1
    print(f"{args.image}: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
