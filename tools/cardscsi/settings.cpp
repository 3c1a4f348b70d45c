/*
 * Turns a driver argument string into DriverSettings by running the driver's own defaults and
 * option parser on a scratch DeviceExtension. It then renders those settings as JSON or as an
 * aligned text table. parse_driver_settings is the only step that calls driver code; settings_json
 * and settings_table only read the DriverSettings it returns.
 */
#include "settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>

#include "miniport/options.h"

namespace cardscsi {

DriverSettings parse_driver_settings(const std::string& args) {
  auto ext = std::make_unique<DeviceExtension>();  // value-initialized: zero-filled
  // Defaults go in before ApplyOptions, so an option absent from args keeps its default; the
  // interrupt level comes back through level, not through the extension.
  WriteDefaultSettings(ext.get());
  ULONG level = 0;
  ApplyOptions(ext.get(), args.c_str(), &level);

  DriverSettings s;
  s.reset_delay_enabled = ext->ResetDelayEnabled != 0;
  s.reset_delay = ext->ResetDelay;
  s.interrupt_level = level;
  s.transfer_width = ext->TransferWidth;
  s.command_byte_delay = ext->CommandByteDelay;
  s.socket_vendor_id = ext->SocketVendorId;
  s.scan = ext->ScanMode != 0;
  // The per-target flag arrays become lists of target numbers in ascending order; e.g. SkipTarget
  // set for 1 and 4 gives skip_target {1, 4}.
  for (int t = 0; t < MAX_TARGETS; ++t) {
    if (ext->SkipTarget[t]) s.skip_target.push_back(t);
    if (ext->AsyncOnly[t]) s.async_only.push_back(t);
    if (ext->NoDisconnect[t]) s.no_disconnect.push_back(t);
  }
  return s;
}

nlohmann::json settings_json(const DriverSettings& s) {
  return nlohmann::json{
      {"reset_delay_enabled", s.reset_delay_enabled},
      {"reset_delay", s.reset_delay},
      {"interrupt_level", s.interrupt_level},
      {"transfer_width", s.transfer_width},
      {"command_byte_delay", s.command_byte_delay},
      {"socket_vendor_id", s.socket_vendor_id},
      {"scan", s.scan},
      {"skip_target", s.skip_target},
      {"async_only", s.async_only},
      {"no_disconnect", s.no_disconnect},
  };
}

namespace {
std::string target_list(const std::vector<int>& v) {
  // An empty list prints as none, otherwise as 1,4 with no spaces.
  return v.empty() ? std::string("none") : fmt::format("{}", fmt::join(v, ","));
}
}  // namespace

std::string settings_table(const DriverSettings& s) {
  std::string out;
  // The name is padded to 22 columns; when a note is given the value is padded to 15 as well, so
  // the notes line up.
  auto row = [&](std::string_view name, const std::string& value, std::string_view note = {}) {
    if (note.empty())
      out += fmt::format("  {:<22}{}\n", name, value);
    else
      out += fmt::format("  {:<22}{:<15}{}\n", name, value, note);
  };
  // The note uses integer division by 1000, so a reset_delay of 2500 units shows as 2 s at most.
  row("post-reset delay", s.reset_delay_enabled ? fmt::format("{} units", s.reset_delay) : "off",
      s.reset_delay_enabled ? fmt::format("({} s at most)", s.reset_delay / 1000) : "(1.5 s settle stall)");
  row("interrupt level", s.interrupt_level ? std::to_string(s.interrupt_level) : "as assigned");
  row("transfer width", fmt::format("{}-bit", s.transfer_width * 8));
  row("command byte delay",
      s.command_byte_delay ? fmt::format("{} us", s.command_byte_delay * 10) : "none");
  row("socket vendor", s.socket_vendor_id ? fmt::format("0x{:04X}", s.socket_vendor_id) : "built-in list",
      s.socket_vendor_id ? "" : "(0x104C, 0x1180)");
  row("start-up scan", s.scan ? "yes" : "no");
  row("skip (NS)", target_list(s.skip_target));
  row("async only (AS)", target_list(s.async_only));
  row("no disconnect (ND)", target_list(s.no_disconnect));
  return out;
}

}  // namespace cardscsi
