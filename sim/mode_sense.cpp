/*
 * Builds the MODE SENSE(6) or MODE SENSE(10) reply from a ModeParameters set. It decodes the CDB,
 * picks the requested pages and lays out the header, the optional block descriptor and the pages.
 * The length field is filled in last, and LogicalUnit::reply trims the result to the allocation
 * length. Saved values, a subpage or a page the unit does not keep end in CHECK CONDITION instead.
 */
#include "mode_sense.h"

#include "bytes.h"

namespace sim {

namespace {

// SAVING PARAMETERS NOT SUPPORTED.
constexpr Sense kSenseSavingNotSupported{sense_key::kIllegalRequest, 0x39, 0x00};

}  // namespace

void answer_mode_sense(LogicalUnit& unit, Command& cmd, const ModeParameters& p) {
  const bool ten = cmd.opcode() == opcode::kModeSense10;
  const bool dbd = (cmd.cdb[1] & 0x08) != 0;
  const std::uint8_t page = cmd.cdb[2] & 0x3F;
  const std::uint8_t control = cmd.cdb[2] >> 6;  // 0 current, 1 changeable, 2 default, 3 saved
  const std::uint8_t subpage = cmd.cdb[3];
  // The allocation length is one byte at CDB byte 4 for the 6-byte form, and a big-endian 16-bit
  // value at bytes 7-8 for the 10-byte form.
  const std::size_t allocation = ten ? be16(&cmd.cdb[7]) : cmd.cdb[4];
  if (control == 3) {
    unit.check_condition(cmd, kSenseSavingNotSupported);
    return;
  }
  std::vector<std::vector<std::uint8_t>> chosen;
  for (const auto& pg : p.pages)
    if (page == 0x3F || (pg[0] & 0x3F) == page) chosen.push_back(pg);
  if (subpage != 0 || chosen.empty()) {
    unit.check_condition(cmd, kSenseInvalidField);
    return;
  }
  const std::size_t header = ten ? 8 : 4;
  std::vector<std::uint8_t> d(header, 0);
  d[ten ? 2 : 1] = p.medium_type;
  d[ten ? 3 : 2] = p.device_specific;
  if (!dbd && p.block_length) {
    // The descriptor's block count has 24 bits, so 0x1000000 blocks is reported as 0xFFFFFF.
    const std::uint64_t n = p.blocks > 0xFFFFFF ? 0xFFFFFF : p.blocks;
    d.insert(d.end(), {0x00, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n), 0x00, static_cast<std::uint8_t>(p.block_length >> 16),
                       static_cast<std::uint8_t>(p.block_length >> 8), static_cast<std::uint8_t>(p.block_length)});
    d[ten ? 7 : 3] = 8;
  }
  for (auto pg : chosen) {
    // Changeable values are a mask: nothing here can be changed.
    if (control == 1) std::fill(pg.begin() + 2, pg.end(), 0);
    pg[0] &= 0x3F;  // PS 0: the page cannot be saved
    d.insert(d.end(), pg.begin(), pg.end());
  }
  if (ten) {
    // The mode data length excludes its own field. For example, 8 header bytes, an 8-byte
    // descriptor and one 12-byte page make 28 bytes, which gives a length of 26.
    const std::size_t length = d.size() - 2;
    d[0] = static_cast<std::uint8_t>(length >> 8);
    d[1] = static_cast<std::uint8_t>(length);
  } else {
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
  }
  LogicalUnit::reply(cmd, std::move(d), allocation);
}

}  // namespace sim
