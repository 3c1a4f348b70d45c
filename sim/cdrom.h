// A CD-ROM with 2048-byte blocks, backed by a read-only ISO image, with one
// data track.
#pragma once

#include "image.h"
#include "target.h"

namespace sim {

class CdRom : public LogicalUnit {
 public:
  static constexpr std::uint32_t kBlockSize = 2048;

  explicit CdRom(Image& image);
  std::uint64_t blocks() const { return blocks_; }

 private:
  void read10(Command& cmd);
  void read_toc(Command& cmd);
  void mode_sense(Command& cmd);

  Image& image_;
  std::uint64_t blocks_;
};

}  // namespace sim
