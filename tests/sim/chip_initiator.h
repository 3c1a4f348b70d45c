// An initiator written for the chip tests: the driver's register
// sequences, register by register through the I/O port space, with the
// bus and chip values spelled out here (not taken from the driver).
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "chip_test_target.h"
#include "sim/chip.h"
#include "sim/io_space.h"

namespace chiptest {

// Phase codes as the status byte shows them (BSY with MSG, I/O, C/D).
enum : std::uint8_t {
  kDataOut = 1, kDataIn = 5, kCommand = 9, kMsgOut = 11, kStatus = 13, kMsgIn = 15
};

struct Initiator {
  sim::IoSpace& io;
  std::uint16_t base;
  int width = 4;               // widest FIFO access: 1, 2 or 4
  bool bus_free = true;
  std::uint8_t phase = 0;      // last sampled phase code
  long max_polls = 2'000'000;  // bound on every wait here

  std::uint8_t r(std::uint16_t reg) { return static_cast<std::uint8_t>(io.read(base + reg, 1)); }
  void w(std::uint16_t reg, std::uint8_t v) { io.write(base + reg, 1, v); }
  std::uint16_t count() { return static_cast<std::uint16_t>(io.read(base + sim::chip::kFifoCount, 2)); }
  sim::Clock& clock() { return io.clock(); }

  std::uint8_t sample() {
    std::uint8_t s = 0;
    for (int i = 0; i < 2; ++i) {
      s = r(sim::chip::kBus);
      if (s & 0x21) {
        phase = s & 0x0F;
        bus_free = false;
        return s;
      }
    }
    bus_free = true;
    return s;
  }

  void initialize() {
    using namespace sim::chip;
    w(kBus, 0x00); w(kMode, 0x00); w(kCtrl, 0x00); w(kSync, 0x00);
    w(kMode, 0x00); w(kReg5, 0x00); w(kWide, 0x00);
    w(kBus, 0x81);
    clock().advance(25 * sim::kMicrosecond);
    w(kBus, 0x80);
    w(kMode, 0x01); w(kMode, 0x00);
    w(kMode, 0x10); w(kCtrl, 0x40); w(kScratch, 0x5A);
  }

  void quiesce() {
    using namespace sim::chip;
    w(kSync, 0x00); w(kIdBus, 0x00); w(kBus, 0x00); w(kCtrl, 0x40);
  }

  // Arbitration and selection with ATN, as the driver does it. 1 = selected,
  // 0 = arbitration lost, -1 = selection time-out.
  int select(int target) {
    using namespace sim::chip;
    w(kMode, 0x00); w(kCtrl, 0x00); w(kSync, 0x00); w(kIdBus, 0x00); w(kBus, 0x00);
    w(kIdBus, 0x80);
    w(kMode, 0x04);
    clock().advance(6 * sim::kMicrosecond);
    bool won = false;
    for (int i = 0; i < 81 && !won; ++i) won = r(kCtrl) & kCtrlArbWon;
    if (!won) {
      w(kMode, 0x01); w(kMode, 0x00); w(kIdBus, 0x00);
      return 0;
    }
    w(kBus, 0x86); w(kMode, 0x08);
    clock().advance(3 * sim::kMicrosecond);
    w(kIdBus, static_cast<std::uint8_t>(0x80 | (1u << target)));
    w(kBus, 0x8E);
    clock().advance(2 * sim::kMicrosecond);
    w(kBus, 0x8A);
    clock().advance(5 * sim::kMicrosecond);
    bool answered = false;
    for (int i = 0; i < 25000 && !answered; ++i) {
      answered = r(kBus) & kStatBsy;
      if (!answered) clock().advance(10 * sim::kMicrosecond);
    }
    if (!answered) {
      w(kIdBus, 0x00);
      for (int i = 0; i < 22 && !answered; ++i) {
        answered = r(kBus) & kStatBsy;
        if (!answered) clock().advance(10 * sim::kMicrosecond);
      }
    }
    if (!answered) {
      w(kBus, 0x00); w(kMode, 0x01); w(kMode, 0x00);
      return -1;
    }
    clock().advance(sim::kMicrosecond);
    w(kBus, 0x88); w(kCtrl, 0x80); w(kMode, 0x01); w(kMode, 0x00);
    bus_free = false;
    return 1;
  }

