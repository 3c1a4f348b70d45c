// Arbitration, selection and reselection against the scripted chip: the
// exact register sequences, the poll counts of the SCSI-2 selection
// time-out, and the bus timing between the steps.
#include <gtest/gtest.h>

#include <memory>

#include "support/driver_fixture.h"
#include "support/chip_contract.h"

namespace {
using namespace contract;

using testing_support::ChipAccess;
using testing_support::kChipBase;
using testing_support::R;
using testing_support::ScriptedDriver;
using testing_support::W;
using Seq = std::vector<ChipAccess>;

void Append(Seq& seq, const Seq& more) { seq.insert(seq.end(), more.begin(), more.end()); }
void Repeat(Seq& seq, const ChipAccess& a, std::size_t n) { seq.insert(seq.end(), n, a); }

// A driver whose active unit has a request for target 3.
struct Selection : ::testing::Test {
  // On the heap: the machine is large, and a parameterized fixture's vptr
  // checks do not reach across a megabyte of base class.
  std::unique_ptr<ScriptedDriver> owned = std::make_unique<ScriptedDriver>();
  ScriptedDriver& drv = *owned;
  UnitExtension unit{};
  SCSI_REQUEST_BLOCK srb{};
  // Virtual time of each chip access, in order.
  std::vector<sim::Nanos> times;

  Selection() {
    srb.TargetId = 3;
    srb.SrbStatus = SRB_STATUS_PENDING;
    unit.Srb = &srb;
    drv.ext().ActiveUnit = &unit;
    drv.io.set_observer([this](const sim::IoAccess& a) {
      if (a.port >= kChipBase && a.port < kChipBase + 16) times.push_back(a.time);
    });
  }
  DeviceExtension& ext() { return drv.ext(); }

  // Index of the first access equal to a, at or after from.
  std::size_t find(const ChipAccess& a, std::size_t from = 0) const {
    const auto& acc = drv.chip.accesses();
    for (std::size_t i = from; i < acc.size(); ++i)
      if (acc[i] == a) return i;
    ADD_FAILURE() << "no " << to_string(a);
    return 0;
  }
  sim::Nanos gap(std::size_t from, std::size_t to) const { return times.at(to) - times.at(from); }
};

// Up to and including the start of arbitration.
Seq ArbitrationStart() {
  return {W(kMode, 0x00), W(kCtrl, 0x00), W(kSync, 0x00), W(kIdBus, 0x00),
          W(kBus, 0x00),  W(kIdBus, 0x80), W(kMode, 0x04)};
}

// From arbitration won to BSY released for the target (own ID 7, target 3).
Seq SelectionStart() {
  return {W(kBus, 0x86), W(kMode, 0x08), W(kIdBus, 0x88), W(kBus, 0x8E),
          W(kBus, 0x8A)};
}

Seq SelectionAnswered() {
  return {W(kBus, 0x88), W(kCtrl, 0x80), W(kMode, 0x01), W(kMode, 0x00)};
}

// Arbitration won on read n (1..81): the selection that follows is the same
// whichever read saw it.
class ArbitrationWon : public Selection, public ::testing::WithParamInterface<int> {};

TEST_P(ArbitrationWon, SelectsWithAtn) {
  const int n = GetParam();
  drv.chip.queue_repeat(kCtrl, 0x00, n - 1);
  drv.chip.queue(kCtrl, {0x02});
  drv.chip.queue(kBus, {0x01});  // the target answers with BSY at once

  EXPECT_EQ(ArbitrateAndSelect(&ext()), TRUE);

  Seq expected = ArbitrationStart();
  Repeat(expected, R(kCtrl, 0x00), n - 1);
  expected.push_back(R(kCtrl, 0x02));
  Append(expected, SelectionStart());
  expected.push_back(R(kBus, 0x01));
  Append(expected, SelectionAnswered());
  EXPECT_EQ(to_string(drv.chip.accesses()), to_string(expected));
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_PENDING);

  // Bus timing: arbitration delay before the outcome is read, then the ID
  // bits after bus clear + settle, deskew pairs around BSY's release, and a
  // deskew pair after the target's BSY before SEL goes.
  const std::size_t arbitrate = find(W(kMode, 0x04));
  EXPECT_GE(gap(arbitrate, arbitrate + 1), 2400u);  // SCSI-2 arbitration delay
  EXPECT_GE(gap(find(W(kMode, 0x08)), find(W(kIdBus, 0x88))), 3 * sim::kMicrosecond);
  EXPECT_GE(gap(find(W(kBus, 0x8E)), find(W(kBus, 0x8A))), 2 * sim::kMicrosecond);
  EXPECT_GE(gap(find(W(kBus, 0x8A)), find(R(kBus, 0x01))), 5 * sim::kMicrosecond);
  EXPECT_GE(gap(find(R(kBus, 0x01)), find(W(kBus, 0x88))), 1 * sim::kMicrosecond);
}

