/*
 * Turns recorded I/O port accesses into trace lines. trace_line prints the time, direction, width,
 * port name and value. port_name labels chip registers by their offset from chip_base, the PCI
 * configuration ports and the EXCA index and data pair. port_value_meaning decodes the value,
 * passing chip registers to chip_meaning, which splits bits, phases and modes by register and by
 * direction. PortNames gives each machine its chip base and EXCA index.
 */
#include "reg_trace.h"

#include <fmt/format.h>

#include "sim/chip.h"

namespace cardscsi {

namespace c = sim::chip;

namespace {

// PCI configuration mechanism #1 on a PC: an address dword at 0xCF8 and a four-byte data window at
// 0xCFC.
constexpr std::uint16_t kPciAddress = 0xCF8;
constexpr std::uint16_t kPciData = 0xCFC;

bool is_chip(std::uint16_t port, const PortNames& n) {
  return port >= n.chip_base && port < n.chip_base + c::kPortCount;
}

// Returns the names of the set bits in list order, joined by spaces, so SEL and BSY in a bus write
// give "SEL BSY".
std::string join_bits(std::uint32_t value, std::initializer_list<std::pair<std::uint32_t, const char*>> bits) {
  std::string out;
  for (auto [bit, name] : bits)
    if (value & bit) out += out.empty() ? name : std::string(" ") + name;
  return out;
}

// The phase is decoded from MSG, C/D and I/O only. MSG without C/D, and MSG with I/O alone, are
// reserved.
const char* phase_of_status(std::uint8_t v) {
  switch (v & (c::kStatMsg | c::kStatCd | c::kStatIo)) {
    case 0: return "DATA OUT";
    case c::kStatIo: return "DATA IN";
    case c::kStatCd: return "COMMAND";
    case c::kStatCd | c::kStatIo: return "STATUS";
    case c::kStatMsg | c::kStatCd: return "MESSAGE OUT";
    case c::kStatMsg | c::kStatCd | c::kStatIo: return "MESSAGE IN";
    default: return "reserved phase";
  }
}

std::string chip_meaning(std::uint16_t off, bool write, unsigned width, std::uint32_t value) {
  const auto v8 = static_cast<std::uint8_t>(value);
  // A byte read of 0xFF is reported as a floating bus with no card present. Data, FIFO and scratch
  // can hold 0xFF, so they are decoded normally.
  if (!write && width == 1 && v8 == 0xFF && off != c::kData && off != c::kFifo && off != c::kScratch)
    return "all ones: no card answers";
  switch (off) {
    case c::kData: return write ? "byte out, one handshake" : "byte in, one handshake";
    case c::kBus:
      if (write) {
        std::string lines = join_bits(v8, {{c::kBusRst, "RST"}, {c::kBusSel, "SEL"}, {c::kBusBsy, "BSY"}, {c::kBusAtn, "ATN"}});
        return lines.empty() ? "release all lines" : "drive " + lines;
      } else {
        std::string lines = join_bits(v8, {{c::kStatBsy, "BSY"}, {c::kStatMsg, "MSG"}, {c::kStatCd, "C/D"},
                                           {c::kStatIo, "I/O"}, {c::kStatReq, "REQ"}, {c::kStatSel, "SEL"}});
        if (lines.empty()) return "bus free";
        // SEL with I/O and no BSY marks a target reselecting; a phase is named only while BSY and
        // REQ are both up.
        if ((v8 & c::kStatSel) && (v8 & c::kStatIo) && !(v8 & c::kStatBsy)) return lines + " (reselection)";
        if ((v8 & c::kStatBsy) && (v8 & c::kStatReq)) return lines + " (" + phase_of_status(v8) + ")";
        return lines;
      }
    case c::kCtrl:
      if (write) {
        switch (v8) {
          case c::kCtrlOff: return "interrupts off";
          case c::kCtrlIdle: return "idle: interrupts on, reselection and bus reset events";
          case c::kCtrlConnected: return "connected: request and phase events";
          case c::kCtrlFifo: return "connected + FIFO transfer";
          default: return "not a control value";
        }
      } else {
        std::string bits = join_bits(v8, {{c::kCtrlIrq, "IRQ"}, {c::kCtrlArbWon, "ARB_WON"}});
        return bits.empty() ? "no interrupt" : bits;
      }
    case c::kSync:
      if (!write) return "";
      if (v8 == 0) return "asynchronous";
      if (c::sync_period_ns(v8)) return fmt::format("synchronous, period {} ns", c::sync_period_ns(v8));
      return "not a synchronous setting";
    case c::kMode:
      if (write) {
        switch (v8) {
          case c::kModeManual: return "manual";
          case c::kModeClear: return "clear: end arbitration, empty the FIFO";
          case c::kModeArbitrate: return "arbitrate";
          case c::kModeOutput: return "output";
          case c::kModeIdle: return "idle: report reselection";
          case c::kModeAckReset: return "acknowledge bus reset";
          case c::kModeDataIn: return "data in";
          case c::kModeDataOut: return "data out";
          default: return "not a mode";
        }
      } else {
        std::string ev = join_bits(v8, {{c::kEventReselect, "reselection"}, {c::kEventRequest, "request"},
                                        {c::kEventMismatch, "phase mismatch"}, {c::kEventBusReset, "bus reset"}});
        return ev.empty() ? "no event" : "event: " + ev;
      }
    case c::kIdBus:
      if (write) {
        std::string ids;
        // IDs are listed from the highest down, so 0x81 gives "IDs 7,0".
        for (int i = 7; i >= 0; --i)
          if (v8 & (1u << i)) {
            if (!ids.empty()) ids += ',';
            ids += std::to_string(i);
          }
        return ids.empty() ? "no ID" : "IDs " + ids;
      }
      return "data lines";
    case c::kReg9: return !write && v8 == c::kReg9Value ? "card present" : "";
    case c::kWide:
      if (write) return v8 == c::kWideRequest ? "ask for 32-bit FIFO access" : v8 == 0 ? "end 32-bit FIFO access" : "";
      return v8 & c::kWideGranted ? "32-bit access granted" : "32-bit access not granted";
    // A FIFO access moves as many bytes as its width.
    case c::kFifo: return fmt::format("{} byte{} {}", width, width == 1 ? "" : "s", write ? "to the FIFO" : "from the FIFO");
    case c::kFifoCount: return fmt::format("{} bytes held", value);
    default: return "";
  }
}

}  // namespace

std::string port_name(std::uint16_t port, const PortNames& n) {
  if (is_chip(port, n)) {
    auto off = static_cast<std::uint16_t>(port - n.chip_base);
    return fmt::format("{} +0x{:X}", c::register_name(off), off);
  }
  if (port == kPciAddress) return "PCI_CONFIG_ADDRESS";
  // Narrow accesses inside the data window show their offset, so 0xCFE is PCI_CONFIG_DATA +2.
  if (port >= kPciData && port < kPciData + 4) return port == kPciData ? "PCI_CONFIG_DATA" : fmt::format("PCI_CONFIG_DATA +{}", port - kPciData);
  // An exca_index of zero means there is no such pair, so port 0 is never named EXCA.
  if (n.exca_index && port == n.exca_index) return "EXCA_INDEX";
  if (n.exca_index && port == n.exca_index + 1) return "EXCA_DATA";
  return fmt::format("port 0x{:04X}", port);
}

std::string port_value_meaning(std::uint16_t port, bool write, unsigned width, std::uint32_t value,
                               const PortNames& n) {
  if (is_chip(port, n)) return chip_meaning(static_cast<std::uint16_t>(port - n.chip_base), write, width, value);
  if (port == kPciAddress && write && width == 4) {
    if (!(value & 0x80000000u)) return "configuration access off";
    // Bit 31 enables the access; bits 23 to 16 hold the bus, 15 to 11 the device, 10 to 8 the
    // function and 7 to 2 the register. 0x80001810 decodes as bus 0, device 3, function 0,
    // register 0x10.
    return fmt::format("bus {} device {} function {} register 0x{:02X}", (value >> 16) & 0xFF, (value >> 11) & 0x1F,
                       (value >> 8) & 7, value & 0xFC);
  }
  // The top two bits of the index byte pick the socket and the low six the register, so 0x45 is
  // socket 1, register 0x05.
  if (n.exca_index && port == n.exca_index && write) return fmt::format("socket {} register 0x{:02X}", (value >> 6) & 3, value & 0x3F);
  return "";
}

std::string trace_line(const sim::IoAccess& a, const PortNames& n) {
  // The value is printed with two hex digits per byte of width, so a 2-byte access prints four
  // digits.
  std::string value = fmt::format("0x{:0{}X}", a.value, a.width * 2);
  std::string meaning = port_value_meaning(a.port, a.write, a.width, a.value, n);
  // Fixed-width columns keep the lines aligned. When there is no meaning, the padding is left at
  // the end of the line.
  std::string line = fmt::format("{:>13} ns  {} {:>2}  {:<22} {:<10}", a.time, a.write ? 'W' : 'R', a.width * 8,
                                 port_name(a.port, n), value);
  if (!meaning.empty()) line += "  " + meaning;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace cardscsi
