// --trace-regs: one line per port access, with the register's name and
// what the value means, decoded from the simulated chip's own register map.
#pragma once

#include <cstdint>
#include <string>

#include "sim/io_space.h"

namespace cardscsi {

struct PortNames {
  std::uint16_t chip_base = 0x340;
  std::uint16_t exca_index = 0x3E0;  // the bridge's legacy index port; data at +1
};

// "SCSI_MODE +0x4", "PCI_CONFIG_DATA", "port 0x0080".
std::string port_name(std::uint16_t port, const PortNames& names);

// What a value means for a register: "arbitrate", "BSY C/D I/O REQ (STATUS)".
// Empty when there is nothing to add.
std::string port_value_meaning(std::uint16_t port, bool write, unsigned width, std::uint32_t value,
                               const PortNames& names);

// One line without the newline: time, R or W, width in bits, register name
// and offset, value, meaning.
std::string trace_line(const sim::IoAccess& access, const PortNames& names);

}  // namespace cardscsi
