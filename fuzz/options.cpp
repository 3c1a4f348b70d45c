// Fuzz harness: the driver's argument-string parser.
//
// The input, up to its first NUL, is the argument string. It is placed at
// the very end of an allocation of exactly its length plus the terminating
// NUL, so that AddressSanitizer catches any read past the string's end.
// WriteDefaultSettings and ApplyOptions run on it, and the settings they
// leave must equal those of a second, independent reading of the string
// written here from the option rules (a differential check): every byte of
// the DeviceExtension and the interrupt level are compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "miniport/options.h"

namespace {

// The settings the options can change, as the rules describe them.
struct Reading {
  bool reset_enabled = false;
  std::uint32_t reset_delay = 0;
  bool irq_given = false;
  std::uint32_t irq = 0;
  unsigned width = 4;
  std::uint32_t cdelay = 0;
  std::uint16_t vid = 0;
  bool scan = false;
  bool ns[8] = {}, as[8] = {}, nd[8] = {};
};

// One slash or hyphen starts an option within the first 80 characters.
constexpr std::size_t kScanLimit = 80;

// A second reading of the string: keywords by name, in the order of the
// table, compared case-blind by setting bit 0x20 on both sides.
Reading ReadOptions(std::string_view s) {
  Reading r;
  auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  auto begins = [&](std::size_t from, std::string_view kw) {
    for (std::size_t i = 0; i < kw.size(); ++i) {
      int c = at(from + i);
      if (c < 0 || (c | 0x20) != (static_cast<unsigned char>(kw[i]) | 0x20)) return false;
    }
    return true;
  };
  // n characters of fixed-width hex; the end of the string stops it early.
  auto hex = [&](std::size_t from, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) {
      char c = s[i];
      int d = -1;
      if ('0' <= c && c <= '9') d = c - '0';
      if ('a' <= c && c <= 'f') d = c - 'a' + 10;
      if ('A' <= c && c <= 'F') d = c - 'A' + 10;
      if (d >= 0) v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  auto select = [&](bool* marks, std::size_t where) {
    int c = at(where);
    if (c >= '0' && c <= '9') {
      marks[(c - '0') % 8] = true;
    } else {
      for (int t = 0; t < 8; ++t) marks[t] = true;
    }
  };

  std::size_t p = 0;
  while (p < kScanLimit && p < s.size()) {
    if (s[p] == '/' || s[p] == '-') {
      const std::size_t k = p + 1;
      if (begins(k, "RESET=")) {
        r.reset_delay = hex(p + 7, 2) * 1000;
        r.reset_enabled = true;
        p += 7;
      } else if (begins(k, "PCIC:") || begins(k, "PCIC=")) {
        p += 6;
      } else if (begins(k, "IRQ:") || begins(k, "IRQ=")) {
        r.irq = hex(p + 5, 2);
        r.irq_given = true;
        p += 5;
      } else if (begins(k, "8bit")) {
        r.width = 1;
      } else if (begins(k, "16bit")) {
        r.width = 2;
      } else if (begins(k, "32bit")) {
        r.width = 4;
      } else if (begins(k, "CDELAY:") || begins(k, "CDELAY=")) {
        r.cdelay = hex(p + 8, 4);
        p += 8;
      } else if (begins(k, "VID:") || begins(k, "VID=")) {
        r.vid = static_cast<std::uint16_t>(hex(p + 5, 4));
        p += 5;
      } else if (begins(k, "PARITYOFF")) {
        // accepted without effect
      } else if (begins(k, "NS")) {
        select(r.ns, p + 3);
        p += 3;
      } else if (begins(k, "AS")) {
        select(r.as, p + 3);
        p += 3;
      } else if (begins(k, "ND")) {
        select(r.nd, p + 3);
        p += 3;
      } else if (begins(k, "CHECK")) {
        r.scan = true;
      }
    }
    ++p;
  }
  return r;
}

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "options harness: %s\n", what);
  std::abort();
}

constexpr ULONG kNoLevel = 0xA5A5A5A5;  // the interrupt level before parsing

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t length = strnlen(reinterpret_cast<const char*>(data), size);

  // The string at the end of an allocation of exactly length + 1 bytes.
  std::unique_ptr<char[]> args(new char[length + 1]);
  if (length > 0) std::memcpy(args.get(), data, length);
  args[length] = 0;

  // Both records start from the same bytes, so that a field written by
  // mistake shows in the comparison.
  auto ext = std::make_unique<DeviceExtension>();
  std::memset(ext.get(), 0x5A, sizeof(DeviceExtension));
  WriteDefaultSettings(ext.get());
  auto expected = std::make_unique<DeviceExtension>();
  std::memcpy(expected.get(), ext.get(), sizeof(DeviceExtension));

  ULONG level = kNoLevel;
  // An empty input also stands for no string at all.
  ApplyOptions(ext.get(), size == 0 ? nullptr : args.get(), &level);

  const Reading r = ReadOptions(std::string_view(args.get(), length));
  if (r.reset_enabled) {
    expected->ResetDelayEnabled = 1;
    expected->ResetDelay = r.reset_delay;
  }
  expected->TransferWidth = static_cast<UCHAR>(r.width);
  expected->CommandByteDelay = r.cdelay;
  expected->SocketVendorId = r.vid;
  if (r.scan) expected->ScanMode = 1;
  for (int t = 0; t < 8; ++t) {
    if (r.ns[t]) expected->SkipTarget[t] = 1;
    if (r.as[t]) expected->AsyncOnly[t] = 1;
    if (r.nd[t]) expected->NoDisconnect[t] = 1;
  }
  const ULONG expected_level = r.irq_given ? r.irq : kNoLevel;

  if (level != expected_level) Broken("the interrupt level differs from the second reading");
  if (std::memcmp(ext.get(), expected.get(), sizeof(DeviceExtension)) != 0) {
    for (std::size_t i = 0; i < sizeof(DeviceExtension); ++i)
      if (reinterpret_cast<const std::uint8_t*>(ext.get())[i] != reinterpret_cast<const std::uint8_t*>(expected.get())[i])
        std::fprintf(stderr, "  DeviceExtension byte %zu: 0x%02X, expected 0x%02X\n", i,
                     reinterpret_cast<const std::uint8_t*>(ext.get())[i],
                     reinterpret_cast<const std::uint8_t*>(expected.get())[i]);
    Broken("the settings differ from the second reading");
  }
  return 0;
}
