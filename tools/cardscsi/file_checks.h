// The files one run touches, checked against each other before anything is
// opened: an output that is the same file as an image, an input or another
// output (by name, through a symbolic link or a hard link) would replace
// what the run reads or writes.
#pragma once

#include <string>
#include <vector>

namespace cardscsi {

struct FileUse {
  enum Kind { kOutput, kInput, kImage };
  Kind kind;
  std::string path;  // "-": standard output or input
  std::string role;  // how the command line names it: "-o", "--trace-vcd", "the image of target 0:0"
};

// Throws UsageError when an output is the same file as any other use.
// Devices and FIFOs are not files that could be lost, and are not checked.
void check_file_uses(const std::vector<FileUse>& uses);

}  // namespace cardscsi
