/*
 * Loads a driver file and turns it into a checked description of its image. read_pe reads the
 * whole file, refusing one larger than kMaxImageSize, and passes the bytes to parse_pe. parse_pe
 * checks, in order, the DOS header, the PE signature, the COFF header, the optional header and the
 * section table. It then lays the image out at its preferred base and reads the import and
 * relocation directories from that memory copy, not from the file. The first failed check ends the
 * parse, and the fail lambda stores its sentence. The returned PeFile keeps the file bytes, so
 * layout can rebuild the image at any base later.
 */
#include "pe_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host::image {

namespace {

// Field values of the PE format that the loader tests.
constexpr std::uint16_t kDosMagic = 0x5A4D;          // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kSubsystemNative = 1;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileExecutable = 0x0002;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint32_t kScnUninitialized = 0x00000080;
constexpr std::uint32_t kScnExecute = 0x20000000;
constexpr std::uint32_t kScnRead = 0x40000000;
constexpr std::uint32_t kScnWrite = 0x80000000;
constexpr unsigned kDirImport = 1;
constexpr unsigned kDirBaseReloc = 5;
constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelHighLow = 3;

constexpr std::uint32_t kPage = 0x1000;
// Far above what a miniport needs; keeps a hostile header from asking for
// gigabytes.
constexpr std::uint32_t kMaxImageSize = 16u << 20;
constexpr unsigned kMaxSections = 32;
constexpr unsigned kMaxImports = 256;
constexpr std::size_t kMaxName = 256;

// Little-endian reads over a byte vector. has(off, n) tests off + n <= size by subtracting, so a
// huge off or n cannot wrap around. u16 and u32 do no bounds checks of their own, so each read
// below is covered by an earlier has or header-size check.
struct Reader {
  const std::vector<std::uint8_t>& b;
  bool has(std::uint64_t off, std::uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
  std::uint16_t u16(std::uint64_t off) const { return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8)); }
  std::uint32_t u32(std::uint64_t off) const {
    return std::uint32_t{b[off]} | (std::uint32_t{b[off + 1]} << 8) | (std::uint32_t{b[off + 2]} << 16) |
           (std::uint32_t{b[off + 3]} << 24);
  }
};

// Upper-case hex with no leading zeros. The do-while makes 0 print as "0x0", and the machine value
// 0x14C prints as "0x14C".
std::string hex(std::uint64_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + s;
}

}  // namespace

// Linear search over half-open ranges. Writing the test as rva - s.rva < virtual_size avoids
// overflowing s.rva + virtual_size. For example, a section at 0x1000 with size 0x200 holds 0x1000
// through 0x11FF.
const PeSection* PeFile::section_at(std::uint32_t rva) const {
  for (const auto& s : sections)
    if (rva >= s.rva && rva - s.rva < s.virtual_size) return &s;
  return nullptr;
}

// The vector starts zero-filled, so any part of a section beyond its raw data reads as zero. Every
// copy stays in bounds because of what parse_pe checked: the headers lie in the file, the raw data
// lies in the file, raw_size is at most virtual_size, and rva + virtual_size is at most
// image_size.
std::vector<std::uint8_t> PeFile::layout(std::uint32_t base) const {
  std::vector<std::uint8_t> mem(image_size, 0);
  std::copy_n(bytes.begin(), headers_size, mem.begin());
  for (const auto& s : sections)
    std::copy_n(bytes.begin() + s.raw_offset, s.raw_size, mem.begin() + s.rva);
  // Example: a preferred base of 0x00010000 and a base of 0x80400000 give a delta of 0x803F0000,
  // and this is added to every relocated dword.
  const std::uint32_t delta = base - preferred_base;  // modulo 2^32, as the CPU adds it
  for (std::uint32_t rva : relocations) {
    std::uint32_t v;
    std::memcpy(&v, mem.data() + rva, 4);
    v += delta;
    std::memcpy(mem.data() + rva, &v, 4);
  }
  return mem;
}

