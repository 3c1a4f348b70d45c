// Fuzz harness: the PC Card socket set-up against a fuzzed PCI
// configuration space.
//
// The input places up to eight PCI functions anywhere on buses 0-17, with
// fuzzed IDs, class codes, BAR0s and legacy bases, each with its own ExCA
// register block (card-detect bits, window 0 start, the rest). A function's
// legacy base, when it is an I/O port pair, answers the ExCA index/data
// protocol for the sockets (functions) of its device; the mapping service
// maps a function's ExCA block at BAR0 + 0x800 unless the input makes it
// refuse. SetUpSocket then runs for a fuzzed vendor and chip port base.
//
// Checked:
// - configuration reads stay within the bridge search (buses 0-16,
//   function 0, registers 0x00 and 0x08) and the two socket functions of
//   the bridge it found (registers 0x10 and 0x44);
// - every other port access is a byte access to the index or data port of
//   a legacy base (0x100 or above) of those two functions, and every
//   mapping asks for the ExCA half of one of their BAR0 blocks (never of
//   a BAR0 of 0): set-up reaches nothing the bridge does not decode;
// - the result and the socket chosen are those of a second reading of the
//   set-up rules over the same configuration (sockets it cannot reach,
//   cards that are absent and windows elsewhere are passed over; so are a
//   legacy base below 0x100, among the PC's own devices, and a BAR0 of 0,
//   a register block never assigned);
// - exactly Address Window Enable := 0x40 and I/O Control := 0x09 of the
//   chosen socket change, and nothing changes when none is chosen;
// - the port-driver stand-in records no breach.
// Each ExCA block is an allocation of exactly 0x800 bytes, so an access
// outside it is caught by AddressSanitizer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "port/port_driver.h"
#include "sim/clock.h"
#include "sim/io_space.h"
#include "socket/socket.h"

namespace {

using fuzzing::Broken;

constexpr std::uint32_t kCardBus = 0x060700;
constexpr std::uint32_t kExcaOffset = 0x800;
constexpr std::uint32_t kExcaSize = 0x800;
// Ports below belong to the PC's own devices (DMA, interrupt and timer
// controllers, keyboard); set-up never writes an index there.
constexpr std::uint32_t kFirstCardPort = 0x100;

struct Function {
  unsigned bus = 0, dev = 0, fn = 0;
  std::uint32_t id = 0, class_rev = 0, bar0 = 0, legacy = 0;
  bool map_refused = false;
  std::unique_ptr<std::uint8_t[]> exca;  // exactly kExcaSize bytes
};

struct Space {
  std::vector<Function> fns;

  // The first function placed at (bus, dev, fn) answers; nothing: all ones.
  const Function* at(unsigned bus, unsigned dev, unsigned fn) const {
    for (const auto& f : fns)
      if (f.bus == bus && f.dev == dev && f.fn == fn) return &f;
    return nullptr;
  }
  std::uint32_t config(unsigned bus, unsigned dev, unsigned fn, unsigned reg) const {
    const Function* f = at(bus, dev, fn);
    if (!f) return 0xFFFFFFFF;
    switch (reg) {
      case 0x00: return f->id;
      case 0x08: return f->class_rev;
      case 0x10: return f->bar0;
      case 0x44: return f->legacy;
      default: return 0;
    }
  }
  // The ExCA block mapped for physical address phys, if any function's
  // BAR0 block holds it there and the service agrees to map it.
  std::uint8_t* mapped(std::uint64_t phys, std::uint64_t length) const {
    for (const auto& f : fns)
      if (std::uint64_t{f.bar0} + kExcaOffset == phys && length <= kExcaSize)
        return f.map_refused ? nullptr : f.exca.get();
    return nullptr;
  }
};

// Configuration mechanism #1 on ports 0xCF8-0xCFF.
class PciPorts : public sim::IoDevice {
 public:
  explicit PciPorts(const Space& s) : space_(s) {}
  std::uint32_t io_read(std::uint16_t offset, unsigned width) override {
    if (offset != 4 || width != 4 || !(address_ & 0x80000000u)) return 0xFFFFFFFF;
    return space_.config((address_ >> 16) & 0xFF, (address_ >> 11) & 0x1F, (address_ >> 8) & 7,
                         address_ & 0xFC);
  }
  void io_write(std::uint16_t offset, unsigned width, std::uint32_t value) override {
    if (offset == 0 && width == 4) {
      address_ = value;
      addresses.push_back(value);
    }
  }
  std::vector<std::uint32_t> addresses;

