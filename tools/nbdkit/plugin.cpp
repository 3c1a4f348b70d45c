// nbdkit-cardscsi-plugin: serves each unit of the simulated adapter over
// NBD. Every block a client reads or writes goes through the port-driver
// stand-in, the driver and the simulated SCSI bus.
//
//   nbdkit ./nbdkit-cardscsi-plugin.so target=0=disk,image=disk.img target=3=cdrom,image=cd.iso
//
// The machine is one adapter with one request path, so the plugin uses
// nbdkit's most serialized thread model: one request at a time across all
// connections. That also makes a flush on any connection a flush of the
// unit, so clients may open several connections (multi-conn).

#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "block_server.h"

namespace {

using cardscsi::BlockExport;
using cardscsi::BlockServer;

cardscsi::GlobalOptions g_options;
// Owned, but never destroyed by the exit handlers: nbdkit's parent process
// exits with a copy of them when it forks into the background, and only
// the server that runs may end the session (cleanup).
cardscsi::Session* g_session = nullptr;
BlockServer* g_server = nullptr;

// nbdkit serializes the data requests, but a connection's handshake
// (open, list_exports) may run beside another connection's request: every
// callback that reaches the machine or the exports holds this lock.
std::mutex g_lock;

void end_session() {
  delete g_server;
  g_server = nullptr;
  delete g_session;
  g_session = nullptr;
}

struct Handle {
  const BlockExport* e;
  std::string description;
};

int plugin_config(const char* key, const char* value) {
  const std::string k = key;
  if (k == "target") {
    g_options.targets.emplace_back(value);
  } else if (k == "args") {
    g_options.driver_args = value;
  } else if (k == "driver") {
    // host, image or image=PATH, checked with the other options as
    // cardscsi's --driver is.
    g_options.driver = value;
  } else if (k == "trace-vcd") {
    g_options.trace_vcd = value;
  } else if (k == "trace-regs") {
    g_options.trace_regs = value;
  } else if (k == "card-pull-ns") {
    std::uint64_t ns = 0;
    if (nbdkit_parse_uint64_t("card-pull-ns", value, &ns) == -1) return -1;
    g_options.card_pull_ns = ns;
  } else if (k == "io-cycle-ns") {
    std::uint64_t ns = 0;
    if (nbdkit_parse_uint64_t("io-cycle-ns", value, &ns) == -1) return -1;
    g_options.io_cycle_ns = ns;
  } else if (k == "timeout") {
    // Checked with the other options, as cardscsi's --timeout is.
    if (nbdkit_parse_uint64_t("timeout", value, &g_options.timeout_s) == -1) return -1;
  } else {
    nbdkit_error("unknown parameter \"%s\"", key);
    return -1;
  }
  return 0;
}

int plugin_config_complete() {
  try {
    cardscsi::MachineOptions m = cardscsi::machine_options(g_options);
    if (m.targets.empty()) {
      nbdkit_error("target=none leaves no unit to serve");
      return -1;
    }
  } catch (const std::exception& e) {
    nbdkit_error("%s", e.what());
    return -1;
  }
  return 0;
}

// Builds the machine and starts the driver before the server takes
// connections (and before it forks into the background), so a bad image
// or an adapter the driver does not find stops the server at once.
int plugin_get_ready() {
  try {
    g_session = new cardscsi::Session(g_options);
    g_session->start();
    g_server = new BlockServer(*g_session);
  } catch (const std::exception& e) {
    nbdkit_error("%s", e.what());
    end_session();
    return -1;
  }
  g_server->log = [](const std::string& text) { nbdkit_error("%s", text.c_str()); };
  for (const BlockExport& e : g_server->exports()) {
    if (e.geometry)
      nbdkit_debug("export %s: %s", e.name.c_str(), e.description().c_str());
    else
      nbdkit_error("export %s: %s", e.name.c_str(), e.capacity_error.c_str());
  }
  return 0;
}

// Writes the traces and flushes the images as the server ends.
void plugin_cleanup() {
  if (g_session) {
    try {
      nlohmann::json j;
      g_session->close(j, false);
    } catch (const std::exception& e) {
      nbdkit_error("%s", e.what());
    }
  }
  end_session();
}

int plugin_list_exports(int, int, struct nbdkit_exports* exports) {
  std::lock_guard lock(g_lock);
  for (const BlockExport& e : g_server->exports())
    if (nbdkit_add_export(exports, e.name.c_str(), e.description().c_str()) == -1) return -1;
  return 0;
}

const char* plugin_default_export(int, int) {
  std::lock_guard lock(g_lock);
  return g_server->exports().empty() ? "" : g_server->exports().front().name.c_str();
}

void* plugin_open(int) {
  std::lock_guard lock(g_lock);
  const char* name = nbdkit_export_name();
  const BlockExport* e = g_server->find(name ? name : "");
  if (!e) {
    std::string names;
    for (const BlockExport& x : g_server->exports()) names += (names.empty() ? "" : ", ") + x.name;
    nbdkit_error("no unit at export \"%s\" (exports: %s)", name ? name : "", names.c_str());
    nbdkit_set_error(ENOENT);
    return nullptr;
  }
  if (!g_server->learn_geometry(*e)) {
    nbdkit_set_error(EIO);
    return nullptr;
  }
  return new Handle{e, e->description()};
}

void plugin_close(void* h) { delete static_cast<Handle*>(h); }

const BlockExport& unit(void* h) { return *static_cast<Handle*>(h)->e; }

int64_t plugin_get_size(void* h) { return static_cast<int64_t>(unit(h).geometry->bytes()); }

const char* plugin_export_description(void* h) { return static_cast<Handle*>(h)->description.c_str(); }

// The unit's block length is the minimum (the plugin serves smaller
// requests by read-modify-write, but aligned clients avoid it); 4 KiB, or
// the block length when larger, is preferred; the plugin splits requests
// of any size at the driver's transfer limit itself.
int plugin_block_size(void* h, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  const std::uint32_t bs = unit(h).geometry->block_size;
  *minimum = bs;
  *preferred = bs > 4096 ? bs : 4096;
  *maximum = 0xFFFFFFFFu;
  return 0;
}

int plugin_can_write(void* h) { return unit(h).writable() ? 1 : 0; }
int plugin_can_flush(void* h) { return unit(h).writable() ? 1 : 0; }
int plugin_can_fua(void* h) { return unit(h).writable() ? NBDKIT_FUA_EMULATE : NBDKIT_FUA_NONE; }
int plugin_can_multi_conn(void*) { return 1; }

int result(int error) {
  if (error == 0) return 0;
  nbdkit_set_error(error);
  return -1;
}

int plugin_pread(void* h, void* buf, uint32_t count, uint64_t offset, uint32_t) {
  std::lock_guard lock(g_lock);
  return result(g_server->read(unit(h), buf, count, offset));
}

int plugin_pwrite(void* h, const void* buf, uint32_t count, uint64_t offset, uint32_t) {
  std::lock_guard lock(g_lock);
  return result(g_server->write(unit(h), buf, count, offset));
}

int plugin_flush(void* h, uint32_t) {
  std::lock_guard lock(g_lock);
  return result(g_server->flush(unit(h)));
}

nbdkit_plugin make_plugin() {
  nbdkit_plugin p{};
  p.name = "cardscsi";
  p.longname = "cardscsi: the PC Card SCSI miniport driver on a simulated adapter";
  p.version = CARDSCSI_VERSION;
  p.description = "Serves the units of a simulated SCSI bus through the driver";
  p.config = plugin_config;
  p.config_complete = plugin_config_complete;
  p.config_help =
      "target=ID[:LUN]=TYPE[,key=value...]  A unit, as cardscsi's --target (repeatable;\n"
      "                                     default: a 64 MiB disk at 0, a CD-ROM at 3)\n"
      "args=STRING                          The driver's argument string\n"
      "driver=host|image|image=PATH         The driver: the host build (default), the\n"
      "                                     shipped image, or the image at PATH\n"
      "trace-vcd=FILE                       Write the bus waveform when the server ends\n"
      "trace-regs=FILE                      Write every port access when the server ends\n"
      "card-pull-ns=N                       Pull the card at virtual time N\n"
      "io-cycle-ns=N                        Virtual time of one port access (default 375)\n"
      "timeout=S                            Time-out of each command, 1 to 3600 s (default 10)";
  p.get_ready = plugin_get_ready;
  p.cleanup = plugin_cleanup;
  p.list_exports = plugin_list_exports;
  p.default_export = plugin_default_export;
  p.open = plugin_open;
  p.close = plugin_close;
  p.get_size = plugin_get_size;
  p.export_description = plugin_export_description;
  p.block_size = plugin_block_size;
  p.can_write = plugin_can_write;
  p.can_flush = plugin_can_flush;
  p.can_fua = plugin_can_fua;
  p.can_multi_conn = plugin_can_multi_conn;
  p.pread = plugin_pread;
  p.pwrite = plugin_pwrite;
  p.flush = plugin_flush;
  p.errno_is_preserved = 0;
  return p;
}

}  // namespace

static nbdkit_plugin plugin = make_plugin();

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS
NBDKIT_REGISTER_PLUGIN(plugin)
