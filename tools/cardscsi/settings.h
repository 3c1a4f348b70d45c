// The driver's settings as the argument string leaves them, read by the
// driver's own option code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cardscsi {

struct DriverSettings {
  bool reset_delay_enabled = false;
  std::uint32_t reset_delay = 0;
  std::uint32_t interrupt_level = 0;
  unsigned transfer_width = 4;
  std::uint32_t command_byte_delay = 0;
  std::uint16_t socket_vendor_id = 0;
  bool scan = false;
  std::vector<int> skip_target, async_only, no_disconnect;
};

// Writes the defaults and applies the options of args exactly as discovery does.
DriverSettings parse_driver_settings(const std::string& args);

nlohmann::json settings_json(const DriverSettings& s);
std::string settings_table(const DriverSettings& s);

}  // namespace cardscsi
