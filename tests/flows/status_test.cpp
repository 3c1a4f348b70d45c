// Outcomes under the outcome rule: CHECK CONDITION with the port driver's
// sense, BUSY status, and transfers shorter than the request.
#include "flow_fixture.h"

namespace flows {
namespace {

struct StatusFlow : ::testing::Test {
  Rig rig;
  sim::Disk* unit = nullptr;
  sim::MemoryImage* image = nullptr;
  StatusFlow() {
    image = &rig.m.memory_image(64 * kBlock);
    image->bytes() = Pattern(64 * kBlock, 3);
    unit = &rig.m.add_disk(4, 0, *image);
    rig.port.execute(4, 0, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, host::Direction::kNone);  // unit attention
  }
};

TEST_F(StatusFlow, CheckConditionReportsErrorWithSenseAndNegotiatesAgain) {
  Guarded buf(2 * kBlock);
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSdtrSent, 4), 1);
  auto r = rig.read(4, 1000, buf);  // beyond the end of the disk
  EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
  EXPECT_EQ(r.scsi_status, 0x02);
  ASSERT_TRUE(r.autosense_valid);
  EXPECT_EQ(r.sense[2] & 0x0F, sim::sense_key::kIllegalRequest);
  EXPECT_EQ(r.sense[12], 0x21);
  EXPECT_TRUE(buf.guards_intact());
  // The request sense that followed offered SDTR again.
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSdtrSent, 4), 1);
  EXPECT_EQ(rig.unit_byte(host::Miniport::ExtField::kSyncRegister, 4), 0xC0);
  rig.expect_clean();
}

TEST_F(StatusFlow, BusyStatusIsReportedBusy) {
  int calls = 0;
  unit->set_handler(0x28, [&](sim::Command& cmd) {
    ++calls;
    cmd.status = sim::Status::kBusy;
  });
  Guarded buf(kBlock);
  auto r = rig.read(4, 0, buf);
  EXPECT_EQ(r.srb_status, SRB_STATUS_BUSY);
  EXPECT_EQ(r.scsi_status, 0x08);
  EXPECT_EQ(r.attempts, host::PortDriver::kRetries + 1);
  EXPECT_EQ(calls, r.attempts);
  EXPECT_EQ(r.bytes, kBlock);  // nothing moved: the length is left as asked
  rig.expect_clean();
}

struct ShortRow {
  const char* name;
  std::size_t asked, sent;
  sim::Status status;
  UCHAR want_status;
  ULONG want_bytes;
};

// Parameterized tests print the row by its name.
void PrintTo(const ShortRow& row, std::ostream* os) { *os << row.name; }

// The parameter interface comes first: the machine makes the fixture large.
class ShortTransferTest : public ::testing::WithParamInterface<ShortRow>, public StatusFlow {};

TEST_P(ShortTransferTest, OutcomeRule) {
  const ShortRow& row = GetParam();
  unit->set_handler(0x28, [&](sim::Command& cmd) {
    cmd.data_in.assign(image->bytes().begin(), image->bytes().begin() + static_cast<std::ptrdiff_t>(row.sent));
    cmd.status = row.status;
  });
  Guarded buf(row.asked);
  auto r = rig.port.execute(4, 0, Read10(0, static_cast<std::uint16_t>((row.asked + kBlock - 1) / kBlock)), buf.data(),
                            static_cast<ULONG>(row.asked), host::Direction::kIn);
  EXPECT_EQ(r.srb_status, row.want_status);
  EXPECT_EQ(r.bytes, row.want_bytes);
  const std::size_t stored = std::min(row.asked, row.sent);
  EXPECT_TRUE(std::equal(buf.data(), buf.data() + stored, image->bytes().begin()));
  EXPECT_TRUE(std::all_of(buf.data() + stored, buf.data() + row.asked, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(buf.guards_intact());
  rig.expect_clean();
}

std::string RowName(const ::testing::TestParamInfo<ShortRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Rows, ShortTransferTest,
    ::testing::Values(
        ShortRow{"AllMoved", 1024, 1024, sim::Status::kGood, SRB_STATUS_SUCCESS, 1024},
        ShortRow{"ShortWithGoodStatus", 1024, 200, sim::Status::kGood, SRB_STATUS_DATA_OVERRUN, 200},
        ShortRow{"ShortWithCheckCondition", 1024, 200, sim::Status::kCheckCondition, SRB_STATUS_ERROR, 200},
        // A good status does not make a transfer of nothing a whole one.
        ShortRow{"NothingMovedWithGoodStatus", 1024, 0, sim::Status::kGood, SRB_STATUS_DATA_OVERRUN, 0},
        ShortRow{"OddLengthAtWidthFour", 1024, 333, sim::Status::kGood, SRB_STATUS_DATA_OVERRUN, 333},
        // More than asked: the buffer is filled, the surplus thrown away, and
        // the request reports it.
        ShortRow{"SurplusWithGoodStatus", 1000, 1024, sim::Status::kGood, SRB_STATUS_DATA_OVERRUN, 1000}),
    RowName);

}  // namespace
}  // namespace flows
