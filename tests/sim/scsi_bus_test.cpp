#include "sim/scsi_bus.h"

#include <gtest/gtest.h>

namespace {

using namespace sim;

struct Recorder : BusDevice {
  std::vector<std::pair<Drive, Drive>> seen;  // (before, bus at notification)
  std::function<void(ScsiBus&)> react;
  void on_bus_change(ScsiBus& bus, Drive before) override {
    seen.emplace_back(before, bus.state());
    if (react) react(bus);
  }
};

TEST(ScsiBus, IsTheWiredOrOfItsDevicesAndTellsOnlyWatchers) {
  Clock clock;
  ScsiBus bus(clock);
  Recorder a, b;
  auto ha = bus.attach(&a, "a", kREQ);
  auto hb = bus.attach(&b, "b", kACK, /*watch_data=*/true);
  bus.drive(ha, Drive{kBSY | kREQ, 0x81});
  bus.drive(hb, Drive{kBSY, 0x01});
  EXPECT_EQ(bus.lines(), kBSY | kREQ);
  EXPECT_EQ(bus.data(), 0x81);
  EXPECT_EQ(bus.data_drivers(), 2);
  // a watches REQ: told once (REQ rose). b watches ACK and data: told for the
  // data change only.
  ASSERT_EQ(a.seen.size(), 1u);
  ASSERT_EQ(b.seen.size(), 1u);
  bus.drive(ha, Drive{0, 0});
  EXPECT_EQ(bus.lines(), kBSY);  // b still holds BSY
  EXPECT_EQ(bus.data(), 0x01);
  EXPECT_EQ(bus.data_drivers(), 1);
  EXPECT_EQ(a.seen.size(), 2u);
}

TEST(ScsiBus, ChangesMadeByAWatcherReachOthersInOrder) {
  Clock clock;
  ScsiBus bus(clock);
  Recorder target, init, observer;
  auto ht = bus.attach(&target, "t", kACK);
  auto hi = bus.attach(&init, "i", kREQ);
  bus.attach(&observer, "o", kREQ | kACK);
  // The initiator answers REQ with ACK from inside its notification.
  init.react = [&](ScsiBus& b) {
    if (b.lines() & kREQ) b.drive_lines(hi, kACK);
  };
  std::vector<std::uint16_t> order;
  bus.add_observer([&](Nanos, Drive, Drive after) { order.push_back(after.lines); });
  bus.drive_lines(ht, kREQ);
  ASSERT_EQ(observer.seen.size(), 2u);
  EXPECT_EQ(observer.seen[0].first.lines, 0);     // REQ change first
  EXPECT_EQ(observer.seen[1].first.lines, kREQ);  // then ACK
  EXPECT_EQ(order, (std::vector<std::uint16_t>{kREQ, kREQ | kACK}));
  EXPECT_EQ(target.seen.size(), 1u);
}

TEST(ScsiBus, SignalStringShowsEveryLineInFixedPlaces) {
  EXPECT_EQ(signal_string(Drive{}), "- - - - - - - - - db=00");
  EXPECT_EQ(signal_string(Drive{kATN | kREQ | kBSY | kMSG | kCD | kIO, 0x81}), "- A - Q - B M C I db=81");
  EXPECT_EQ(signal_string(Drive{kRST | kACK | kSEL, 0}), "R - K - S - - - - db=00");
  EXPECT_STREQ(phase_name(phase_of(kMSG | kCD | kIO)), "MESSAGE IN");
  EXPECT_EQ(phase_lines(Phase::kStatus), kCD | kIO);
}

}  // namespace
