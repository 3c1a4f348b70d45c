// The driver a flow runs against: the host build of the driver, or the
// shipped image when CARDSCSI_TEST_DRIVER_IMAGE names one (ctest runs the
// flows once more that way, as the tests named "image:...").
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "port/port_driver.h"

namespace support {

inline std::string driver_image_under_test() {
  const char* path = std::getenv("CARDSCSI_TEST_DRIVER_IMAGE");
  return path ? path : "";
}

// One byte of a per-unit table of the device extension, read where the
// driver keeps it (the image keeps its records in its own memory).
inline std::uint8_t unit_table_byte(const host::PortDriver& port, host::Miniport::ExtField table, int target,
                                    int lun) {
  return port.device_extension_byte(table, static_cast<unsigned>(target), static_cast<unsigned>(lun));
}

// A member of the device extension that is not a table (a pointer, a
// count, a flag) as an unsigned value; a pointer has the driver's width.
inline std::uint64_t ext_value(const host::PortDriver& port, host::Miniport::ExtField field, std::size_t size) {
  std::uint64_t v = 0;
  if (field == host::Miniport::ExtField::kActiveUnit) size = port.miniport()->pointer_size();
  port.read_device_extension(port.miniport()->offset_of(field), &v, size);
  return v;
}

}  // namespace support
