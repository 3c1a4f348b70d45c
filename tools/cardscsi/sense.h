// Sense data decoded the way sg3_utils prints it (through libsgutils2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cardscsi {

struct SenseInfo {
  int key = 0, asc = 0, ascq = 0;
  std::string text;  // e.g. "Unit Attention: Power on, reset, or bus device reset occurred"
};

// Decodes fixed or descriptor format sense; nullopt-like empty text when
// the buffer holds no valid sense.
SenseInfo decode_sense(const std::vector<std::uint8_t>& sense);
// Sense data as sg3_utils prints it, several lines ("Fixed format, current;
// Sense key: ..."), ending in a newline.
std::string sense_text(const std::vector<std::uint8_t>& sense);
nlohmann::json sense_json(const std::vector<std::uint8_t>& sense);  // null when empty

// The name of an SRB status without its prefix, e.g. "SELECTION_TIMEOUT".
std::string srb_status_name(unsigned status);
// The SCSI status byte's name, e.g. "CHECK CONDITION".
std::string scsi_status_name(unsigned status);

}  // namespace cardscsi