INSTANTIATE_TEST_SUITE_P(OnRead, ArbitrationWon, ::testing::Values(1, 80, 81));

TEST_F(Selection, ArbitrationLostAfter81Reads) {
  drv.chip.set_default(kCtrl, 0x00);

  EXPECT_EQ(ArbitrateAndSelect(&ext()), FALSE);

  Seq expected = ArbitrationStart();
  Repeat(expected, R(kCtrl, 0x00), 81);
  Append(expected, {W(kMode, 0x01), W(kMode, 0x00), W(kIdBus, 0x00)});
  EXPECT_EQ(to_string(drv.chip.accesses()), to_string(expected));
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_BUSY);
}

TEST_F(Selection, TimeOutAfter25000Plus22Polls) {
  drv.chip.queue(kCtrl, {0x02});
  drv.chip.set_default(kBus, 0x00);
  const auto stalled = drv.port.stalled_us();

  EXPECT_EQ(ArbitrateAndSelect(&ext()), FALSE);

  Seq expected = ArbitrationStart();
  expected.push_back(R(kCtrl, 0x02));
  Append(expected, SelectionStart());
  Repeat(expected, R(kBus, 0x00), 25000);
  expected.push_back(W(kIdBus, 0x00));  // data bus released, SEL and ATN held
  Repeat(expected, R(kBus, 0x00), 22);
  Append(expected, {W(kBus, 0x00), W(kMode, 0x01), W(kMode, 0x00)});
  EXPECT_EQ(drv.chip.accesses(), expected);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
  // 250 ms selection time-out, then the selection abort time.
  EXPECT_EQ(drv.port.stalled_us() - stalled, 6u + 3 + 2 + 5 + 25022u * 10);
  const std::size_t withdrawn = find(W(kIdBus, 0x00), find(W(kBus, 0x8A)));
  EXPECT_GE(gap(find(W(kBus, 0x8A)), withdrawn), 250 * sim::kMillisecond);
  EXPECT_GE(gap(withdrawn, drv.chip.accesses().size() - 3), 200 * sim::kMicrosecond);
}

// The target answers on poll n of the selection wait (n > 25000: on one of
// the 22 polls after the ID bits were withdrawn).
class LateAnswer : public Selection, public ::testing::WithParamInterface<int> {};

TEST_P(LateAnswer, SelectionSucceeds) {
  const int n = GetParam();
  drv.chip.queue(kCtrl, {0x02});
  drv.chip.queue_repeat(kBus, 0x00, n - 1);
  drv.chip.queue(kBus, {0x01});

  EXPECT_EQ(ArbitrateAndSelect(&ext()), TRUE);

  Seq expected = ArbitrationStart();
  expected.push_back(R(kCtrl, 0x02));
  Append(expected, SelectionStart());
  Repeat(expected, R(kBus, 0x00), std::min(n - 1, 25000));
  if (n > 25000) {
    expected.push_back(W(kIdBus, 0x00));
    Repeat(expected, R(kBus, 0x00), n - 1 - 25000);
  }
  expected.push_back(R(kBus, 0x01));
  Append(expected, SelectionAnswered());  // the ID bits stay withdrawn
  EXPECT_EQ(drv.chip.accesses(), expected);
  EXPECT_EQ(srb.SrbStatus, SRB_STATUS_PENDING);
}

INSTANTIATE_TEST_SUITE_P(OnPoll, LateAnswer, ::testing::Values(2, 25000, 25001, 25006, 25022));

// ---------------------------------------------------------------- reselection

struct Reselection : Selection {
  Reselection() {
    ext().ReselectTarget = 6;
    ext().BusFree = 1;
    ext().BusPhase = 0;
  }
};

struct ReselectCase {
  UCHAR id_byte;
  UCHAR target;
};

class ReselectionIds : public Reselection, public ::testing::WithParamInterface<ReselectCase> {};

