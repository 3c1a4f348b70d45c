// The image runner: the shipped image is refused when it is malformed or
// foreign, and a driver that breaks the platform's conventions is caught and
// named. The misbehaving drivers are the shipped image with its DriverEntry
// overwritten by a few instructions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>

#include "adapter/sim_adapter.h"
#include "image/image_miniport.h"
#include "image/pe_file.h"

namespace {

using host::image::parse_pe;
using host::image::PeFile;

std::vector<std::uint8_t> ShippedImage() {
  std::ifstream f(CARDSCSI_TEST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Replaces the first occurrence of `from` (a string in the file) by `to`.
void ReplaceText(std::vector<std::uint8_t>& b, const std::string& from, const std::string& to) {
  auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
  ASSERT_NE(it, b.end()) << from;
  std::copy(to.begin(), to.end(), it);
}

std::string Refusal(const std::vector<std::uint8_t>& bytes) {
  std::string error;
  auto pe = parse_pe(bytes, &error);
  return pe ? std::string("accepted") : error;
}

TEST(ImageLoader, TheShippedImageLoadsWithRelocationsAndOnlyPortDriverImports) {
  std::string error;
  auto pe = parse_pe(ShippedImage(), &error);
  ASSERT_TRUE(pe) << error;
  EXPECT_EQ(pe->preferred_base, 0x10000u);
  EXPECT_FALSE(pe->relocations.empty());
  for (const auto& imp : pe->imports) EXPECT_EQ(imp.dll, "SCSIPORT.SYS");
  // Loaded elsewhere, every relocated address moves by the difference.
  const auto at_home = pe->layout(pe->preferred_base), moved = pe->layout(0x80400000);
  for (std::uint32_t rva : pe->relocations) EXPECT_EQ(U32(moved, rva) - U32(at_home, rva), 0x80400000u - 0x10000u);
}

TEST(ImageLoader, MalformedAndForeignFilesAreRefusedWithTheFieldNamed) {
  const std::vector<std::uint8_t> good = ShippedImage();
  const std::uint32_t pe = U32(good, 0x3C);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "no MZ header"},
      {"truncated in the headers", [](auto& b) { b.resize(0x90); }, "PE signature"},
      {"truncated in a section", [](auto& b) { b.resize(b.size() / 2); }, "raw data outside the file"},
      {"64-bit machine", [&](auto& b) { Put16(b, pe + 4, 0x8664); }, "not a 32-bit x86 image"},
      {"a DLL", [&](auto& b) { b[pe + 4 + 19] |= 0x20; }, "a DLL"},
      {"relocations stripped", [&](auto& b) { b[pe + 4 + 18] |= 0x01; }, "relocations are stripped"},
      {"a Windows program", [&](auto& b) { Put16(b, pe + 24 + 68, 2); }, "not a native"},
      {"an image size not in pages", [&](auto& b) { std::memset(b.data() + pe + 24 + 56, 0x10, 1); }, "SizeOfImage"},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.spoil(bytes);
    EXPECT_NE(Refusal(bytes).find(c.says), std::string::npos) << c.what << ": " << Refusal(bytes);
  }
}

TEST(ImageLoader, ImportsBeyondThePortDriverAreRefused) {
  host::SimAdapter adapter;
  const auto dir = std::filesystem::temp_directory_path();
  struct Case {
    std::string from, to, says;
  };
  for (const Case& c : {Case{"SCSIPORT.SYS", "NTOSKRNL.EXE", "from NTOSKRNL.EXE"},
                        Case{"ScsiPortLogError", "ScsiPortLogErrox", "which the port driver does not provide"}}) {
    auto bytes = ShippedImage();
    ReplaceText(bytes, c.from, c.to);
    const std::string path = (dir / ("cardscsi_import_" + std::to_string(::getpid()) + ".mpd")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string error;
    EXPECT_EQ(host::image::ImageMiniport::open(path, adapter.port(), &error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    std::filesystem::remove(path);
  }
}

// Damaged headers are refused or loaded, never a crash: a fixed-seed run of
// byte changes in the headers and the import and relocation tables.
TEST(ImageLoader, DamagedFilesNeverCrashTheLoader) {
  const std::vector<std::uint8_t> good = ShippedImage();
  std::mt19937 rng(15);
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    auto bytes = good;
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = rng() % 2 ? rng() % 0x400 : rng() % bytes.size();
      bytes[at] = static_cast<std::uint8_t>(rng());
    }
    std::string error;
    if (!parse_pe(bytes, &error)) ++refused;
  }
  EXPECT_GT(refused, 0);
}

// The shipped image with DriverEntry replaced by `code`, run through the
// stand-in: the breach it records.
std::vector<std::string> RunPatched(const std::vector<std::uint8_t>& code) {
  auto bytes = ShippedImage();
  std::string error;
  auto pe = parse_pe(bytes, &error);
  EXPECT_TRUE(pe) << error;
  const auto* sec = pe->section_at(pe->entry_rva);
  const std::size_t at = sec->raw_offset + (pe->entry_rva - sec->rva);
  std::copy(code.begin(), code.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("cardscsi_patched_" + std::to_string(::getpid()) + ".mpd")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  host::SimAdapterSettings s;
  s.driver_image = path;
  host::SimAdapter adapter(s);
  EXPECT_FALSE(adapter.start());
  std::filesystem::remove(path);
  return adapter.breaches();
}

TEST(ImageConventions, ADriverThatBreaksThemIsNamedAndStopped) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> code;
    const char* says;
  };
  const Case cases[] = {
      {"returns without popping its arguments (cdecl)", {0xC3}, "ESP is -8 bytes off"},
      {"loses EBX", {0x31, 0xDB, 0xC2, 0x08, 0x00}, "EBX was not preserved"},
      {"loses EBP", {0x31, 0xED, 0xC2, 0x08, 0x00}, "EBP was not preserved"},
      {"reads a port itself", {0xEC, 0xC2, 0x08, 0x00}, "an IN instruction"},
      {"writes a port itself", {0xEE, 0xC2, 0x08, 0x00}, "an OUT instruction"},
      {"calls DOS", {0xCD, 0x21, 0xC2, 0x08, 0x00}, "INT 0x21"},
      {"asks the VMM for another service", {0xCD, 0x20, 0x01, 0x00, 0x01, 0x00, 0xC2, 0x08, 0x00}, "service dword 0x10001"},
      {"writes outside its memory", {0xA3, 0x78, 0x56, 0x34, 0x12, 0xC2, 0x08, 0x00}, "outside the image, its stack"},
      {"recurses without end", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, "the stack overflowed into its guard page"},
      {"writes its own code", {0xA3, 0x00, 0x10, 0x40, 0x80, 0xC2, 0x08, 0x00}, "may not write"},
  };
  for (const Case& c : cases) {
    const auto breaches = RunPatched(c.code);
    const bool named = std::any_of(breaches.begin(), breaches.end(), [&](const std::string& b) {
      return b.find("DriverEntry") != std::string::npos && b.find(c.says) != std::string::npos;
    });
    EXPECT_TRUE(named) << c.what << ": " << ::testing::PrintToString(breaches);
  }
}

// A service whose stdcall pop the driver does not expect leaves its stack
// off: here the driver pushes one argument and cleans it up as cdecl after
// ScsiPortStallExecution, which popped it already. Its return then takes an
// argument for the return address.
TEST(ImageConventions, AServiceCalledAsCdeclIsCaughtAtTheReturn) {
  auto bytes = ShippedImage();
  std::string error;
  auto pe = parse_pe(bytes, &error);
  ASSERT_TRUE(pe) << error;
  const auto stall = std::find_if(pe->imports.begin(), pe->imports.end(),
                                  [](const auto& i) { return i.name == "ScsiPortStallExecution"; });
  ASSERT_NE(stall, pe->imports.end());
  const std::uint32_t slot = 0x80400000u + stall->iat_rva;
  // push 1; call [slot]; add esp, 4; ret 8
  std::vector<std::uint8_t> code = {0x6A, 0x01, 0xFF, 0x15};
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(slot >> (8 * i)));
  for (std::uint8_t b : {0x83, 0xC4, 0x04, 0xC2, 0x08, 0x00}) code.push_back(b);
  const auto breaches = RunPatched(code);
  EXPECT_TRUE(std::any_of(breaches.begin(), breaches.end(),
                          [](const std::string& b) { return b.find("DriverEntry") != std::string::npos && b.find("its stack is off") != std::string::npos; }))
      << ::testing::PrintToString(breaches);
}

}  // namespace

