// The CD-ROM image of the default machine: a small ISO 9660 volume built in
// memory, the same bytes every time, so that a dump of it can be checked
// with any ISO reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cardscsi {

inline constexpr std::size_t kDemoIsoSectors = 128;  // 256 KiB of 2048-byte sectors

// Volume CARDSCSI_DEMO: a primary volume descriptor at sector 16, the set
// terminator at 17, both path tables, the root directory, README.TXT and
// DATA.BIN (a counting pattern up to the end of the volume).
std::vector<std::uint8_t> make_demo_iso();

// The volume identifier of the ISO 9660 primary volume descriptor at sector
// 16 of disc (the first sectors of a CD-ROM), trailing spaces removed;
// nullopt when sector 16 holds no primary volume descriptor. Bytes outside
// printable ASCII, and the backslash, come back as \xNN.
std::optional<std::string> iso_volume_label(const std::vector<std::uint8_t>& disc);

}  // namespace cardscsi
