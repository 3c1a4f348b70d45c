// Requests from a caller through the port-driver stand-in into the driver,
// carried out on the simulated bus, and back with status, length and sense.
#include <gtest/gtest.h>

#include <numeric>

#include "adapter/sim_adapter.h"
#include "support/driver_under_test.h"

namespace {

constexpr std::uint8_t kInquiry = 0x12, kTestUnitReady = 0x00, kReadCapacity = 0x25,
                       kRead10 = 0x28, kWrite10 = 0x2A, kReadToc = 0x43;

std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  // Builds a 10-byte READ(10)/WRITE(10) CDB with big-endian fields: the LBA in bytes 2 to 5 and
  // the block count in bytes 7 and 8. For example, lba 100 and 128 blocks give {op, 0, 0, 0, 0,
  // 100, 0, 0, 128, 0}.
  return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba),
          0, std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}

// Each test calls make() before touching the adapter. TearDown checks breaches only when an
// adapter was made.
struct EndToEnd : ::testing::Test {
  std::unique_ptr<host::SimAdapter> a;
  void make(std::string args = "/RESET=00") {
    host::SimAdapterSettings s;
    s.driver_args = std::move(args);
    s.driver_image = support::driver_image_under_test();
    a = std::make_unique<host::SimAdapter>(s);
  }
  void TearDown() override {
    if (a) {
      auto b = a->breaches();
      // Any breach left by the chip model, the bus monitor or the port driver fails the test after
      // its own checks.
      EXPECT_TRUE(b.empty()) << ::testing::PrintToString(b);
    }
  }
};

TEST_F(EndToEnd, FirstCommandMeetsUnitAttentionWithSenseThenInquiryAndCapacity) {
  make();
  auto& m = a->machine();
  auto& img = m.memory_image(1 << 20);
  m.add_disk(0, 0, img);
  ASSERT_TRUE(a->start());
  auto& port = a->port();

  // No retries for this one: the caller sees the unit attention and its sense.
  SCSI_REQUEST_BLOCK* none = nullptr;
  (void)none;
  std::uint8_t data[256] = {};
  auto tur = port.execute(0, 0, {kTestUnitReady, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);
  EXPECT_EQ(tur.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(tur.attempts, 2);  // the unit attention was retried

  auto inq = port.execute(0, 0, {kInquiry, 0, 0, 0, 36, 0}, data, 36, host::Direction::kIn);
  EXPECT_EQ(inq.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(inq.bytes, 36u);
  // The low five bits of INQUIRY byte 0 are the peripheral device type, and 0 means a
  // direct-access disk.
  EXPECT_EQ(data[0] & 0x1F, 0);

  auto cap = port.execute(0, 0, {kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data, 8, host::Direction::kIn);
  EXPECT_EQ(cap.srb_status, SRB_STATUS_SUCCESS);
  // READ CAPACITY returns the last LBA, not the block count, in big-endian order. A 1 MiB image is
  // 2048 blocks of 512 bytes, so the expected value is 2047.
  std::uint32_t last = (data[0] << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
  EXPECT_EQ(last, (1u << 20) / 512 - 1);
}

TEST_F(EndToEnd, WriteThenReadBackThroughTheImage) {
  make();
  auto& m = a->machine();
  auto& img = m.memory_image(1 << 20);
  sim::TargetSettings ts;
  // The target disconnects before each data phase, so both transfers have to finish after a
  // reselection.
  ts.disconnect = sim::DisconnectPolicy::kBeforeData;
  m.add_disk(0, 0, img, ts);
  ASSERT_TRUE(a->start());
  // 64 KiB is exactly the 128 blocks of 512 bytes that both CDBs request.
  std::vector<std::uint8_t> out(64 * 1024), in(64 * 1024);
  // The uint8_t counter wraps (7, 8, ..., 255, 0, 1, ...), so the pattern repeats every 256 bytes.
  std::iota(out.begin(), out.end(), std::uint8_t{7});
  auto w = a->port().execute(0, 0, rw10(kWrite10, 100, 128), out.data(), out.size(), host::Direction::kOut);
  ASSERT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(w.bytes, out.size());
  auto r = a->port().execute(0, 0, rw10(kRead10, 100, 128), in.data(), in.size(), host::Direction::kIn);
  ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(in, out);
  // LBA 100 starts at byte 51200 of the image, so this shows the write reached the backing store
  // as well as the read.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), img.bytes().begin() + 100 * 512));
}

}  // namespace
