// The fast data path when something breaks into a burst: a register write
// that needs the bus as it is, a byte taken by hand through SCSI_DATA, the
// interrupt line watched from outside the driver, the card pulled. An
// initiator drives the chip register by register against a disk; every
// script runs with the fast path on and off, and the port accesses (time
// and value), the bytes on the bus, the breaches and the data must agree.
#include <gtest/gtest.h>

#include <functional>

#include "chip_initiator.h"
#include "sim/bus_monitor.h"
#include "sim/disk.h"
#include "sim/target.h"

namespace chiptest {
namespace {

constexpr std::uint16_t kBase = 0x340;
constexpr std::size_t kBytes = 4096;

struct Rig {
  sim::Clock clock;
  sim::IoSpace io{clock};
  sim::ScsiBus bus{clock};
  sim::BusMonitor monitor{bus, {7, false, true}};
  sim::ProtocolChip chip{clock, bus};
  sim::MemoryImage image{kBytes};
  sim::Disk disk{image};
  sim::Target target{bus, 0};
  Initiator ini{io, kBase};

  explicit Rig(bool fast) {
    io.attach(kBase, sim::chip::kPortCount, &chip);
    chip.set_fast_data_path(fast);
    for (std::size_t i = 0; i < kBytes; ++i) image.bytes()[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    target.attach_lun(0, disk);
    ini.initialize();
    disk.clear_unit_attention();  // of the bus reset
  }

  // Selection, IDENTIFY without the disconnect privilege (and an SDTR for
  // 100 ns, offset 8, when sync), the CDB; the target is then in its data
  // phase.
  void start(bool sync, bool write, std::uint16_t blocks) {
    ASSERT_EQ(ini.select(0), 1);
    ASSERT_TRUE(ini.expect_phase(kMsgOut));
    if (sync) {
      ini.message_out({0x80, 0x01, 0x03, 0x01, 25, 8});
      for (int i = 0; i < 5; ++i) ini.message_in_byte();
      ini.w(sim::chip::kMode, 0x00);
      ini.w(sim::chip::kSync, 0xC0);  // 100 ns
    } else {
      ini.message_out({0x80});
    }
    ASSERT_TRUE(ini.expect_phase(kCommand));
    ini.command({static_cast<std::uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(blocks), 0});
    ASSERT_TRUE(ini.expect_phase(write ? kDataOut : kDataIn));
  }

  // DATA IN by the FIFO until at least n bytes came.
  Bytes fifo_in(std::size_t n) {
    using namespace sim::chip;
    Bytes got;
    ini.w(kMode, 0x80);
    ini.w(kCtrl, 0x90);
    for (int i = 0; i < 100000 && got.size() < n; ++i) {
      const std::uint16_t c = ini.count();
      if (c >= 2) Initiator::push(got, io.read(kBase + kFifo, 2), 2);
    }
    return got;
  }

  // STATUS and COMMAND COMPLETE, then bus free.
  void finish() {
    if (!ini.expect_phase(kStatus)) return;
    ini.status();
    ini.message_in_peek();
    ini.message_in_final();
    ini.end_connection();
  }
};

struct Outcome {
  std::vector<std::tuple<sim::Nanos, bool, unsigned, std::uint16_t, std::uint32_t>> accesses;
  std::vector<std::tuple<sim::Nanos, sim::Phase, std::uint8_t>> bus_bytes;
  std::vector<std::string> breaches;
  Bytes data;
  sim::Nanos end = 0;
  std::uint64_t bursts = 0;
};

struct Script {
  const char* name;
  std::function<void(Rig&, Bytes&)> run;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

Outcome Play(const Script& s, bool fast) {
  Rig rig(fast);
  Outcome out;
  rig.io.set_observer([&out](const sim::IoAccess& a) { out.accesses.emplace_back(a.time, a.write, a.width, a.port, a.value); });
  s.run(rig, out.data);
  out.end = rig.clock.now();
  for (const auto& b : rig.monitor.bytes()) out.bus_bytes.emplace_back(b.time, b.phase, b.value);
  for (const auto& b : rig.monitor.breaches()) out.breaches.push_back(std::to_string(b.time) + " bus: " + b.text);
  for (const auto& b : rig.chip.breaches()) out.breaches.push_back(std::to_string(b.time) + " chip: " + b.text);
  out.data.insert(out.data.end(), rig.image.bytes().begin(), rig.image.bytes().end());
  out.bursts = rig.chip.bursts();
  rig.io.set_observer(nullptr);
  return out;
}

class BurstTest : public ::testing::TestWithParam<Script> {};

TEST_P(BurstTest, EndsWhereTheSignalLevelGoesOn) {
  const Outcome ref = Play(GetParam(), false);
  const Outcome fast = Play(GetParam(), true);
  EXPECT_EQ(ref.bursts, 0u);
  EXPECT_GT(fast.bursts, 0u);
  EXPECT_EQ(fast.end, ref.end);
  EXPECT_EQ(fast.breaches, ref.breaches);
  EXPECT_TRUE(fast.data == ref.data) << "the data differ";
  EXPECT_TRUE(fast.bus_bytes == ref.bus_bytes) << "the bytes on the bus differ";
  ASSERT_EQ(fast.accesses.size(), ref.accesses.size());
  for (std::size_t i = 0; i < ref.accesses.size(); ++i)
    ASSERT_EQ(fast.accesses[i], ref.accesses[i]) << "port access " << i;
}

std::string Name(const ::testing::TestParamInfo<Script>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Scripts, BurstTest,
    ::testing::Values(
        // A synchronous setting against an asynchronous target, in the middle
        // of the data: the chip's ACK pulses break the interlock, and the
        // monitor must see it as it does at signal level.
        Script{"SyncLoadedAgainstAnAsyncTarget",
               [](Rig& r, Bytes& got) {
                 r.start(false, false, 4);
                 got = r.fifo_in(300);
                 r.ini.w(sim::chip::kSync, 0xC0);
                 Bytes rest = r.ini.data_in(2048 - got.size());
                 got.insert(got.end(), rest.begin(), rest.end());
                 r.finish();
               }},
        // ATN in the middle of DATA IN: the target goes to MESSAGE OUT after
        // its data and takes a NO OPERATION.
        Script{"AtnRaisedDuringData",
               [](Rig& r, Bytes& got) {
                 r.start(true, false, 2);
                 got = r.fifo_in(100);
                 r.ini.w(sim::chip::kBus, 0x88);
                 Bytes rest = r.ini.data_in(1024 - got.size());
                 got.insert(got.end(), rest.begin(), rest.end());
                 if (r.ini.expect_phase(kMsgOut)) r.ini.message_out({0x08});
                 r.finish();
               }},
        // Bytes taken by hand through SCSI_DATA with the FIFO transfer off,
        // then the FIFO again.
        Script{"BytesTakenByHand",
               [](Rig& r, Bytes& got) {
                 r.start(false, false, 1);
                 got = r.fifo_in(64);
                 r.ini.w(sim::chip::kCtrl, 0x80);
                 r.ini.w(sim::chip::kMode, 0x00);
                 for (int i = 0; i < 8; ++i) {
                   r.ini.wait_event();
                   got.push_back(r.ini.r(sim::chip::kData));
                 }
                 Bytes rest = r.ini.data_in(512 - got.size());
                 got.insert(got.end(), rest.begin(), rest.end());
                 r.finish();
               }},
        // DATA OUT runs dry while nobody touches the ports; the interrupt
        // line, watched as the port driver does between calls, must rise
        // when the target asks for the next byte.
        Script{"InterruptWatchedFromOutside",
               [](Rig& r, Bytes& got) {
                 using namespace sim::chip;
                 for (bool sync : {false, true}) {
                   r.start(sync, true, 1);
                   r.ini.w(kMode, 0xC8);
                   r.ini.w(kCtrl, 0x90);
                   for (int i = 0; i < 20; ++i) r.io.write(kBase + kFifo, 2, 0x0101u * static_cast<unsigned>(i));
                   for (int i = 0; i < 1000 && !r.chip.irq_asserted(); ++i) r.clock.run_next();
                   got.push_back(static_cast<std::uint8_t>(r.clock.now()));
                   got.push_back(static_cast<std::uint8_t>(r.chip.fifo_count()));
                   Bytes rest(512 - 40, 0x77);
                   r.ini.data_out(rest);
                   r.finish();
                 }
               }},
        Script{"CardPulledDuringData", [](Rig& r, Bytes& got) {
                 r.start(true, false, 8);
                 got = r.fifo_in(1000);
                 r.chip.remove_card();
                 for (int i = 0; i < 50; ++i) r.clock.run_next();
                 got.push_back(r.ini.r(sim::chip::kBus));
               }}),
    Name);

}  // namespace
}  // namespace chiptest