 private:
  const Space& space_;
  std::uint32_t address_ = 0;
};

// A legacy index/data port pair: index socket * 0x40 + register reaches the
// ExCA block of function `socket` of the device.
class LegacyPorts : public sim::IoDevice {
 public:
  LegacyPorts(const Space& s, unsigned bus, unsigned dev) : space_(s), bus_(bus), dev_(dev) {}
  std::uint8_t* reg() const {
    const Function* f = space_.at(bus_, dev_, index_ / 0x40);
    return f ? &f->exca[index_ % 0x40] : nullptr;
  }
  std::uint32_t io_read(std::uint16_t offset, unsigned) override {
    return offset == 1 && reg() ? *reg() : 0xFF;
  }
  void io_write(std::uint16_t offset, unsigned, std::uint32_t value) override {
    if (offset == 0)
      index_ = static_cast<std::uint8_t>(value);
    else if (reg())
      *reg() = static_cast<std::uint8_t>(value);
  }

 private:
  const Space& space_;
  unsigned bus_, dev_;
  std::uint8_t index_ = 0;
};

struct Choice {
  const Function* fn = nullptr;
  std::uint8_t* block = nullptr;       // memory access
  const Function* owner = nullptr;     // port access: whose block the ports reach
  unsigned index_base = 0;
};

// The set-up rules read a second time over the same space. Returns the
// found bridge's function 0 (or nullptr) and the socket chosen.
const Function* ReferenceSetUp(const Space& s,
                               const std::vector<std::pair<std::uint32_t, const Function*>>& legacy_owner,
                               std::uint16_t vendor, std::uint16_t base, std::optional<Choice>* chosen) {
  const Function* bridge = nullptr;
  for (unsigned bus = 0; bus <= 16 && !bridge; ++bus)
    for (unsigned dev = 0; dev < 32 && !bridge; ++dev)
      if ((s.config(bus, dev, 0, 0x08) >> 8) == kCardBus && (s.config(bus, dev, 0, 0x00) & 0xFFFF) == vendor)
        bridge = s.at(bus, dev, 0);
  if (!bridge) return nullptr;
  for (unsigned socket = 0; socket < 2; ++socket) {
    std::uint32_t b = s.config(bridge->bus, bridge->dev, socket, 0x44) & ~1u;
    const Function* self = s.at(bridge->bus, bridge->dev, socket);
    std::uint8_t status, lo, hi;
    Choice c;
    c.fn = self;
    if (b != 0) {
      if (b > 0xFFFE || b < kFirstCardPort) continue;  // no port pair there, or the PC's own
      // The device whose pair is attached there answers (pairs are even,
      // so they coincide or do not overlap); nobody: all ones.
      const Function* owner = nullptr;
      for (const auto& [port, f] : legacy_owner)
        if (port == b) owner = f;
      auto read = [&](unsigned index) -> std::uint8_t {
        if (!owner) return 0xFF;
        const Function* f = s.at(owner->bus, owner->dev, (socket * 0x40 + index) / 0x40);
        return f ? f->exca[(socket * 0x40 + index) % 0x40] : 0xFF;
      };
      status = read(0x01);
      lo = read(0x08);
      hi = read(0x09);
      c.owner = owner;
      c.index_base = socket * 0x40;
    } else {
      std::uint32_t bar0 = s.config(bridge->bus, bridge->dev, socket, 0x10);
      std::uint8_t* block = s.mapped(std::uint64_t{bar0} + kExcaOffset, kExcaSize);
      if (bar0 == 0 || bar0 > 0xFFFFFFFFu - kExcaOffset || !block) continue;
      status = block[0x01];
      lo = block[0x08];
      hi = block[0x09];
      c.block = block;
    }
    if ((status & 0x0C) != 0x0C) continue;
    if ((hi << 8 | lo) != base) continue;
    *chosen = c;
    break;
  }
  return bridge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);

