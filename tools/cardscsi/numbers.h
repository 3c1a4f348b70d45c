// Numbers on the command line. Every number is decimal, or hexadecimal with
// a 0x prefix or (as sg3_utils also accepts) an h suffix. A leading zero
// changes nothing: 0100 is one hundred, never octal. Signs are refused.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace cardscsi {

// Parses text as a number in [min, max]; throws UsageError naming `what`
// ("--lba", "size", ...) and the text otherwise.
std::uint64_t parse_number(const std::string& text, const std::string& what, std::uint64_t min = 0,
                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A byte count with an optional K, M, G or T suffix (powers of 1024).
std::uint64_t parse_size(const std::string& text, const std::string& what = "size");

}  // namespace cardscsi
