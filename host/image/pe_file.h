// The driver image as a file: a 32-bit x86 PE kernel-mode module, read and
// checked field by field before anything of it is loaded.
//
// Only what loading the driver needs is read: the headers, the sections, the
// imports and the base relocations. Every field used is checked against the
// file's size, the image's size and its neighbours; a file that fails a
// check is refused with a sentence that says which field is wrong, so a
// truncated, foreign or hostile file never reaches the emulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host::image {

struct PeSection {
  std::string name;
  std::uint32_t rva = 0;           // VirtualAddress, page aligned
  std::uint32_t virtual_size = 0;  // bytes in memory (zero-filled past the raw data)
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;      // bytes taken from the file (at most virtual_size)
  bool read = false, write = false, execute = false;
};

struct PeImport {
  std::string dll;     // as the file names it
  std::string name;    // imported by name; by-ordinal imports are refused
  std::uint32_t iat_rva = 0;  // the slot the loader fills with the bound address
};

struct PeFile {
  std::uint32_t preferred_base = 0;  // ImageBase
  std::uint32_t image_size = 0;      // SizeOfImage, page aligned
  std::uint32_t headers_size = 0;    // SizeOfHeaders
  std::uint32_t entry_rva = 0;
  std::vector<PeSection> sections;
  std::vector<PeImport> imports;
  std::vector<std::uint32_t> relocations;  // RVAs of 32-bit absolute addresses (HIGHLOW)
  std::vector<std::uint8_t> bytes;         // the file

  // The image laid out in memory (SizeOfImage bytes) at `base`: headers,
  // sections, and every relocation applied for the difference between
  // `base` and the preferred base. Import slots are left as the file has them.
  std::vector<std::uint8_t> layout(std::uint32_t base) const;

  // The section holding rva, or nullptr.
  const PeSection* section_at(std::uint32_t rva) const;
};

// Reads and checks a PE file. On failure returns nullopt and sets *error to
// one sentence naming the field (without the path).
std::optional<PeFile> parse_pe(std::vector<std::uint8_t> bytes, std::string* error);

// Reads the file at path and parses it; errors name the path.
std::optional<PeFile> read_pe(const std::string& path, std::string* error);

}  // namespace host::image
