// The units as byte-addressed block devices, through the driver on the
// simulated machine: unaligned requests, the errors clients see, a pulled
// card. The disk's image is a file, read back here on its own to check
// what the target stored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "block_server.h"
#include "demo_iso.h"

namespace cardscsi {
namespace {

// Matches size=256K of unit 0 in serve_disk; the image file is expected to be exactly this long.
constexpr std::uint32_t kDiskBytes = 256 * 1024;

class BlockServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id so test processes running at once never share an
    // image, and any image left from an earlier run is removed before the session creates it.
    dir_ = std::filesystem::temp_directory_path() / ("cardscsi-nbd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    image_ = (dir_ / "disk.img").string();
    std::filesystem::remove(image_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The session is started before the BlockServer wraps it; every log line the server writes is
  // kept in log_ so tests can count and read them.
  void serve(std::vector<std::string> targets) {
    GlobalOptions g;
    g.targets = std::move(targets);
    session_ = std::make_unique<Session>(g);
    session_->start();
    server_ = std::make_unique<BlockServer>(*session_);
    server_->log = [this](const std::string& text) { log_.push_back(text); };
  }
  // Three units: a writable 256 KiB disk at target 0 backed by the image file, a 64 KiB read-only
  // disk at target 1, and a CD-ROM at target 3; each export is named target:lun.
  void serve_disk() { serve({"0=disk,size=256K,image=" + image_, "1=disk,size=64K,ro", "3=cdrom"}); }
  const BlockExport& unit(const char* name) {
    const BlockExport* e = server_->find(name);
    EXPECT_NE(e, nullptr) << name;
    return *e;
  }
  // Reads the image straight from the file system, apart from the driver, so comparisons check
  // what the target actually stored.
  std::vector<std::uint8_t> file_bytes() {
    std::ifstream in(image_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir_;
  std::string image_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<BlockServer> server_;
  std::vector<std::string> log_;
};

TEST_F(BlockServerTest, ExportsByAddressWithGeometry) {
  serve_disk();
  ASSERT_EQ(server_->exports().size(), 3u);
  const BlockExport& disk = unit("0:0");
  EXPECT_EQ(&disk, server_->find(""));   // the default export is the first unit
  EXPECT_EQ(&disk, server_->find("0"));  // LUN 0 may be left out
  ASSERT_TRUE(disk.geometry);
  EXPECT_EQ(disk.geometry->bytes(), kDiskBytes);
  EXPECT_EQ(disk.geometry->block_size, 512u);
  EXPECT_TRUE(disk.writable());
  EXPECT_FALSE(unit("1:0").writable());
  const BlockExport& cd = unit("3:0");
  EXPECT_EQ(cd.geometry->block_size, 2048u);
  EXPECT_FALSE(cd.writable());
  // 262144 bytes are 128 blocks of 2048.
  EXPECT_EQ(cd.description(), "cdrom, 262144 bytes in 2048-byte blocks, CARDSCSI SIM CD-ROM 1.0, read-only");
  // Rejected names: an absent target, an absent LUN, target 7, text that is not a number, and
  // three fields.
  for (const char* absent : {"4:0", "0:1", "7:0", "x", "0:0:0"}) EXPECT_EQ(server_->find(absent), nullptr) << absent;
}

// Writes that start and end anywhere, one after another: after each, the
// image file holds exactly the model; reads of the same ranges return it.
TEST_F(BlockServerTest, UnalignedWritesAndReadsLandExactly) {
  serve_disk();
  const BlockExport& disk = unit("0:0");
  // The model starts as the file's own content and takes each write at its offset; comparing the
  // whole file after every write catches bytes changed outside the written range.
  std::vector<std::uint8_t> model = file_bytes();
  ASSERT_EQ(model.size(), kDiskBytes);
  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
  };
  // For example {100, 1000} covers bytes 100 to 1099: the tail of block 0 (100 to 511), all of
  // block 1 (512 to 1023) and the head of block 2 (1024 to 1099).
  const Case cases[] = {
      {0, 512},                  // one whole block
      {100, 1000},               // part, whole, part
      {511, 2},                  // two parts of neighbouring blocks
      {700, 10},                 // inside one block
      {1000, 70000},             // across a transfer chunk (64 KiB)
      {4096, 3 * 65536},         // whole blocks in several chunks
      {kDiskBytes - 3, 3},       // the last bytes of the unit
  };
  std::uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", " << c.count << " bytes");
    std::vector<std::uint8_t> data(c.count);
    // The fill changes per case, so overlapping cases write different bytes; i * 7 wraps modulo
    // 256 when narrowed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(fill + i * 7);
    ++fill;
    ASSERT_EQ(server_->write(disk, data.data(), c.count, c.offset), 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(c.offset));
    ASSERT_EQ(file_bytes(), model);
  }
  // Reads come after all writes, so where ranges overlap the later write's bytes are the expected
  // ones; the 0xEE fill exposes any byte a read left unset.
  for (const Case& c : cases) {
    std::vector<std::uint8_t> got(c.count, 0xEE);
    ASSERT_EQ(server_->read(disk, got.data(), c.count, c.offset), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<std::ptrdiff_t>(c.offset)))
        << "offset " << c.offset;
  }
  EXPECT_EQ(server_->flush(disk), 0);
  EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(BlockServerTest, CdromReadsPartsOfItsLargerBlocks) {
  serve_disk();
  const std::vector<std::uint8_t> iso = make_demo_iso();
  std::vector<std::uint8_t> got(5000);
  // The range 31768 to 36767 starts 1048 bytes into block 15, crosses block 16 whole and ends
  // inside block 17, so both ends are parts of 2048-byte blocks.
  ASSERT_EQ(server_->read(unit("3:0"), got.data(), 5000, 32768 - 1000), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), iso.begin() + 32768 - 1000));
}