  // What is asked for.
  std::uint16_t vendor;
  switch (in.below(3)) {
    case 0: vendor = 0x104C; break;
    case 1: vendor = 0x1180; break;
    default: vendor = in.u16(); break;
  }
  const std::uint16_t base = in.flag() ? 0x340 : in.u16();

  // The configuration space.
  Space space;
  const unsigned count = in.below(9);
  for (unsigned i = 0; i < count; ++i) {
    Function f;
    f.bus = in.below(18);
    f.dev = in.below(32);
    f.fn = in.below(8);
    const std::uint8_t kind = in.byte();
    f.id = (kind & 0x01) ? (0xAC560000u | vendor) : in.u32();
    f.class_rev = (kind & 0x02) ? (kCardBus << 8 | in.byte()) : in.u32();
    if (kind & 0x04)
      f.legacy = 0;
    else if (kind & 0x08)
      f.legacy = 0x3E0u + in.below(4);
    else
      f.legacy = in.u32();
    f.bar0 = (kind & 0x10) ? 0xF0000000u + (i << 12) : in.u32();
    f.map_refused = kind & 0x20;
    f.exca = std::make_unique<std::uint8_t[]>(kExcaSize);
    f.exca[0x01] = (kind & 0x40) ? 0x0C : in.byte();
    const std::uint16_t window = (kind & 0x80) ? base : in.u16();
    f.exca[0x08] = static_cast<std::uint8_t>(window & 0xFF);
    f.exca[0x09] = static_cast<std::uint8_t>(window >> 8);
    f.exca[0x06] = in.byte();
    f.exca[0x07] = in.byte();
    space.fns.push_back(std::move(f));
  }

  // The port space and the stand-in are kept from input to input (building
  // the 65,536-port space is most of an input's cost); each input attaches
  // and detaches its own devices. They are built afresh once the record of
  // accesses to unclaimed ports has grown.
  struct Rig {
    sim::Clock clock;
    sim::IoSpace io{clock};
    host::PortDriver port{clock, io};
  };
  // Never destroyed at exit: the stand-in's registry of instances may be
  // gone by then.
  static Rig* rig = nullptr;
  if (!rig || rig->io.unclaimed().size() > 100000) {
    delete rig;
    rig = new Rig;
  }
  sim::IoSpace& io = rig->io;
  host::PortDriver& port = rig->port;
  PciPorts pci(space);
  io.attach(0xCF8, 8, &pci);
  std::vector<std::unique_ptr<LegacyPorts>> legacy;
  struct Detach {
    sim::IoSpace& io;
    std::vector<sim::IoDevice*> devs;
    ~Detach() {
      for (auto* d : devs) io.detach(d);
      io.set_observer(nullptr);
    }
  } detach{io, {&pci}};
  std::vector<std::pair<std::uint32_t, const Function*>> legacy_owner;
  for (const auto& f : space.fns) {
    std::uint32_t b = f.legacy & ~1u;
    if (b == 0 || b > 0xFFFE) continue;
    auto dev = std::make_unique<LegacyPorts>(space, f.bus, f.dev);
    if (io.attach(static_cast<std::uint16_t>(b), 2, dev.get())) {
      legacy_owner.push_back({b, &f});
      detach.devs.push_back(dev.get());
      legacy.push_back(std::move(dev));
    }
  }
  std::vector<std::pair<std::uint64_t, ULONG>> maps;
  port.set_mapper([&](std::uint64_t phys, ULONG length) -> void* {
    maps.push_back({phys, length});
    return space.mapped(phys, length);
  });
  std::vector<sim::IoAccess> accesses;
  // Configuration accesses of the right kind are checked by their address
  // (pci.addresses); every other access is kept for the check below.
  io.set_observer([&](const sim::IoAccess& a) {
    const bool config = (a.port == 0xCF8 && a.width == 4 && a.write) || (a.port == 0xCFC && a.width == 4 && !a.write);
    if (!config) accesses.push_back(a);
  });

