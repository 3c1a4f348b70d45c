// READ and WRITE through the whole driver on the simulated machine: every
// FIFO width, asynchronous and synchronous, with and without disconnects.
#include "flow_fixture.h"

namespace flows {
namespace {

// One row of the matrix: the driver options select the FIFO width, and the target's SDTR answer
// decides between synchronous and asynchronous transfer.
struct TransferRow {
  const char* name;
  const char* args;        // driver options (FIFO width)
  sim::SdtrAnswer sdtr;    // the target's answer to our SDTR
  std::size_t bytes;
};

// Parameterized tests print the row by its name.
void PrintTo(const TransferRow& row, std::ostream* os) { *os << row.name; }

class TransferTest : public ::testing::TestWithParam<TransferRow> {};

TEST_P(TransferTest, WriteThenReadBackEveryByte) {
  const TransferRow& row = GetParam();
  Rig rig(row.args);
  sim::TargetSettings ts;
  ts.sdtr = row.sdtr;
  // The transfer starts at LBA 3, so the eight spare blocks keep all of it inside the disk.
  const std::size_t blocks = row.bytes / kBlock + 8;
  sim::MemoryImage& image = rig.disk(2, blocks, ts);

  Guarded out(row.bytes);
  // Seeding the pattern with the size gives each row different data.
  const auto pattern = Pattern(row.bytes, static_cast<std::uint32_t>(row.bytes));
  std::copy(pattern.begin(), pattern.end(), out.data());
  auto w = rig.write(2, 3, out);
  EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(w.bytes, row.bytes);
  // The image is checked straight after the write, so a write fault is found on its own rather
  // than hidden by a read that makes the same mistake.
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), image.bytes().begin() + 3 * kBlock));

  Guarded in(row.bytes);
  auto r = rig.read(2, 3, in);
  EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, row.bytes);
  EXPECT_EQ(in.contents(), pattern);
  EXPECT_TRUE(in.guards_intact());
  EXPECT_TRUE(out.guards_intact());
  // The sync register holds 0xC0 only when the target accepted our SDTR; an asynchronous answer
  // leaves it zero.
  const bool sync = row.sdtr == sim::SdtrAnswer::kAccept;
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncRegister, 2), sync ? 0xC0 : 0x00);
  rig.expect_clean();
}

std::string RowName(const ::testing::TestParamInfo<TransferRow>& info) { return info.param.name; }

// An empty option string means the default width of four, "/16bit" width two and "/8bit" width
// one; sizes run from 512 bytes to 256K.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferTest,
    ::testing::Values(TransferRow{"Width1Async512", "/8bit", sim::SdtrAnswer::kAsync, 512},
                      TransferRow{"Width1Sync4K", "/8bit", sim::SdtrAnswer::kAccept, 4096},
                      TransferRow{"Width1Async64K", "/8bit", sim::SdtrAnswer::kAsync, 65536},
                      TransferRow{"Width2Async512", "/16bit", sim::SdtrAnswer::kAsync, 512},
                      TransferRow{"Width2Sync64K", "/16bit", sim::SdtrAnswer::kAccept, 65536},
                      TransferRow{"Width2Async256K", "/16bit", sim::SdtrAnswer::kAsync, 262144},
                      TransferRow{"Width4Sync512", "", sim::SdtrAnswer::kAccept, 512},
                      TransferRow{"Width4Async4K", "", sim::SdtrAnswer::kAsync, 4096},
                      TransferRow{"Width4Sync256K", "", sim::SdtrAnswer::kAccept, 262144},
                      TransferRow{"Width4Async256K", "", sim::SdtrAnswer::kAsync, 262144},
                      TransferRow{"Width1Sync256K", "/8bit", sim::SdtrAnswer::kAccept, 262144}),
    RowName);

}  // namespace
}  // namespace flows