TEST_F(BlockServerTest, ErrorsClientsSee) {
  serve_disk();
  std::vector<std::uint8_t> buf(1024, 0x11);
  const auto before = file_bytes();
  // The CD-ROM and the read-only disk refuse writes; two bytes at the last byte run one past the
  // end, which a write reports as ENOSPC and a read as EINVAL.
  EXPECT_EQ(server_->write(unit("3:0"), buf.data(), 512, 0), EROFS);
  EXPECT_EQ(server_->write(unit("1:0"), buf.data(), 512, 0), EROFS);
  EXPECT_EQ(server_->write(unit("0:0"), buf.data(), 2, kDiskBytes - 1), ENOSPC);
  EXPECT_EQ(server_->read(unit("0:0"), buf.data(), 2, kDiskBytes - 1), EINVAL);
  EXPECT_EQ(file_bytes(), before);
  // One log line per refused request, and refusals leave the server not broken and the file
  // unchanged.
  EXPECT_EQ(log_.size(), 4u);
  EXPECT_FALSE(server_->broken());
}

TEST(ErrnoFor, StatusAndSenseToErrno) {
  // Builds fixed-format sense data: response code 0x70, sense key at byte 2, additional length 10
  // at byte 7 and ASC at byte 12, behind CHECK CONDITION status 0x02.
  auto with_sense = [](std::uint8_t key, std::uint8_t asc) {
    host::CommandResult r;
    r.srb_status = SRB_STATUS_ERROR;
    r.scsi_status = 0x02;
    r.autosense_valid = true;
    r.sense.assign(18, 0);
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
    return r;
  };
  host::CommandResult good;
  good.srb_status = SRB_STATUS_SUCCESS;
  good.bytes = 512;
  host::CommandResult short_read = good;
  short_read.bytes = 511;
  host::CommandResult overrun = good;
  overrun.srb_status = SRB_STATUS_DATA_OVERRUN;
  host::CommandResult no_device;
  no_device.srb_status = SRB_STATUS_SELECTION_TIMEOUT;
  struct Case {
    const char* what;
    host::CommandResult r;
    bool write;
    int expected;
  };
  const Case cases[] = {
      {"success", good, false, 0},
      {"fewer bytes than asked", short_read, false, EIO},
      {"data overrun", overrun, false, EIO},
      {"no device", no_device, true, EIO},
      {"write protected", with_sense(0x07, 0x27), true, EROFS},
      {"write past the end", with_sense(0x05, 0x21), true, ENOSPC},
      {"read past the end", with_sense(0x05, 0x21), false, EIO},
      {"medium error", with_sense(0x03, 0x11), false, EIO},
  };
  // 512 is the byte count asked for, so the 511-byte result is short; the same sense key and ASC
  // give ENOSPC for a write but EIO for a read.
  for (const Case& c : cases) EXPECT_EQ(errno_for(c.r, c.write, 512), c.expected) << c.what;
}

TEST(RwCdb, TenByteFormsUntilTheLbaOrCountOutgrowsThem) {
  struct Case {
    std::uint64_t lba;
    std::uint32_t blocks;
    std::vector<std::uint8_t> read;
  };
  // The ten-byte forms hold a 32-bit LBA and a 16-bit count. LBA 0xFFFFFFFF with one block fits,
  // but with two blocks the last block is 0x100000000, so the 16-byte form is used; a count of
  // 0x10000 also outgrows 16 bits.
  const Case cases[] = {
      {0x12345678, 0x9ABC, {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x9A, 0xBC, 0}},
      {0xFFFFFFFF, 1, {0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}},
      {0xFFFFFFFF, 2, {0x88, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}},
      {0x123456789A, 8, {0x88, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 0, 8, 0, 0}},
      {0, 0x10000, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rw_cdb(false, c.lba, c.blocks), c.read) << c.lba;
    std::vector<std::uint8_t> write = c.read;
    // Reads and writes differ only in the opcode byte: 0x28 becomes 0x2A and 0x88 becomes 0x8A.
    write[0] = write[0] == 0x28 ? 0x2A : 0x8A;
    EXPECT_EQ(rw_cdb(true, c.lba, c.blocks), write) << c.lba;
  }
}

// A pulled card fails the request in flight and every later one with EIO,
// each with its reason in the log; nothing is completed with wrong data.
TEST_F(BlockServerTest, PulledCardFailsEveryRequest) {
  serve_disk();
  const BlockExport& disk = unit("0:0");
  std::vector<std::uint8_t> buf(4096, 0xEE);
  // A good read before the card is pulled shows the failures below come from the removal and not
  // from the setup.
  ASSERT_EQ(server_->read(disk, buf.data(), 4096, 0), 0);
  session_->machine().remove_card();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(server_->read(disk, buf.data(), 4096, 0), EIO);
    EXPECT_EQ(server_->write(disk, buf.data(), 100, 10), EIO);
  }
  EXPECT_EQ(server_->flush(disk), EIO);
  // Five lines: two reads, two writes and the flush each log their reason; the first names the
  // 4096-byte read at offset 0 as eight 512-byte blocks.
  ASSERT_EQ(log_.size(), 5u);
  EXPECT_EQ(log_[0].rfind("READ(10) of 0:0 at LBA 0, 8 blocks: ", 0), 0u) << log_[0];
  EXPECT_FALSE(server_->broken());
}

}  // namespace
}  // namespace cardscsi
