/*
 * Serves the SCSI units of a Session as block devices. The constructor builds one BlockExport per
 * simulated unit, with a name from INQUIRY and a geometry from READ CAPACITY. read, write and
 * flush turn byte ranges into READ, WRITE and SYNCHRONIZE CACHE commands. Each request runs
 * through guarded, which binds the port driver to the calling thread and maps a Failure to its
 * errno. After any other exception it latches broken_ and logs new protocol breaches. Ranges that
 * start or end inside a block are served through whole-block reads, with writes patching the
 * block.
 */
#include "block_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sense.h"

namespace cardscsi {

namespace {

constexpr std::uint8_t kRead10 = 0x28, kWrite10 = 0x2A, kRead16 = 0x88, kWrite16 = 0x8A;
constexpr std::uint8_t kReadCapacity10 = 0x25, kServiceActionIn16 = 0x9E, kReadCapacity16 = 0x10;
constexpr std::uint8_t kSynchronizeCache10 = 0x35;
constexpr std::uint8_t kSenseDataProtect = 0x07, kSenseIllegalRequest = 0x05;
constexpr std::uint8_t kAscLbaOutOfRange = 0x21;

// Reads n bytes as a big-endian number; e.g. 00 00 01 FF gives 511.
std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void put_be(std::vector<std::uint8_t>& cdb, std::size_t at, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) cdb[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}

// The 10-byte forms reach LBA 2^32 - 1 with at most 65,535 blocks; past
// that the 16-byte forms carry a 64-bit LBA.
std::vector<std::uint8_t> rw_cdb(bool write, std::uint64_t lba, std::uint32_t blocks) {
  // The 10-byte form is used only when both the last LBA and the count fit it; e.g. LBA 0xFFFFFFF0
  // with 32 blocks ends at 0x10000000F, so the 16-byte form is chosen.
  if (lba + blocks - 1 <= 0xFFFFFFFFu && blocks <= 0xFFFFu) {
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = write ? kWrite10 : kRead10;
    put_be(cdb, 2, lba, 4);
    put_be(cdb, 7, blocks, 2);
    return cdb;
  }
  std::vector<std::uint8_t> cdb(16, 0);
  cdb[0] = write ? kWrite16 : kRead16;
  put_be(cdb, 2, lba, 8);
  put_be(cdb, 10, blocks, 4);
  return cdb;
}

const char* type_name(TargetType t) { return t == TargetType::kCdrom ? "cdrom" : "disk"; }

}  // namespace

std::string BlockExport::description() const {
  std::string text = type_name(unit.type);
  if (geometry)
    text += fmt::format(", {} bytes in {}-byte blocks", geometry->bytes(), geometry->block_size);
  if (!product.empty()) text += ", " + product;
  if (!writable()) text += ", read-only";
  return text;
}

int errno_for(const host::CommandResult& r, bool write, std::uint32_t expected_bytes) {
  // Success counts only when the whole expected byte count moved; a short success falls through to
  // EIO unless the sense data says otherwise.
  if (r.srb_status == SRB_STATUS_SUCCESS && r.bytes == expected_bytes) return 0;
  if (r.autosense_valid) {
    SenseInfo sense = decode_sense(r.sense);
    // Data protect means a read-only unit; illegal request with LBA out of range becomes ENOSPC
    // only on writes, and every other failure is EIO.
    if (sense.key == kSenseDataProtect) return EROFS;
    if (write && sense.key == kSenseIllegalRequest && sense.asc == kAscLbaOutOfRange) return ENOSPC;
  }
  return EIO;
}

BlockServer::BlockServer(Session& s) : s_(s) {
  // The constructor binds the port to its own thread while it sends INQUIRY and READ CAPACITY to
  // each unit; it is not guarded, so a simulation exception here propagates out of the
  // constructor.
  host::PortDriver::ThreadBinding bind(s_.port());
  for (const UnitInfo& u : s_.sim().units()) {
    BlockExport e;
    e.name = fmt::format("{}:{}", u.id, u.lun);
    e.address = Address{u.id, u.lun};
    e.unit = u;
    if (auto inq = s_.inquiry(e.address)) {
      // Vendor, product and revision are joined by single spaces, skipping empty ones; a failed
      // INQUIRY leaves product empty.
      for (const std::string* part : {&inq->vendor, &inq->product, &inq->revision})
        if (!part->empty()) e.product += (e.product.empty() ? "" : " ") + *part;
    }
    // A failed READ CAPACITY is not fatal: geometry stays empty and the reason is kept for
    // learn_geometry and for the messages of read and write.
    e.geometry = read_capacity(e.address, &e.capacity_error);
    exports_.push_back(std::move(e));
  }
}

const BlockExport* BlockServer::find(const std::string& name) const {
  // An empty name picks the first export; a name that parse_address refuses finds nothing instead
  // of throwing.
  if (name.empty()) return exports_.empty() ? nullptr : &exports_.front();
  Address a;
  try {
    a = parse_address(name);
  } catch (const UsageError&) {
    return nullptr;
  }
  for (const BlockExport& e : exports_)
    if (e.address.target == a.target && e.address.lun == a.lun) return &e;
  return nullptr;
}

std::optional<Geometry> BlockServer::read_capacity(const Address& a, std::string* error) {
  std::vector<std::uint8_t> data(8);
  auto r = s_.execute(a, {kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data.data(), 8, host::Direction::kIn);
  if (r.srb_status != SRB_STATUS_SUCCESS || r.bytes != 8) {
    *error = "READ CAPACITY(10): " + outcome_text(r);
    return std::nullopt;
  }
  // The 10-byte answer holds the last LBA, so blocks is that plus one; e.g. a last LBA of 2047
  // with 512-byte blocks gives 2048 blocks, 1 MiB.
  Geometry g{be(&data[0], 4) + 1, static_cast<std::uint32_t>(be(&data[4], 4))};
  if (be(&data[0], 4) == 0xFFFFFFFFu) {
    // Too large for the 10-byte answer: the 16-byte one has a 64-bit LBA.
    data.assign(32, 0);
    std::vector<std::uint8_t> cdb(16, 0);
    cdb[0] = kServiceActionIn16;
    cdb[1] = kReadCapacity16;
    put_be(cdb, 10, data.size(), 4);
    r = s_.execute(a, cdb, data.data(), static_cast<std::uint32_t>(data.size()), host::Direction::kIn);
    // The answer may be shorter than asked for: 12 bytes carry LBA and block length.
    bool ok = (r.srb_status == SRB_STATUS_SUCCESS || r.srb_status == SRB_STATUS_DATA_OVERRUN) && r.bytes >= 12;
    if (!ok) {
      *error = "READ CAPACITY(16): " + outcome_text(r);
      return std::nullopt;
    }
    std::uint64_t last = be(&data[0], 8);
    // An all-ones last LBA leaves no room for the plus one below, so such a unit is refused.
    if (last == ~std::uint64_t{0}) {
      *error = "READ CAPACITY(16): the last LBA is out of range";
      return std::nullopt;
    }
    g = Geometry{last + 1, static_cast<std::uint32_t>(be(&data[8], 4))};
  }
  // Block lengths the export can state as its minimum block size.
  if (g.block_size < 512 || g.block_size > 65536 || (g.block_size & (g.block_size - 1)) != 0) {
    *error = fmt::format("READ CAPACITY: block length {} is not served", g.block_size);
    return std::nullopt;
  }
  // Keeps the product of blocks and block_size at most 2^63.
  if (g.blocks > (std::uint64_t{1} << 63) / g.block_size) {
    *error = "READ CAPACITY: the unit is too large to serve";
    return std::nullopt;
  }
  return g;
}

bool BlockServer::learn_geometry(const BlockExport& e) {
  // geometry and capacity_error are filled in on the stored export itself; a known geometry
  // returns at once without sending a command.
  auto& mine = const_cast<BlockExport&>(e);
  if (mine.geometry) return true;
  int r = guarded("READ CAPACITY", e, [&] {
    mine.geometry = read_capacity(e.address, &mine.capacity_error);
    if (!mine.geometry) fail(EIO, mine.capacity_error);
  });
  return r == 0;
}

void BlockServer::fail(int error, const std::string& message) {
  if (log) log(message);
  throw Failure{error};
}

template <typename Fn>
int BlockServer::guarded(const char* what, const BlockExport& e, Fn&& fn) {
  // broken_ is only ever set, never cleared, so every later request returns EIO without touching
  // the simulation.
  if (broken_) {
    if (log) log(fmt::format("{} of {}: the simulation failed earlier; nothing more is served", what, e.name));
    return EIO;
  }
  int error = 0;
  try {
    host::PortDriver::ThreadBinding bind(s_.port());
    fn();
  } catch (const Failure& f) {
    error = f.error;
  } catch (const std::exception& ex) {
    broken_ = true;
    if (log) log(fmt::format("{} of {}: the simulation failed: {}", what, e.name, ex.what()));
    error = EIO;
  }
  // A breach of the bus protocol or of the port driver's rules is news for
  // the server's log, whatever the request's outcome.
  auto breaches = s_.breaches();
  // breaches_seen_ counts the breaches already logged, so each breach is logged once, by the first
  // request that finds it.
  if (log)
    for (std::size_t i = breaches_seen_; i < breaches.size(); ++i) log("protocol breach: " + breaches[i]);
  breaches_seen_ = breaches.size();
  return error;
}

void BlockServer::command(const BlockExport& e, bool write, std::uint64_t lba, std::uint32_t blocks,
                          std::uint8_t* buf) {
  const std::uint32_t bytes = blocks * e.geometry->block_size;
  auto cdb = rw_cdb(write, lba, blocks);
  auto r = s_.execute(e.address, cdb, buf, bytes, write ? host::Direction::kOut : host::Direction::kIn);
  if (int error = errno_for(r, write, bytes)) {
    std::string outcome = outcome_text(r);
    // When some data moved, the message adds how much of the expected count did; e.g. 512 of 4096
    // bytes moved.
    if (r.srb_status == SRB_STATUS_SUCCESS || r.srb_status == SRB_STATUS_DATA_OVERRUN)
      outcome += fmt::format(", {} of {} bytes moved", r.bytes, bytes);
    fail(error, fmt::format("{}({}) of {} at LBA {}, {} blocks: {}", write ? "WRITE" : "READ", cdb.size(), e.name,
                            lba, blocks, outcome));
  }
}

void BlockServer::transfer(const BlockExport& e, bool write, std::uint64_t lba, std::uint64_t blocks,
                           std::uint8_t* buf) {
  const std::uint32_t bs = e.geometry->block_size;
  // Blocks per command; e.g. a 65536-byte chunk with 512-byte blocks gives 128, so 300 blocks go
  // as 128, 128 and 44.
  const std::uint32_t per = s_.chunk_bytes(bs) / bs;
  while (blocks > 0) {
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(per, blocks));
    command(e, write, lba, n, buf);
    buf += std::size_t{n} * bs;
    lba += n;
    blocks -= n;
  }
}

int BlockServer::read(const BlockExport& e, void* buf, std::uint32_t count, std::uint64_t offset) {
  return guarded("read", e, [&] {
    if (!e.geometry) fail(EIO, fmt::format("read of {}: its capacity is not known ({})", e.name, e.capacity_error));
    // Written as offset > size or count > size - offset, so offset + count is never computed and
    // cannot overflow.
    if (offset > e.geometry->bytes() || count > e.geometry->bytes() - offset)
      fail(EINVAL, fmt::format("read of {}: {} bytes at {} lie beyond the end", e.name, count, offset));
    const std::uint32_t bs = e.geometry->block_size;
    auto* out = static_cast<std::uint8_t*>(buf);
    std::vector<std::uint8_t> block(bs);
    while (count > 0) {
      const std::uint64_t lba = offset / bs;
      const auto in_block = static_cast<std::uint32_t>(offset % bs);
      // With 512-byte blocks, 1000 bytes at offset 300 go as 212 bytes taken from a whole read of
      // block 0, then block 1 straight into the buffer, then the first 276 bytes of block 2.
      if (in_block == 0 && count >= bs) {
        // Whole blocks straight into the caller's buffer.
        const std::uint32_t blocks = count / bs;
        transfer(e, false, lba, blocks, out);
        out += std::size_t{blocks} * bs;
        offset += std::uint64_t{blocks} * bs;
        count -= blocks * bs;
        continue;
      }
      // A part of one block: read it whole and take the part.
      const std::uint32_t n = std::min(bs - in_block, count);
      transfer(e, false, lba, 1, block.data());
      std::memcpy(out, block.data() + in_block, n);
      out += n;
      offset += n;
      count -= n;
    }
  });
}

int BlockServer::write(const BlockExport& e, const void* buf, std::uint32_t count, std::uint64_t offset) {
  return guarded("write", e, [&] {
    if (!e.geometry) fail(EIO, fmt::format("write of {}: its capacity is not known ({})", e.name, e.capacity_error));
    // Read-only is checked before the range, so a read-only unit reports EROFS even for a request
    // past the end; writes report past-the-end as ENOSPC where reads give EINVAL.
    if (!e.writable()) fail(EROFS, fmt::format("write of {}: the unit is read-only", e.name));
    if (offset > e.geometry->bytes() || count > e.geometry->bytes() - offset)
      fail(ENOSPC, fmt::format("write of {}: {} bytes at {} lie beyond the end", e.name, count, offset));
    const std::uint32_t bs = e.geometry->block_size;
    const auto* in = static_cast<const std::uint8_t*>(buf);
    const std::uint32_t chunk = s_.chunk_bytes(bs);
    std::vector<std::uint8_t> bounce;
    while (count > 0) {
      const std::uint64_t lba = offset / bs;
      const auto in_block = static_cast<std::uint32_t>(offset % bs);
      if (in_block == 0 && count >= bs) {
        // Whole blocks, a chunk at a time through a buffer of our own: the
        // caller's is read-only to us.
        const std::uint32_t n = std::min(count / bs * bs, chunk);
        bounce.assign(in, in + n);
        transfer(e, true, lba, n / bs, bounce.data());
        in += n;
        offset += n;
        count -= n;
        continue;
      }
      // A part of one block: read it, patch it, write it back.
      const std::uint32_t n = std::min(bs - in_block, count);
      bounce.resize(bs);
      // The block is read whole, the caller's bytes are laid over it at in_block, and it is
      // written back, so the rest of the block keeps its contents.
      transfer(e, false, lba, 1, bounce.data());
      std::memcpy(bounce.data() + in_block, in, n);
      transfer(e, true, lba, 1, bounce.data());
      in += n;
      offset += n;
      count -= n;
    }
  });
}

int BlockServer::flush(const BlockExport& e) {
  return guarded("flush", e, [&] {
    if (!e.writable()) return;  // nothing was written that could be lost
    // LBA 0 and 0 blocks: the whole unit.
    std::vector<std::uint8_t> cdb{kSynchronizeCache10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto r = s_.execute(e.address, cdb, nullptr, 0, host::Direction::kNone);
    if (int error = errno_for(r, false, 0))
      fail(error, fmt::format("SYNCHRONIZE CACHE of {}: {}", e.name, outcome_text(r)));
  });
}

}  // namespace cardscsi
