// cardscsi serve: runs nbdkit with the cardscsi plugin, so that standard
// NBD clients reach each unit through the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace cardscsi {

struct ServeOptions {
  std::string socket;                // Unix socket path; empty: one in a fresh private directory
  std::optional<std::uint16_t> tcp;  // serve on 127.0.0.1:PORT instead
  std::string run;                   // nbdkit's --run: serve only while this command runs
};

// The NBD URI of each unit of the machine options, in order.
std::vector<std::string> export_uris(const MachineOptions& m, const ServeOptions& o);

// Prints the URIs once nbdkit is ready, then waits for it; returns 0 when
// nbdkit ended well. Throws UsageError for bad options, WorkFailed when
// nbdkit or the plugin cannot be started.
int cmd_serve(Context& cx, const ServeOptions& o);

}  // namespace cardscsi
