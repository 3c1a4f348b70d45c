// A direct-access disk with 512-byte blocks, backed by an image; writes
// reach the image. A read-only image refuses writes with DATA PROTECT.
#pragma once

#include "image.h"
#include "target.h"

namespace sim {

class Disk : public LogicalUnit {
 public:
  static constexpr std::uint32_t kBlockSize = 512;

  // The image's size is taken in whole blocks; a trailing part block is
  // not addressable.
  explicit Disk(Image& image);

  std::uint64_t blocks() const { return blocks_; }
  // The most blocks one READ or WRITE moves (READ(16) and WRITE(16) may ask
  // for more; they are refused as an invalid field, as a device with a
  // maximum transfer length does).
  static constexpr std::uint32_t kMaxTransferBlocks = 0xFFFF;
  bool started() const { return started_; }

 private:
  void read_blocks(Command& cmd, std::uint64_t lba, std::uint32_t count);
  void write_blocks(Command& cmd, std::uint64_t lba, std::uint32_t count);
  void read_capacity16(Command& cmd);
  bool in_range(Command& cmd, std::uint64_t lba, std::uint64_t count);
  bool ready(Command& cmd);
  void mode_sense(Command& cmd);
  void verify(Command& cmd);

  Image& image_;
  std::uint64_t blocks_;
  bool started_ = true;
};

}  // namespace sim
