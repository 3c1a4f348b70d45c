/*
 * Turns command-line text into unsigned numbers. parse_number picks the base from a 0x prefix or
 * an h suffix, parses with from_chars and checks the range. parse_size strips a binary-unit
 * suffix, calls parse_number on what is left and scales the result.
 */
#include "numbers.h"

#include <charconv>

#include "target_spec.h"

namespace cardscsi {

std::uint64_t parse_number(const std::string& text, const std::string& what, std::uint64_t min, std::uint64_t max) {
  auto bad = [&](const std::string& why) { return UsageError(what + ": \"" + text + "\" " + why); };
  std::string digits = text;
  int base = 10;
  // The length checks keep a bare "0x" or "h" as text, so it fails below as not a number instead
  // of becoming an empty hex string.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.erase(0, 2);
    base = 16;
  } else if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H')) {
    digits.pop_back();
    base = 16;
  }
  // An unsigned from_chars takes no sign either; the sign is caught first so the message can say
  // why.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
    throw bad(digits[0] == '-' ? "is negative" : "is not a number (no sign is taken)");
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  // On overflow from_chars still moves ptr past every digit, so that case passes here and is
  // reported as out of range below.
  if (digits.empty() || ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range))
    throw bad(base == 16 ? "is not a hexadecimal number" : "is not a number (decimal, or hexadecimal with 0x)");
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw bad("is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
  return value;
}

std::uint64_t parse_size(const std::string& text, const std::string& what) {
  std::uint64_t scale = 1;
  std::string digits = text;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': scale = 1ull << 10; break;
      case 'M': case 'm': scale = 1ull << 20; break;
      case 'G': case 'g': scale = 1ull << 30; break;
      case 'T': case 't': scale = 1ull << 40; break;
      default: break;
    }
    if (scale != 1) digits.pop_back();
  }
  // "4K" leaves digits "4" with scale 1024, giving 4096; "0x10M" gives 16 MiB. No suffix letter is
  // a hex digit, so hex text is never cut.
  std::uint64_t n = parse_number(digits, what);
  // Dividing the limit by the scale tests for overflow without the product ever wrapping.
  if (n > std::numeric_limits<std::uint64_t>::max() / scale)
    throw UsageError(what + ": \"" + text + "\" is too large");
  return n * scale;
}

}  // namespace cardscsi
