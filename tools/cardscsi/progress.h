// A progress bar on standard error for long work, in nbdcopy's manner:
// redrawn in place with a carriage return, erased when done.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace cardscsi {

class Progress {
 public:
  Progress(std::ostream& err, bool enabled, std::string label, std::uint64_t total);
  ~Progress();  // finishes
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::uint64_t done);
  void finish();

  // The bar for a fraction, e.g. "█████▌        [ 42%] dump"; width is the bar's cells.
  static std::string bar(double fraction, unsigned width);

 private:
  std::ostream& err_;
  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  int last_permille_ = -1;
  bool drawn_ = false;
};

}  // namespace cardscsi
