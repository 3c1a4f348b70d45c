// The cardscsi command line: parses arguments, runs a command, and reports
// through the given streams. Returns the process exit status: 0 success,
// 1 the work failed, 2 a bad command line or bad input.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace cardscsi {

// stderr_is_terminal decides whether the progress bar is on when neither
// --progress nor --no-progress is given. `in` is what "-" names as an input
// file (standard input when null).
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool stderr_is_terminal = false, std::istream* in = nullptr);

// The CDB of raw: words of hexadecimal bytes, as sg_raw takes them, each
// with or without 0x: one or two digits are a byte ("0", "28"), longer
// words are byte pairs ("2800"); 6 to 16 bytes in all. Throws UsageError.
std::vector<std::uint8_t> parse_cdb(const std::vector<std::string>& words);

}  // namespace cardscsi
