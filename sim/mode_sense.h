// MODE SENSE(6) and MODE SENSE(10) for the command sets: the parameter
// header, an optional block descriptor and the unit's pages, as SCSI-2
// lays them out. Nothing is changeable and nothing can be saved.
#pragma once

#include <cstdint>
#include <vector>

#include "target.h"

namespace sim {

struct ModeParameters {
  std::uint8_t medium_type = 0;
  std::uint8_t device_specific = 0;  // for a disk, bit 7 is WP
  // The block descriptor: number of blocks (above 0xFFFFFF: 0xFFFFFF) and
  // block length; omitted when block_length is 0 or the CDB sets DBD.
  std::uint64_t blocks = 0;
  std::uint32_t block_length = 0;
  // Each page whole, from its code byte on, in ascending order of code.
  std::vector<std::vector<std::uint8_t>> pages;
};

// Answers cmd (opcode 1Ah or 5Ah) from p: a page the unit does not keep, a
// subpage, or saved values are CHECK CONDITION with ILLEGAL REQUEST.
void answer_mode_sense(LogicalUnit& unit, Command& cmd, const ModeParameters& p);

}  // namespace sim
