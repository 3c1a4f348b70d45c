/*
 * Serves a disk's SCSI commands from an Image. The constructor registers one handler per opcode,
 * and each handler passes shared checks (transfer limit, ready(), in_range()) before it touches
 * data. Reads fill data_in at once. Writes, and verifies that compare bytes, instead set
 * data_out_length and an on_data_out callback that receives the initiator's bytes and acts on
 * them. Errors are answered through check_condition.
 */
#include "disk.h"

#include "bytes.h"
#include "mode_sense.h"

namespace sim {

Disk::Disk(Image& image)
    : LogicalUnit(0x00, false), image_(image), blocks_(image.size() / kBlockSize) {
  set_inquiry_strings("CARDSCSI", "SIM DISK", "1.0");
  set_handler(opcode::kTestUnitReady, [this](Command& c) { ready(c); });
  set_handler(opcode::kReadCapacity10, [this](Command& c) {
    if (!ready(c)) return;
    std::vector<std::uint8_t> d(8);
    // A last LBA that does not fit reads FFFFFFFFh: READ CAPACITY(16) tells it.
    const std::uint64_t last = blocks_ ? blocks_ - 1 : 0;
    // Example: 2^32 + 10 blocks gives a last LBA of 2^32 + 9, which does not fit and is reported
    // as FFFFFFFFh.
    put32(d, 0, last >= 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(last));
    put32(d, 4, kBlockSize);
    c.data_in = std::move(d);
  });
  set_handler(opcode::kServiceActionIn16, [this](Command& c) { read_capacity16(c); });
  set_handler(opcode::kRead16, [this](Command& c) { read_blocks(c, be64(&c.cdb[2]), be32(&c.cdb[10])); });
  set_handler(opcode::kWrite16, [this](Command& c) { write_blocks(c, be64(&c.cdb[2]), be32(&c.cdb[10])); });
  set_handler(opcode::kModeSense10, [this](Command& c) { mode_sense(c); });
  set_handler(opcode::kRead6, [this](Command& c) {
    // READ(6) carries a 21-bit LBA: the low five bits of byte 1 sit above bytes 2 and 3, so bytes
    // 01h, 02h, 03h give LBA 10203h (66,051).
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
    // This is the Start bit. While it is clear, every handler that calls ready() answers NOT READY
    // until a later START STOP UNIT sets it again.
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
  // Both bounds are checked: with 1,000 blocks, LBA 998 for 2 blocks passes and for 3 blocks
  // fails. A count of zero still needs an LBA below the block count.
  if (lba < blocks_ && lba + count <= blocks_) return true;
  check_condition(cmd, kSenseLbaOutOfRange);
  return false;
}

void Disk::read_capacity16(Command& cmd) {
  if ((cmd.cdb[1] & 0x1F) != 0x10) {  // the only service action kept
    check_condition(cmd, kSenseInvalidField);
    return;
  }
  if (!ready(cmd)) return;
  std::vector<std::uint8_t> d(32, 0);
  const std::uint64_t last = blocks_ ? blocks_ - 1 : 0;
  // The 64-bit last LBA goes out as two 32-bit words, high word first, followed by the block
  // length; the rest of the 32-byte reply stays zero.
  put32(d, 0, static_cast<std::uint32_t>(last >> 32));
  put32(d, 4, static_cast<std::uint32_t>(last));
  put32(d, 8, kBlockSize);
  reply(cmd, std::move(d), be32(&cmd.cdb[10]));
}

void Disk::read_blocks(Command& cmd, std::uint64_t lba, std::uint32_t count) {
  // The transfer limit is checked before readiness and range, so an oversized request gets INVALID
  // FIELD even on a stopped disk or at a bad LBA.
  if (count > kMaxTransferBlocks) {
    check_condition(cmd, kSenseInvalidField);
    return;
  }
  if (!ready(cmd) || !in_range(cmd, lba, count)) return;
  cmd.data_in.resize(std::size_t{count} * kBlockSize);
  image_.read(lba * kBlockSize, cmd.data_in);
}

void Disk::write_blocks(Command& cmd, std::uint64_t lba, std::uint32_t count) {
  if (count > kMaxTransferBlocks) {
    check_condition(cmd, kSenseInvalidField);
    return;
  }
  if (!ready(cmd) || !in_range(cmd, lba, count)) return;
  if (image_.read_only()) {
    check_condition(cmd, kSenseWriteProtected);
    return;
  }
  cmd.data_out_length = std::size_t{count} * kBlockSize;
  // Nothing is written here. data_out_length asks for the bytes, and this callback, once given
  // them, writes them at the lba it captured by value.
  cmd.on_data_out = [this, lba](Command&, const std::vector<std::uint8_t>& data) {
    image_.write(lba * kBlockSize, data);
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
  // The medium is read over the length of the received data and compared byte for byte; any
  // difference answers MISCOMPARE.
  cmd.on_data_out = [this, lba](Command& c, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> medium(data.size());
    image_.read(std::uint64_t{lba} * kBlockSize, medium);
    if (medium != data) check_condition(c, kSenseMiscompare);
  };
}

// Pages of a SCSI-2 direct-access device: read-write error recovery,
// caching (write cache off: writes reach the image at once) and control.
void Disk::mode_sense(Command& cmd) {
  ModeParameters p;
  p.device_specific = image_.read_only() ? 0x80 : 0x00;  // WP
  p.blocks = blocks_;
  p.block_length = kBlockSize;
  // Each page is its code, then the count of bytes that follow, then that many zero bytes: pages
  // 01h and 08h carry 10 bytes, page 0Ah carries 6.
  p.pages = {
      {0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x0A, 0x06, 0, 0, 0, 0, 0, 0},
  };
  answer_mode_sense(*this, cmd, p);
}

}  // namespace sim