namespace {

// The socket set-up through the memory-mapped ExCA block: the image maps it
// with INT 20h (_MapPhysToLinear), enables the window through the mapping,
// and the disk then answers; the host build does the same port accesses.
class ImageMapping : public ::testing::TestWithParam<unsigned> {};

TEST_P(ImageMapping, TheMappingServiceOpensTheWindowAsTheHostBuildDoes) {
  auto run = [&](const std::string& image) {
    host::SimAdapterSettings s;
    s.machine.window_enabled = false;
    s.machine.legacy_port_access = false;
    s.machine.socket = GetParam();
    s.driver_image = image;
    auto a = std::make_unique<host::SimAdapter>(s);
    a->machine().add_disk(0, 0, a->machine().memory_image(64 * 1024));
    EXPECT_TRUE(a->start()) << a->load_error();
    std::vector<std::uint8_t> data(36);
    auto r = a->port().execute(0, 0, {0x12, 0, 0, 0, 36, 0}, data.data(), 36, host::Direction::kIn);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(a->machine().card_socket().io_window0_decodes(0x340));
    EXPECT_EQ(a->breaches(), std::vector<std::string>{});
    return a;
  };
  auto host_run = run("");
  auto image_run = run(CARDSCSI_TEST_IMAGE);
  auto& h = host_run->machine();
  auto& i = image_run->machine();
  for (unsigned width : {1u, 2u, 4u}) EXPECT_EQ(i.io().accesses(width), h.io().accesses(width)) << width;
  EXPECT_EQ(i.clock().now(), h.clock().now());
}

INSTANTIATE_TEST_SUITE_P(Sockets, ImageMapping, ::testing::Values(0u, 1u),
                         [](const auto& p) { return "Socket" + std::to_string(p.param); });

}  // namespace
