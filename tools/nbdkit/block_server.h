// The units of a running session as byte-addressed block devices: what
// the nbdkit plugin serves. Byte requests become READ and WRITE commands
// through the port-driver stand-in and the driver; a failure is an errno
// value for the client and one line of text for the server's log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace cardscsi {

// A unit's geometry as READ CAPACITY gives it.
struct Geometry {
  std::uint64_t blocks = 0;
  std::uint32_t block_size = 0;
  std::uint64_t bytes() const { return blocks * block_size; }
};

struct BlockExport {
  std::string name;  // "T:L", the unit's address
  Address address;
  UnitInfo unit;
  std::optional<Geometry> geometry;  // nullopt: READ CAPACITY failed
  std::string capacity_error;        // why, when it failed
  std::string product;               // INQUIRY vendor, product and revision
  bool writable() const { return unit.type == TargetType::kDisk && !unit.read_only; }
  // "disk, 4194304 bytes in 512-byte blocks, CARDSCSI SIM DISK 1.0"
  std::string description() const;
};

// The errno a failed command gives the client: EROFS for a write-protected
// unit, ENOSPC for a write beyond the last block, EIO for everything else
// (and for a command that moved fewer bytes than asked, whatever its status).
int errno_for(const host::CommandResult& r, bool write, std::uint32_t expected_bytes);

class BlockServer {
 public:
  // Learns each unit's geometry with READ CAPACITY. `s` must be started
  // and outlive the server.
  explicit BlockServer(Session& s);

  const std::vector<BlockExport>& exports() const { return exports_; }
  // The export of a name: "T:L", or "T" for LUN 0; "" is the first unit.
  // nullptr when no configured unit has that address.
  const BlockExport* find(const std::string& name) const;
  // Asks READ CAPACITY again for a unit whose capacity is not known yet.
  // False (with the reason logged) when it still fails.
  bool learn_geometry(const BlockExport& e);

  // Each returns 0 or an errno value; the reason of a failure goes to the
  // log. Requests need not be aligned to blocks: partial blocks are read,
  // patched and written back. The range must lie within the unit.
  int read(const BlockExport& e, void* buf, std::uint32_t count, std::uint64_t offset);
  int write(const BlockExport& e, const void* buf, std::uint32_t count, std::uint64_t offset);
  // SYNCHRONIZE CACHE of the whole unit.
  int flush(const BlockExport& e);

  // Where failures are told (the server's error log). Default: nowhere.
  std::function<void(const std::string&)> log;

  // After the simulation itself failed (an exception from the machine),
  // its state cannot be trusted: every later request fails with EIO.
  bool broken() const { return broken_; }

 private:
  struct Failure {
    int error;
  };
  // Moves whole blocks [lba, lba + blocks) in commands within the driver's
  // transfer limit. `buf` holds blocks * block size bytes.
  void transfer(const BlockExport& e, bool write, std::uint64_t lba, std::uint64_t blocks, std::uint8_t* buf);
  void command(const BlockExport& e, bool write, std::uint64_t lba, std::uint32_t blocks, std::uint8_t* buf);
  std::optional<Geometry> read_capacity(const Address& a, std::string* error);
  template <typename Fn>
  int guarded(const char* what, const BlockExport& e, Fn&& fn);
  void fail(int error, const std::string& message);

  Session& s_;
  std::vector<BlockExport> exports_;
  std::vector<std::uint8_t> bounce_;
  bool broken_ = false;
  std::size_t breaches_seen_ = 0;
};

}  // namespace cardscsi
