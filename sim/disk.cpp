#include "disk.h"

#include "bytes.h"

namespace sim {

Disk::Disk(Image& image)
    : LogicalUnit(0x00, false), image_(image), blocks_(static_cast<std::uint32_t>(image.size() / kBlockSize)) {
  set_inquiry_strings("CARDSCSI", "SIM DISK", "1.0");
  set_handler(opcode::kTestUnitReady, [this](Command& c) { ready(c); });
  set_handler(opcode::kReadCapacity10, [this](Command& c) {
    if (!ready(c)) return;
    std::vector<std::uint8_t> d(8);
    put32(d, 0, blocks_ ? blocks_ - 1 : 0);
    put32(d, 4, kBlockSize);
    c.data_in = std::move(d);
  });
  set_handler(opcode::kRead6, [this](Command& c) {
    std::uint32_t lba = ((c.cdb[1] & 0x1Fu) << 16) | (c.cdb[2] << 8) | c.cdb[3];
    read_blocks(c, lba, c.cdb[4] ? c.cdb[4] : 256);  // READ(6): 0 blocks means 256
  });
  set_handler(opcode::kRead10, [this](Command& c) { read_blocks(c, be32(&c.cdb[2]), be16(&c.cdb[7])); });
  set_handler(opcode::kWrite6, [this](Command& c) {
    std::uint32_t lba = ((c.cdb[1] & 0x1Fu) << 16) | (c.cdb[2] << 8) | c.cdb[3];
    write_blocks(c, lba, c.cdb[4] ? c.cdb[4] : 256);
  });
  set_handler(opcode::kWrite10, [this](Command& c) { write_blocks(c, be32(&c.cdb[2]), be16(&c.cdb[7])); });
  set_handler(opcode::kModeSense6, [this](Command& c) { mode_sense(c); });
  set_handler(opcode::kStartStopUnit, [this](Command& c) {
    if (c.cdb[4] & 0x02) {  // LoEj: a fixed disk has nothing to eject
      check_condition(c, kSenseInvalidField);
      return;
    }
    started_ = (c.cdb[4] & 0x01) != 0;
  });
  set_handler(opcode::kVerify10, [this](Command& c) { verify(c); });
  set_handler(opcode::kSynchronizeCache10, [this](Command& c) {
    if (!ready(c)) return;
    std::uint32_t lba = be32(&c.cdb[2]);
    std::uint16_t n = be16(&c.cdb[7]);
    if (!in_range(c, lba, n)) return;
    // Writes reach the image as they arrive; this puts them on stable
    // storage. A failure to do so is the medium's write error.
    try {
      image_.flush();
    } catch (const ImageError&) {
      check_condition(c, {sense_key::kMediumError, 0x0C, 0x00});
    }
  });
}

bool Disk::ready(Command& cmd) {
  if (started_) return true;
  check_condition(cmd, kSenseNotReady);
  return false;
}

bool Disk::in_range(Command& cmd, std::uint64_t lba, std::uint64_t count) {
  if (lba < blocks_ && lba + count <= blocks_) return true;
  check_condition(cmd, kSenseLbaOutOfRange);
  return false;
}

void Disk::read_blocks(Command& cmd, std::uint32_t lba, std::uint32_t count) {
  if (!ready(cmd) || !in_range(cmd, lba, count)) return;
  cmd.data_in.resize(std::size_t{count} * kBlockSize);
  image_.read(std::uint64_t{lba} * kBlockSize, cmd.data_in);
}

void Disk::write_blocks(Command& cmd, std::uint32_t lba, std::uint32_t count) {
  if (!ready(cmd) || !in_range(cmd, lba, count)) return;
  if (image_.read_only()) {
    check_condition(cmd, kSenseWriteProtected);
    return;
  }
  cmd.data_out_length = std::size_t{count} * kBlockSize;
  cmd.on_data_out = [this, lba](Command&, const std::vector<std::uint8_t>& data) {
    image_.write(std::uint64_t{lba} * kBlockSize, data);
  };
}

void Disk::verify(Command& cmd) {
  if (!ready(cmd)) return;
  std::uint32_t lba = be32(&cmd.cdb[2]);
  std::uint16_t n = be16(&cmd.cdb[7]);
  if (!in_range(cmd, lba, n)) return;
  if ((cmd.cdb[1] & 0x02) == 0) return;  // BytChk 0: a medium check, always good here
  // BytChk 1: compare the initiator's data with the medium.
  cmd.data_out_length = std::size_t{n} * kBlockSize;
  cmd.on_data_out = [this, lba](Command& c, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> medium(data.size());
    image_.read(std::uint64_t{lba} * kBlockSize, medium);
    if (medium != data) check_condition(c, kSenseMiscompare);
  };
}

void Disk::mode_sense(Command& cmd) {
  const bool dbd = (cmd.cdb[1] & 0x08) != 0;
  const std::uint8_t page = cmd.cdb[2] & 0x3F;
  const std::uint8_t control = cmd.cdb[2] >> 6;  // 0 current, 1 changeable, 2 default, 3 saved
  if (control == 3) {
    check_condition(cmd, {sense_key::kIllegalRequest, 0x39, 0x00});  // saving parameters not supported
    return;
  }
  if (page != 0x00 && page != 0x08 && page != 0x3F) {
    check_condition(cmd, kSenseInvalidField);
    return;
  }
  std::vector<std::uint8_t> d(4, 0);
  d[2] = image_.read_only() ? 0x80 : 0x00;  // WP
  if (!dbd) {
    d[3] = 8;
    std::vector<std::uint8_t> bd(8, 0);
    std::uint32_t n = blocks_ > 0xFFFFFF ? 0xFFFFFF : blocks_;
    bd[1] = static_cast<std::uint8_t>(n >> 16);
    bd[2] = static_cast<std::uint8_t>(n >> 8);
    bd[3] = static_cast<std::uint8_t>(n);
    bd[5] = static_cast<std::uint8_t>(kBlockSize >> 16);
    bd[6] = static_cast<std::uint8_t>(kBlockSize >> 8);
    bd[7] = static_cast<std::uint8_t>(kBlockSize);
    d.insert(d.end(), bd.begin(), bd.end());
  }
  if (page == 0x08 || page == 0x3F) {
    // Caching page: write cache disabled; nothing is changeable.
    std::vector<std::uint8_t> p(12, 0);
    p[0] = 0x08;
    p[1] = 10;
    d.insert(d.end(), p.begin(), p.end());
  }
  d[0] = static_cast<std::uint8_t>(d.size() - 1);
  reply(cmd, std::move(d), cmd.cdb[4]);
}

}  // namespace sim
