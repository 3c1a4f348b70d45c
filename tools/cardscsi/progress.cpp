/*
 * Draws the progress bar: update redraws it after a carriage return only when the value in tenths
 * of a percent changes, and finish overwrites it with spaces. The destructor calls finish, so a
 * bar that was drawn is always erased.
 */
#include "progress.h"

#include <fmt/format.h>

#include <ostream>

namespace cardscsi {

Progress::Progress(std::ostream& err, bool enabled, std::string label, std::uint64_t total)
    : err_(err), enabled_(enabled && total > 0), label_(std::move(label)), total_(total) {}

Progress::~Progress() { finish(); }

std::string Progress::bar(double fraction, unsigned width) {
  static const char* const kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  // For fraction 0.42 and width 40, eighths is 134, which gives 16 full cells, one "▊" for the
  // remainder 6, 23 spaces and " [ 42%]".
  auto eighths = static_cast<unsigned>(fraction * width * 8);
  std::string out;
  unsigned cells = 0;
  for (; cells < eighths / 8; ++cells) out += "█";
  if (cells < width && eighths % 8) out += kEighths[eighths % 8], ++cells;
  for (; cells < width; ++cells) out += ' ';
  return out + fmt::format(" [{:3.0f}%]", fraction * 100);
}

void Progress::update(std::uint64_t done) {
  if (!enabled_) return;
  // Redraws happen at most once per tenth of a percent; a zero total_ never gets here because
  // enabled_ is false then.
  int permille = static_cast<int>(done * 1000 / total_);
  if (permille == last_permille_) return;
  last_permille_ = permille;
  err_ << '\r' << bar(static_cast<double>(done) / static_cast<double>(total_), 40) << ' ' << label_ << std::flush;
  drawn_ = true;
}

void Progress::finish() {
  if (!drawn_) return;
  // 40 cells plus 8 columns for " [xxx%]" and the space before the label.
  err_ << '\r' << std::string(40 + 8 + label_.size(), ' ') << '\r' << std::flush;
  drawn_ = false;
}

}  // namespace cardscsi