  // The event poll: true when an event was taken (phase then current).
  // Returns the reselection as true with reselected set.
  bool reselected = false;
  bool poll() {
    using namespace sim::chip;
    if (!(r(kCtrl) & kCtrlIrq)) {
      sample();
      return false;
    }
    std::uint8_t ev = r(kMode);
    if (!(ev & 0x4E)) {
      sample();
      return false;
    }
    if (ev & 0x08) {
      reselected = true;
      return true;
    }
    if (ev & 0x04) {
      sample();
      return true;
    }
    if (ev & 0x02) {
      sample();
      w(kCtrl, 0x80);
      return true;
    }
    w(kMode, 0x20);
    return true;
  }

  // Polls until an event; false (and a test failure) when none comes.
  bool wait_event() {
    for (long i = 0; i < max_polls; ++i)
      if (poll()) return true;
    ADD_FAILURE() << "no chip event";
    return false;
  }

  void message_out(const Bytes& bytes) {
    using namespace sim::chip;
    w(kMode, 0x08);
    std::size_t left = bytes.size(), next = 0;
    while (left) {
      if (!wait_event()) return;
      if (phase != kMsgOut) break;
      if (left == 1) w(kBus, 0x80);  // ATN off before the last byte
      w(kData, bytes[next++]);
      --left;
    }
    w(kBus, 0x80);
    for (long i = 0; i < max_polls && (sample(), phase == kMsgOut && !bus_free); ++i) {}
  }

  void command(const Bytes& cdb) {
    using namespace sim::chip;
    w(kMode, 0x08);
    std::uint8_t s = sample();
    ASSERT_EQ(s & 0x1F, 0x10 | kCommand);
    for (std::uint8_t b : cdb) {
      if (!wait_event()) return;
      ASSERT_EQ(phase, kCommand);
      w(kData, b);
    }
    for (long i = 0; i < max_polls && (sample(), phase == kCommand); ++i) {}
    w(kMode, 0x80);
  }

  // DATA IN through the FIFO; returns the bytes moved.
  Bytes data_in(std::size_t want) {
    using namespace sim::chip;
    Bytes got;
    w(kMode, 0x80);
    w(kCtrl, 0x90);
    for (long guard = 0; guard < max_polls && got.size() < want && !bus_free; ++guard) {
      std::uint16_t c = count();
      if (c == 0 || c == 0xFFFF) {
        if (!poll()) continue;
        if (phase == kDataIn) {
          w(kCtrl, 0x90);
          continue;
        }
        break;
      }
      std::size_t n = std::min<std::size_t>(c, want - got.size());
      if (n >= 4 && width == 4) {
        w(kWide, 0x80);
        if (r(kWide) & 0x80) {
          for (std::size_t i = 0; i < n / 4; ++i) push(got, io.read(base + kFifo, 4), 4);
        }
        w(kWide, 0x00);
      } else if (n >= 2) {
        for (std::size_t i = 0; i < n / 2; ++i) push(got, io.read(base + kFifo, 2), 2);
      } else {
        push(got, io.read(base + kFifo, 1), 1);
      }
      w(kCtrl, 0x90);
    }
    w(kMode, 0x00);
    w(kSync, 0x00);
    return got;
  }

