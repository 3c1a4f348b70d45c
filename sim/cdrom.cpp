#include "cdrom.h"

#include "bytes.h"
#include "mode_sense.h"

namespace sim {

CdRom::CdRom(Image& image)
    : LogicalUnit(0x05, true), image_(image), blocks_(image.size() / kBlockSize) {
  set_inquiry_strings("CARDSCSI", "SIM CD-ROM", "1.0");
  set_handler(opcode::kReadCapacity10, [this](Command& c) {
    std::vector<std::uint8_t> d(8);
    const std::uint64_t last = blocks_ ? blocks_ - 1 : 0;
    put32(d, 0, last >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(last));
    put32(d, 4, kBlockSize);
    c.data_in = std::move(d);
  });
  set_handler(opcode::kModeSense6, [this](Command& c) { mode_sense(c); });
  set_handler(opcode::kModeSense10, [this](Command& c) { mode_sense(c); });
  set_handler(opcode::kRead10, [this](Command& c) { read10(c); });
  set_handler(opcode::kReadToc, [this](Command& c) { read_toc(c); });
}

void CdRom::read10(Command& cmd) {
  std::uint32_t lba = be32(&cmd.cdb[2]);
  std::uint16_t n = be16(&cmd.cdb[7]);
  if (std::uint64_t{lba} + n > blocks_ || (n == 0 && lba >= blocks_)) {
    check_condition(cmd, kSenseLbaOutOfRange);
    return;
  }
  cmd.data_in.resize(std::size_t{n} * kBlockSize);
  image_.read(std::uint64_t{lba} * kBlockSize, cmd.data_in);
}

// Pages of a SCSI-2 CD-ROM device: read error recovery and the CD-ROM
// parameters (60 MSF seconds a minute, 75 frames a second); medium type
// 01h, a 120 mm data disc.
void CdRom::mode_sense(Command& cmd) {
  ModeParameters p;
  p.medium_type = 0x01;
  p.blocks = blocks_;
  p.block_length = kBlockSize;
  p.pages = {
      {0x01, 0x06, 0, 0, 0, 0, 0, 0},
      {0x0D, 0x06, 0, 0, 0x00, 60, 0x00, 75},
  };
  answer_mode_sense(*this, cmd, p);
}

// READ TOC, format 0: one data track (1) and the lead-out (AAh), as LBAs
// or, with MSF set, as minute/second/frame (75 frames a second, 2 s pre-gap).
void CdRom::read_toc(Command& cmd) {
  const bool msf = (cmd.cdb[1] & 0x02) != 0;
  const std::uint8_t format = cmd.cdb[9] >> 6;
  const std::uint8_t start = cmd.cdb[6];
  if (format != 0 || (start > 1 && start != 0xAA)) {
    check_condition(cmd, kSenseInvalidField);
    return;
  }
  auto address = [&](std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t lba) {
    if (!msf) {
      put32(d, at, lba);
      return;
    }
    std::uint32_t f = lba + 150;
    d[at] = 0;
    d[at + 1] = static_cast<std::uint8_t>(f / (75 * 60));
    d[at + 2] = static_cast<std::uint8_t>((f / 75) % 60);
    d[at + 3] = static_cast<std::uint8_t>(f % 75);
  };
  std::vector<std::uint8_t> d(4, 0);
  d[2] = 1;  // first track
  d[3] = 1;  // last track
  auto track = [&](std::uint8_t number, std::uint32_t lba) {
    std::size_t at = d.size();
    d.resize(at + 8, 0);
    d[at + 1] = 0x14;  // ADR 1, control: data track
    d[at + 2] = number;
    address(d, at + 4, lba);
  };
  if (start <= 1) track(1, 0);
  track(0xAA, static_cast<std::uint32_t>(blocks_));
  std::size_t len = d.size() - 2;
  d[0] = static_cast<std::uint8_t>(len >> 8);
  d[1] = static_cast<std::uint8_t>(len);
  reply(cmd, std::move(d), be16(&cmd.cdb[7]));
}

}  // namespace sim
