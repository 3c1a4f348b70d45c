#include "settings.h"

#include <memory>
#include <sstream>

#include "miniport/options.h"

namespace cardscsi {

DriverSettings parse_driver_settings(const std::string& args) {
  auto ext = std::make_unique<DeviceExtension>();  // value-initialized: zero-filled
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
  if (v.empty()) return "none";
  std::string out;
  for (int t : v) out += (out.empty() ? "" : ",") + std::to_string(t);
  return out;
}
std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}
}  // namespace

std::string settings_table(const DriverSettings& s) {
  std::ostringstream o;
  auto row = [&](const char* name, const std::string& value, const std::string& note = "") {
    o << "  " << name << std::string(22 - std::char_traits<char>::length(name), ' ') << value;
    if (!note.empty()) o << std::string(value.size() < 12 ? 12 - value.size() : 1, ' ') << note;
    o << '\n';
  };
  row("post-reset delay",
      s.reset_delay_enabled ? std::to_string(s.reset_delay) + " units" : "off",
      s.reset_delay_enabled ? "(" + std::to_string(s.reset_delay / 1000) + " s at most)"
                            : "(1.5 s settle stall)");
  row("interrupt level", s.interrupt_level ? std::to_string(s.interrupt_level) : "as assigned");
  row("transfer width", std::to_string(s.transfer_width * 8) + "-bit");
  row("command byte delay",
      s.command_byte_delay ? std::to_string(s.command_byte_delay * 10) + " us" : "none");
  row("socket vendor", s.socket_vendor_id ? "0x" + hex4(s.socket_vendor_id) : "built-in list",
      s.socket_vendor_id ? "" : "(0x104C, 0x1180)");
  row("start-up scan", s.scan ? "yes" : "no");
  row("skip (NS)", target_list(s.skip_target));
  row("async only (AS)", target_list(s.async_only));
  row("no disconnect (ND)", target_list(s.no_disconnect));
  return o.str();
}

}  // namespace cardscsi
