// The cardscsi command line: parses arguments, runs a command, and reports
// through the given streams. Returns the process exit status: 0 success,
// 1 the work failed, 2 a bad command line or bad input.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace cardscsi {

// stderr_is_terminal decides whether the progress bar is on when neither
// --progress nor --no-progress is given.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            bool stderr_is_terminal = false);

}  // namespace cardscsi
