/*
 * Turns raw sense bytes and status codes into names and text through libsgutils2. decode_sense
 * normalizes fixed or descriptor sense into key, ASC and ASCQ with a one-line text, sense_json
 * wraps that result as JSON, and sense_text gives the library's multi-line form. srb_status_name
 * and scsi_status_name name the port driver's SRB status and the SCSI status byte.
 */
#include "sense.h"

#include <scsi/sg_lib.h>

#include <cstdio>

#include "platform/scsiport.h"

namespace cardscsi {

SenseInfo decode_sense(const std::vector<std::uint8_t>& sense) {
  SenseInfo info;
  // Fewer than three bytes, or a buffer the library cannot normalize, return zeros with empty
  // text; callers treat the empty text as "no sense".
  if (sense.size() < 3) return info;
  sg_scsi_sense_hdr hdr{};
  if (!sg_scsi_normalize_sense(sense.data(), static_cast<int>(sense.size()), &hdr)) return info;
  info.key = hdr.sense_key;
  info.asc = hdr.asc;
  info.ascq = hdr.ascq;
  char key[80], asc[160];
  sg_get_sense_key_str(hdr.sense_key, sizeof key, key);
  sg_get_asc_ascq_str(hdr.asc, hdr.ascq, sizeof asc, asc);
  std::string what = asc;
  const std::string prefix = "Additional sense: ";  // libsgutils2's own lead-in
  // rfind with position 0 only matches at the start, so it works as a starts-with test and only a
  // leading lead-in is removed.
  if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
  info.text = std::string(key) + ": " + what;
  return info;
}

std::string sense_text(const std::vector<std::uint8_t>& sense) {
  if (sense.empty()) return "  (no sense data)\n";
  char buf[1024];
  // Output is bounded by the 1024-byte buffer. Trailing spaces and newlines are trimmed so the
  // result ends in exactly one newline, and a failed decode gives just "\n".
  int n = sg_get_sense_str("  ", sense.data(), static_cast<int>(sense.size()), false, sizeof buf, buf);
  std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text + '\n';
}

nlohmann::json sense_json(const std::vector<std::uint8_t>& sense) {
  SenseInfo info = decode_sense(sense);
  // Empty text covers both short and unnormalizable sense, and both become JSON null.
  if (info.text.empty()) return nullptr;
  return {{"key", info.key}, {"asc", info.asc}, {"ascq", info.ascq}, {"text", info.text}};
}

std::string srb_status_name(unsigned status) {
  // SRB_STATUS strips the flag bits before the match, so a status with its flags set still finds
  // its name; unknown codes print as uppercase hex with at least two digits.
  switch (SRB_STATUS(status)) {
    case SRB_STATUS_PENDING: return "PENDING";
    case SRB_STATUS_SUCCESS: return "SUCCESS";
    case SRB_STATUS_ABORTED: return "ABORTED";
    case SRB_STATUS_ABORT_FAILED: return "ABORT_FAILED";
    case SRB_STATUS_ERROR: return "ERROR";
    case SRB_STATUS_BUSY: return "BUSY";
    case SRB_STATUS_INVALID_REQUEST: return "INVALID_REQUEST";
    case SRB_STATUS_INVALID_PATH_ID: return "INVALID_PATH_ID";
    case SRB_STATUS_NO_DEVICE: return "NO_DEVICE";
    case SRB_STATUS_TIMEOUT: return "TIMEOUT";
    case SRB_STATUS_SELECTION_TIMEOUT: return "SELECTION_TIMEOUT";
    case SRB_STATUS_COMMAND_TIMEOUT: return "COMMAND_TIMEOUT";
    case SRB_STATUS_MESSAGE_REJECTED: return "MESSAGE_REJECTED";
    case SRB_STATUS_BUS_RESET: return "BUS_RESET";
    case SRB_STATUS_PARITY_ERROR: return "PARITY_ERROR";
    case SRB_STATUS_REQUEST_SENSE_FAILED: return "REQUEST_SENSE_FAILED";
    case SRB_STATUS_NO_HBA: return "NO_HBA";
    case SRB_STATUS_DATA_OVERRUN: return "DATA_OVERRUN";
    case SRB_STATUS_UNEXPECTED_BUS_FREE: return "UNEXPECTED_BUS_FREE";
    case SRB_STATUS_PHASE_SEQUENCE_FAILURE: return "PHASE_SEQUENCE_FAILURE";
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH: return "BAD_SRB_BLOCK_LENGTH";
    case SRB_STATUS_REQUEST_FLUSHED: return "REQUEST_FLUSHED";
    case SRB_STATUS_INVALID_LUN: return "INVALID_LUN";
    case SRB_STATUS_INVALID_TARGET_ID: return "INVALID_TARGET_ID";
    case SRB_STATUS_BAD_FUNCTION: return "BAD_FUNCTION";
    case SRB_STATUS_ERROR_RECOVERY: return "ERROR_RECOVERY";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%02X", SRB_STATUS(status));
      return buf;
    }
  }
}

// The 64-byte buffer bounds the name that libsgutils2 writes.
std::string scsi_status_name(unsigned status) {
  char buf[64];
  sg_get_scsi_status_str(static_cast<int>(status), sizeof buf, buf);
  return buf;
}

}  // namespace cardscsi