  // DATA OUT through the FIFO; returns the bytes the target did not take.
  std::size_t data_out(const Bytes& data) {
    using namespace sim::chip;
    w(kMode, 0xC8);
    w(kCtrl, 0x90);
    std::size_t pos = 0;
    for (long guard = 0; guard < max_polls && pos < data.size() && !bus_free; ++guard) {
      std::uint16_t c = count();
      if (c < 1024) {
        std::size_t left = data.size() - pos;
        std::size_t chunk = (c == 0 && left >= 2048) ? 2048 : std::min<std::size_t>(left, 1024);
        if (chunk >= 4 && width == 4) {
          w(kWide, 0x80);
          if (r(kWide) & 0x80) {
            for (std::size_t i = 0; i < chunk / 4; ++i, pos += 4) io.write(base + kFifo, 4, word(data, pos, 4));
            chunk %= 4;
          }
          w(kWide, 0x00);
        }
        if (chunk >= 2 && width >= 2) {
          for (; chunk >= 2; chunk -= 2, pos += 2) io.write(base + kFifo, 2, word(data, pos, 2));
        }
        for (; chunk; --chunk) io.write(base + kFifo, 1, data[pos++]);
      }
      if (poll() && phase != kDataOut) break;
    }
    for (long i = 0; i < max_polls && (sample(), phase == kDataOut && !bus_free); ++i) {}
    std::uint16_t c = count();
    std::size_t untaken = (c == 0 || c == 0xFFFF) ? 0 : c;
    w(kMode, 0x00); w(kSync, 0x00); w(kMode, 0x01); w(kMode, 0x00); w(kBus, 0x00);
    return data.size() - pos + untaken;
  }

  int status() {
    using namespace sim::chip;
    w(kMode, 0x00);
    std::uint8_t s = sample();
    if ((s & 0x1F) != (0x10 | kStatus)) return -1;
    int v = r(kData);
    w(kBus, 0x00);
    return v;
  }

  // Waits for an event and tells whether it shows phase p.
  bool expect_phase(std::uint8_t p) { return wait_event() && phase == p; }

  // A message-in byte read from the data lines, not yet acknowledged.
  int message_in_peek() {
    using namespace sim::chip;
    w(kMode, 0x00);
    if (!wait_event() || phase != kMsgIn) return -1;
    return r(kIdBus);
  }
  // Acknowledges it with a SCSI_DATA read (ATN raised first when asked:
  // the target then goes to MESSAGE OUT).
  void message_in_ack(bool atn = false) {
    if (atn) w(sim::chip::kBus, 0x88);
    r(sim::chip::kData);
  }
  int message_in_byte() {
    int b = message_in_peek();
    if (b >= 0) message_in_ack();
    return b;
  }

  // COMMAND COMPLETE or DISCONNECT: acknowledge, release, read once more.
  void message_in_final() {
    using namespace sim::chip;
    r(kData);
    w(kBus, 0x00);
    r(kData);
    bus_free = true;
  }

  // End of a connection: wait for BSY to clear, quiesce.
  void end_connection() {
    for (long i = 0; i < max_polls && (r(sim::chip::kBus) & 0x01); ++i) {}
    quiesce();
  }

  // The reselection as the driver answers it; returns the reselecting ID or -1.
  int answer_reselection() {
    using namespace sim::chip;
    w(kBus, 0x80);
    std::uint8_t s = 0;
    for (long i = 0; i < max_polls && ((s = r(kBus)) & kStatBsy); ++i) {}
    if (!(s & kStatIo)) return -1;
    std::uint8_t ids = r(kIdBus);
    if (!(ids & 0x80)) return -1;
    w(kBus, 0x84);
    for (long i = 0; i < max_polls && (r(kBus) & kStatSel); ++i) {}
    w(kBus, 0x80);
    bus_free = false;
    w(kMode, 0x01); w(kMode, 0x08); w(kCtrl, 0x80);
    ids &= 0x7F;
    int id = 0;
    for (int b = 0; b < 8; ++b)
      if (ids & (1 << b)) id = b;
    return id;
  }

  static void push(Bytes& out, std::uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static std::uint32_t word(const Bytes& d, std::size_t pos, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(d[pos + i]) << (8 * i);
    return v;
  }
};

}  // namespace chiptest