std::optional<PeFile> parse_pe(std::vector<std::uint8_t> bytes, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<PeFile> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  Reader r{bytes};
  if (!r.has(0, 64) || r.u16(0) != kDosMagic) return fail("not a PE image (no MZ header)");
  const std::uint32_t pe = r.u32(0x3C);
  // The has(pe, 24) check covers the signature and the 20-byte COFF header, which the reads at
  // coff through coff + 18 depend on.
  if (pe % 4 != 0 || !r.has(pe, 24) || r.u32(pe) != kPeSignature)
    return fail("not a PE image (no PE signature where e_lfanew points)");
  const std::uint64_t coff = pe + 4;
  if (r.u16(coff) != kMachineI386) return fail("not a 32-bit x86 image (machine " + hex(r.u16(coff)) + ")");
  const unsigned nsections = r.u16(coff + 2);
  const unsigned opt_size = r.u16(coff + 16);
  const unsigned characteristics = r.u16(coff + 18);
  if (!(characteristics & kFileExecutable)) return fail("not an executable image (a bare object file)");
  if (characteristics & kFileDll) return fail("a DLL, not a kernel-mode driver");
  // The image is always loaded away from its preferred base, so it needs its relocations.
  if (characteristics & kFileRelocsStripped)
    return fail("its base relocations are stripped: it can load only at its preferred base");
  if (nsections == 0 || nsections > kMaxSections) return fail("section count " + std::to_string(nsections) + " out of range");

  const std::uint64_t opt = coff + 20;
  // 96 bytes is the fixed part of the PE32 optional header, ending with NumberOfRvaAndSizes at opt
  // + 92. The has check covers every later read within opt_size.
  if (opt_size < 96 || !r.has(opt, opt_size)) return fail("optional header truncated");
  if (r.u16(opt) != kPe32Magic) return fail("not a PE32 image (optional header magic " + hex(r.u16(opt)) + ")");

  PeFile f;
  f.entry_rva = r.u32(opt + 16);
  f.preferred_base = r.u32(opt + 28);
  const std::uint32_t section_alignment = r.u32(opt + 32);
  const std::uint32_t file_alignment = r.u32(opt + 36);
  f.image_size = r.u32(opt + 56);
  f.headers_size = r.u32(opt + 60);
  const unsigned subsystem = r.u16(opt + 68);
  const std::uint32_t ndirs = r.u32(opt + 92);

  if (subsystem != kSubsystemNative) return fail("not a native (kernel-mode) image: subsystem " + std::to_string(subsystem));
  if (f.preferred_base % 0x10000 != 0) return fail("ImageBase " + hex(f.preferred_base) + " not 64 KiB aligned");
  // Sections are loaded page by page with their own protection.
  if (section_alignment != kPage) return fail("SectionAlignment " + hex(section_alignment) + " is not one page");
  // x & (x - 1) is zero only for a power of two, for example 0x200 & 0x1FF. So FileAlignment must
  // be a power of two from 0x200 up to the page size.
  if (file_alignment < 0x200 || file_alignment > section_alignment || (file_alignment & (file_alignment - 1)))
    return fail("FileAlignment " + hex(file_alignment) + " invalid");
  if (f.image_size == 0 || f.image_size % kPage || f.image_size > kMaxImageSize)
    return fail("SizeOfImage " + hex(f.image_size) + " invalid");
  if (std::uint64_t{f.preferred_base} + f.image_size > 0x100000000ull) return fail("image extends past 4 GiB");
  // The headers must fit in the first page, since sections start at 0x1000 or later. They must
  // also lie in the file, because layout copies them from it.
  if (f.headers_size == 0 || f.headers_size > kPage || !r.has(0, f.headers_size))
    return fail("SizeOfHeaders " + hex(f.headers_size) + " invalid");
  // The import and base-relocation entries are data directories 1 and 5, at 8 bytes each after the
  // fixed part. That needs 96 + 48 = 144 bytes.
  if (ndirs <= kDirBaseReloc || opt_size < 96 + 8 * (kDirBaseReloc + 1))
    return fail("too few data directories for imports and relocations");

  const std::uint64_t sec_table = opt + opt_size;
  // Each section header is 40 bytes. Keeping the table within SizeOfHeaders also keeps it within
  // the file.
  if (sec_table + 40ull * nsections > f.headers_size) return fail("section table outside SizeOfHeaders");
  // For example, a section at 0x1000 with a virtual size of 0x1234 sets next_rva to 0x3000, so the
  // next section may not start before 0x3000.
  std::uint32_t next_rva = kPage;  // sections follow the header page, in order, without overlap
  for (unsigned i = 0; i < nsections; ++i) {
    const std::uint64_t s = sec_table + 40ull * i;
    PeSection sec;
    const char* name = reinterpret_cast<const char*>(bytes.data() + s);
    // The name field is 8 bytes and has no NUL when the name fills it, so strnlen bounds the
    // length.
    sec.name.assign(name, strnlen(name, 8));
    sec.virtual_size = r.u32(s + 8);
    sec.rva = r.u32(s + 12);
    const std::uint32_t raw_size = r.u32(s + 16);
    sec.raw_offset = r.u32(s + 20);
    const std::uint32_t flags = r.u32(s + 36);
    const std::string what = "section " + std::to_string(i) + " (" + sec.name + ")";
    if (sec.rva % kPage || sec.rva < next_rva) return fail(what + ": VirtualAddress " + hex(sec.rva) + " misplaced");
    if (sec.virtual_size == 0) sec.virtual_size = raw_size;
    if (sec.virtual_size == 0 || std::uint64_t{sec.rva} + sec.virtual_size > f.image_size)
      return fail(what + ": outside SizeOfImage");
    // Uninitialized sections take nothing from the file. Clipping to virtual_size keeps layout
    // from copying into the next section: raw 0x400 with virtual 0x2F0 copies 0x2F0 bytes.
    sec.raw_size = (flags & kScnUninitialized) ? 0 : std::min(raw_size, sec.virtual_size);
    if (sec.raw_size && (sec.raw_offset % file_alignment || !r.has(sec.raw_offset, sec.raw_size)))
      return fail(what + ": raw data outside the file");
    sec.read = flags & kScnRead;
    sec.write = flags & kScnWrite;
    sec.execute = flags & kScnExecute;
    // No section may be both writable and executable, because sections are mapped with their own
    // protection.
    if (sec.write && sec.execute) return fail(what + ": both writable and executable");
    next_rva = sec.rva + (sec.virtual_size + kPage - 1) / kPage * kPage;
    f.sections.push_back(sec);
  }
  const PeSection* entry = f.section_at(f.entry_rva);
  if (!entry || !entry->execute) return fail("entry point " + hex(f.entry_rva) + " is not in an executable section");

  // Data directory i holds an RVA and then a size, at opt + 96 + 8 * i.
  auto dir = [&](unsigned i) { return std::pair{r.u32(opt + 96 + 8 * i), r.u32(opt + 100 + 8 * i)}; };
  const auto [imp_rva, imp_size] = dir(kDirImport);
  const auto [rel_rva, rel_size] = dir(kDirBaseReloc);

  // The directories are read from the image as it lies in memory.
  f.bytes = std::move(bytes);
  // At the preferred base the relocation delta is zero, so the directory RVAs index mem as the
  // file gives them.
  const std::vector<std::uint8_t> mem = f.layout(f.preferred_base);
  Reader m{mem};
  // A range counts as inside when it starts in a section and all n bytes lie within SizeOfImage.
  auto inside = [&](std::uint32_t rva, std::uint64_t n) { return f.section_at(rva) && m.has(rva, n); };
  // Accepts a non-empty name whose NUL comes before kMaxName bytes and before the end of the
  // image. n == max means no terminator was found within that limit.
  auto string_at = [&](std::uint32_t rva, std::string* out) {
    if (!inside(rva, 1)) return false;
    const std::size_t max = std::min<std::size_t>(kMaxName, mem.size() - rva);
    const char* p = reinterpret_cast<const char*>(mem.data() + rva);
    const std::size_t n = strnlen(p, max);
    if (n == 0 || n == max) return false;
    out->assign(p, n);
    return true;
  };

  // Imports: descriptors up to the all-zero one, each with its name thunks.
  if (imp_rva != 0 || imp_size != 0) {
    if (!inside(imp_rva, imp_size) || imp_size < 20) return fail("import directory outside the image");
    for (std::uint32_t d = imp_rva;; d += 20) {
      if (!inside(d, 20)) return fail("import descriptors run past the image");
      // The lookup table, name and IAT are at offsets 0, 12 and 16 of the 20-byte descriptor. An
      // all-zero descriptor ends the list.
      const std::uint32_t lookup = m.u32(d), name = m.u32(d + 12), iat = m.u32(d + 16);
      if (lookup == 0 && name == 0 && iat == 0) break;
      std::string dll;
      if (!string_at(name, &dll)) return fail("import descriptor at " + hex(d) + ": DLL name outside the image");
      // Without a lookup table, the names are read from the IAT, which holds the same thunks
      // before binding.
      std::uint32_t thunks = lookup ? lookup : iat;
      for (std::uint32_t k = 0;; ++k) {
        // Both the name thunk and its matching IAT slot must lie inside, because the loader later
        // writes the bound address into that slot.
        if (!inside(thunks + 4 * k, 4) || !inside(iat + 4 * k, 4)) return fail("imports of " + dll + ": thunks run past the image");
        const std::uint32_t t = m.u32(thunks + 4 * k);
        if (t == 0) break;
        if (t & 0x80000000u) return fail("imports of " + dll + ": by ordinal (" + std::to_string(t & 0xFFFF) + ")");
        PeImport imp;
        imp.dll = dll;
        imp.iat_rva = iat + 4 * k;
        // A thunk points to a 2-byte hint followed by the name, so the name starts at t + 2.
        if (!string_at(t + 2, &imp.name)) return fail("imports of " + dll + ": a name outside the image");
        f.imports.push_back(std::move(imp));
        // The count is checked after the push, so the 257th import is the one refused.
        if (f.imports.size() > kMaxImports) return fail("more than " + std::to_string(kMaxImports) + " imports");
      }
    }
  }

  // Base relocations: blocks of one page each.
  if (rel_rva == 0 || rel_size == 0) return fail("no base relocations: it can load only at its preferred base");
  if (!inside(rel_rva, rel_size)) return fail("relocation directory outside the image");
  // The blocks are walked by their own sizes until the directory's size is used up.
  for (std::uint32_t off = 0; off < rel_size;) {
    if (rel_size - off < 8) return fail("relocation block header truncated");
    const std::uint32_t page = m.u32(rel_rva + off), block = m.u32(rel_rva + off + 4);
    // A block holds an 8-byte header and then 2-byte entries, so its size is even, at least 8, and
    // no larger than what is left of the directory.
    if (block < 8 || block % 2 || block > rel_size - off) return fail("relocation block at " + hex(rel_rva + off) + ": size " + hex(block) + " invalid");
    if (page % kPage) return fail("relocation block at " + hex(rel_rva + off) + ": page " + hex(page) + " not aligned");
    // An entry's top 4 bits are its type and its low 12 bits an offset in the page. For example,
    // 0x3A10 is HIGHLOW at page + 0xA10.
    for (std::uint32_t e = 8; e + 2 <= block; e += 2) {
      const unsigned entry_value = m.u16(rel_rva + off + e);
      const unsigned type = entry_value >> 12;
      const std::uint32_t target = page + (entry_value & 0xFFF);
      // ABSOLUTE entries are padding that keeps a block's size a multiple of 4.
      if (type == kRelAbsolute) continue;
      if (type != kRelHighLow) return fail("relocation type " + std::to_string(type) + " at " + hex(target) + " not supported");
      if (!inside(target, 4)) return fail("relocation at " + hex(target) + " outside the image's sections");
      f.relocations.push_back(target);
    }
    off += block;
  }
  return f;
}

std::optional<PeFile> read_pe(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot be opened";
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // tellg returns -1 when it fails. The file limit matches the image limit, since no valid file
  // can exceed the image it lays out.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxImageSize) {
    if (error) *error = path + ": not a driver image (" + std::to_string(static_cast<long long>(size)) + " bytes)";
    return std::nullopt;
  }
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    if (error) *error = path + ": read error";
    return std::nullopt;
  }
  std::string why;
  auto f = parse_pe(std::move(bytes), &why);
  // parse_pe's sentence has no path, so it gets the path prefixed here.
  if (!f && error) *error = path + ": " + why;
  return f;
}

}  // namespace host::image