  std::vector<std::vector<std::uint8_t>> before;
  for (const auto& f : space.fns) before.emplace_back(f.exca.get(), f.exca.get() + kExcaSize);

  const ULONG result = SetUpSocket(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(base)), vendor);

  std::optional<Choice> chosen;
  const Function* bridge = ReferenceSetUp(space, legacy_owner, vendor, base, &chosen);

  // Configuration reads: the search, then the found bridge's two sockets.
  for (std::uint32_t a : pci.addresses) {
    const unsigned bus = (a >> 16) & 0xFF, dev = (a >> 11) & 0x1F, fn = (a >> 8) & 7, reg = a & 0xFF;
    const bool search = (a & 0x80000000u) && bus <= 16 && fn == 0 && (reg == 0x00 || reg == 0x08) &&
                        (a & 0x7F000000u) == 0;
    const bool socket = bridge && (a & 0x80000000u) && (a & 0x7F000000u) == 0 && bus == bridge->bus &&
                        dev == bridge->dev && fn < 2 && (reg == 0x10 || reg == 0x44);
    if (!search && !socket) Broken("configuration address " + std::to_string(a) + " outside the set-up's reach");
  }

  // Every other port: a legacy pair the found bridge's sockets declare.
  auto decoded_port = [&](std::uint16_t p) {
    if (!bridge) return false;
    for (unsigned s = 0; s < 2; ++s) {
      const Function* f = space.at(bridge->bus, bridge->dev, s);
      std::uint32_t b = (f ? f->legacy : 0xFFFFFFFFu) & ~1u;
      if (b >= kFirstCardPort && b <= 0xFFFE && (p == b || p == b + 1)) return true;
    }
    return false;
  };
  for (const auto& a : accesses) {
    if (a.width != 1 || !decoded_port(a.port))
      Broken("port access to " + std::to_string(a.port) + " (width " + std::to_string(a.width) +
             "), which the bridge does not decode");
  }
  for (const auto& [phys, length] : maps) {
    bool ok = false;
    for (unsigned s = 0; bridge && s < 2; ++s) {
      const Function* f = space.at(bridge->bus, bridge->dev, s);
      if (f && (f->legacy & ~1u) == 0 && f->bar0 != 0 && phys == std::uint64_t{f->bar0} + kExcaOffset &&
          length == kExcaSize)
        ok = true;
    }
    if (!ok) Broken("mapping of " + std::to_string(phys) + " outside the found bridge's ExCA blocks");
  }
  if (!port.breaches().empty()) Broken("port-driver breach: " + port.breaches().front());

  // The result and the only bytes that change.
  if (result != (chosen ? 1u : 0u))
    Broken("SetUpSocket returned " + std::to_string(result) + ", the rules give " + std::to_string(chosen ? 1 : 0));
  std::uint8_t* enable = nullptr;
  std::uint8_t* control = nullptr;
  if (chosen) {
    if (chosen->block) {
      enable = chosen->block + 0x06;
      control = chosen->block + 0x07;
    } else if (chosen->owner) {
      // Port access: the indexes of the chosen socket behind the pair.
      const Function* f = space.at(chosen->owner->bus, chosen->owner->dev, (chosen->index_base + 6) / 0x40);
      if (f) {
        enable = &f->exca[(chosen->index_base + 6) % 0x40];
        control = &f->exca[(chosen->index_base + 7) % 0x40];
      }
    }
  }
  for (std::size_t i = 0; i < space.fns.size(); ++i)
    for (std::size_t r = 0; r < kExcaSize; ++r) {
      std::uint8_t* p = &space.fns[i].exca[r];
      std::uint8_t want = p == enable ? 0x40 : p == control ? 0x09 : before[i][r];
      if (*p != want)
        Broken("ExCA register " + std::to_string(r) + " of function " + std::to_string(i) + " is " +
               std::to_string(*p) + ", expected " + std::to_string(want));
    }
  return 0;
}