TEST_P(ReselectionIds, AnswersAndTakesTheHighestOtherId) {
  const ReselectCase c = GetParam();
  // BSY still up at the first read; then SEL+I/O without BSY; after our BSY
  // SEL stays for one read, then goes.
  drv.chip.queue(kBus, {0x25, 0x24, 0x25, 0x05});
  drv.chip.queue(kIdBus, {c.id_byte});

  EXPECT_EQ(HandleReselection(&ext()), TRUE);

  const Seq expected = {W(kBus, 0x80),   R(kBus, 0x25),  R(kBus, 0x24),
                        R(kIdBus, c.id_byte), W(kBus, 0x84), R(kBus, 0x25),
                        R(kBus, 0x05),   W(kBus, 0x80),  W(kMode, 0x01),
                        W(kMode, 0x08),  W(kCtrl, 0x80)};
  EXPECT_EQ(to_string(drv.chip.accesses()), to_string(expected));
  EXPECT_EQ(ext().ReselectTarget, c.target);
  EXPECT_EQ(ext().BusFree, 0u);
}

INSTANTIATE_TEST_SUITE_P(IdBytes, ReselectionIds,
                         ::testing::Values(ReselectCase{0x81, 0}, ReselectCase{0x80, 0},
                                           ReselectCase{0xA4, 5}, ReselectCase{0xC0, 6}));

TEST_F(Reselection, StatusWithoutIoIsNoReselection) {
  drv.chip.queue(kBus, {0x20});
  EXPECT_EQ(HandleReselection(&ext()), FALSE);
  EXPECT_EQ(drv.chip.accesses(), (Seq{W(kBus, 0x80), R(kBus, 0x20)}));
  EXPECT_EQ(ext().ReselectTarget, 6);
  EXPECT_EQ(ext().BusFree, 1u);
  EXPECT_EQ(ext().BusPhase, 0);
}

TEST_F(Reselection, IdByteWithoutOurBitIsForAnotherInitiator) {
  drv.chip.queue(kBus, {0x24});
  drv.chip.queue(kIdBus, {0x41});
  EXPECT_EQ(HandleReselection(&ext()), FALSE);
  EXPECT_EQ(drv.chip.accesses(),
            (Seq{W(kBus, 0x80), R(kBus, 0x24), R(kIdBus, 0x41)}));
  EXPECT_EQ(ext().ReselectTarget, 6);
  EXPECT_EQ(ext().BusFree, 1u);
}

// SEL never released: 1,000,000 reads, then the time-out marker, the bus
// counted free, and our own BSY withdrawn.
TEST_F(Reselection, SelNeverReleasedTimesOutAndReleasesBsy) {
  ext().BusFree = 0;
  drv.chip.queue(kBus, {0x24});
  drv.chip.queue(kIdBus, {0x88});
  drv.chip.set_default(kBus, 0x25);

  EXPECT_EQ(HandleReselection(&ext()), FALSE);

  Seq expected = {W(kBus, 0x80), R(kBus, 0x24), R(kIdBus, 0x88), W(kBus, 0x84)};
  Repeat(expected, R(kBus, 0x25), 1000000);
  expected.push_back(W(kBus, 0x80));
  EXPECT_EQ(drv.chip.accesses(), expected);
  EXPECT_EQ(ext().BusPhase, 0xFF);
  EXPECT_EQ(ext().BusFree, 1u);
  EXPECT_EQ(ext().ReselectTarget, 6);
}

// BSY that never goes (another connection on the bus): the wait is bounded,
// and we give up without answering.
TEST_F(Reselection, BsyNeverReleasedGivesUpWithinAMillisecond) {
  drv.chip.set_default(kBus, 0x25);
  const auto start = drv.clock.now();
  EXPECT_EQ(HandleReselection(&ext()), FALSE);
  EXPECT_LE(drv.clock.now() - start, 2 * sim::kMillisecond);
  for (const auto& a : drv.chip.accesses()) {
    EXPECT_FALSE(a.write && !(a == W(kBus, 0x80))) << to_string(a);
    EXPECT_NE(a.reg, unsigned{kIdBus});
  }
  EXPECT_EQ(ext().ReselectTarget, 6);
  EXPECT_EQ(ext().BusFree, 1u);
}

// A BSY that takes a few hundred polls to go is still waited for.
TEST_F(Reselection, SlowBsyReleaseIsWaitedFor) {
  drv.chip.queue_repeat(kBus, 0x25, 500);
  drv.chip.queue(kBus, {0x24, 0x05});
  drv.chip.queue(kIdBus, {0x82});
  EXPECT_EQ(HandleReselection(&ext()), TRUE);
  EXPECT_EQ(ext().ReselectTarget, 1);
}

}  // namespace
