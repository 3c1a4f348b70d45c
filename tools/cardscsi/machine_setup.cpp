/*
 * Turns the command line's target specs into a running simulated machine. The constructor works in
 * stages: it checks every image with plan_image and rejects duplicate addresses before touching
 * any file, then creates, grows or opens each image (or builds one in memory), then builds the
 * adapter and adds a disk or CD-ROM unit per target with the settings from target_settings. Images
 * are owned by images_, and the units hold references to them. Faults that need the running
 * adapter are kept in orphan_reselections_ and scheduled by start.
 */
#include "machine_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "demo_iso.h"

namespace cardscsi {

namespace {

// 64 MiB, for in-memory disks without size= and for the default disk.
constexpr std::uint64_t kDefaultDiskBytes = 64ull << 20;

// Any other name, including an empty one, gives kMessageIn.
sim::Phase phase_named(const std::string& name) {
  if (name == "dataout") return sim::Phase::kDataOut;
  if (name == "datain") return sim::Phase::kDataIn;
  if (name == "command") return sim::Phase::kCommand;
  if (name == "status") return sim::Phase::kStatus;
  if (name == "msgout") return sim::Phase::kMessageOut;
  return sim::Phase::kMessageIn;
}

// Creates a sparse disk image of `bytes` at path when nothing is there.
void create_sparse(const std::string& path, std::uint64_t bytes) {
  // O_EXCL makes creation fail rather than reuse a file that appeared after planning; the mode is
  // reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw UsageError("cannot create disk image " + path + ": " + std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw UsageError("cannot size disk image " + path + ": " + std::strerror(e));
  }
  ::close(fd);
}

// Extends an existing image to `bytes`; the new blocks read as zeros.
void grow_image(const std::string& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    throw UsageError("cannot extend disk image " + path + ": " + std::strerror(e));
  }
  ::close(fd);
}

// What is done to a disk's image file before it is opened: decided for
// every target first, so that a refusal leaves every file as it was.
struct ImagePlan {
  // bytes is the wanted size for kCreate and kResize and the existing size for kOpen.
  enum Action { kOpen, kCreate, kResize } action = kOpen;
  std::uint64_t bytes = 0;
};

ImagePlan plan_image(const TargetSpec& spec) {
  const std::string where = "--target " + std::to_string(spec.id) + ":" + std::to_string(spec.lun);
  // Sizes must be whole blocks: 2048 bytes for a CD-ROM, 512 for a disk.
  const std::uint64_t block = spec.type == TargetType::kCdrom ? 2048 : 512;
  struct stat st {};
  if (::stat(spec.image.c_str(), &st) != 0) {
    // A missing file can only be created for a writable disk with size=; any other stat error is
    // reported as it is.
    if (errno != ENOENT) throw UsageError("image " + spec.image + ": " + std::strerror(errno));
    if (spec.type == TargetType::kCdrom) throw UsageError("CD-ROM image " + spec.image + " does not exist");
    if (spec.read_only) throw UsageError("disk image " + spec.image + " does not exist (ro)");
    if (!spec.size) throw UsageError("disk image " + spec.image + " does not exist; give size= to create it");
    return {ImagePlan::kCreate, *spec.size};
  }
  if (!S_ISREG(st.st_mode)) throw UsageError("image " + spec.image + " is not a regular file");
  const auto have = static_cast<std::uint64_t>(st.st_size);
  // size= only counts for disks; a CD-ROM image is taken at its own size.
  if (spec.type == TargetType::kDisk && spec.size && *spec.size != have) {
    // An empty file is a new image: size= sizes it.
    if (have == 0 && !spec.read_only) return {ImagePlan::kResize, *spec.size};
    // A 2 MiB image with size=1 MiB is refused; with size=4 MiB it is refused unless grow is
    // given, then resized to 4 MiB.
    if (*spec.size < have)
      throw UsageError(fmt::format("{}: disk image {} holds {} bytes, more than size={}; an image is never shrunk",
                                   where, spec.image, have, *spec.size));
    if (!spec.grow)
      throw UsageError(fmt::format("{}: disk image {} holds {} bytes, not the {} of size=; add grow to extend it",
                                   where, spec.image, have, *spec.size));
    return {ImagePlan::kResize, *spec.size};
  }
  // An empty file gets here when it has no size=, is read-only or is a CD-ROM.
  if (have == 0)
    throw UsageError(fmt::format("{}: image {} is empty{}", where, spec.image,
                                 spec.type == TargetType::kDisk && !spec.read_only ? "; give size= to size it" : ""));
  // A 1000-byte disk image fails, as 1000 % 512 = 488.
  if (have % block != 0)
    throw UsageError(fmt::format("{}: image {} holds {} bytes, not a whole number of {}-byte blocks{}", where,
                                 spec.image, have, block,
                                 spec.type == TargetType::kDisk && !spec.read_only
                                     ? std::string("; size=N,grow extends it to N bytes")
                                     : ""));
  return {ImagePlan::kOpen, have};
}

}  // namespace

// Both defaults leave the image empty, so the disk is a sparse in-memory disk and the CD-ROM gets
// the demo ISO.
std::vector<TargetSpec> default_targets() {
  TargetSpec disk;
  disk.id = 0;
  disk.type = TargetType::kDisk;
  disk.size = kDefaultDiskBytes;
  disk.disconnect.kind = DisconnectPolicy::kSeek;
  TargetSpec cd;
  cd.id = 3;
  cd.type = TargetType::kCdrom;
  return {disk, cd};
}

sim::TargetSettings target_settings(const TargetSpec& spec) {
  sim::TargetSettings s;
  switch (spec.sync.kind) {
    case SyncAnswer::kAccept: s.sdtr = sim::SdtrAnswer::kAccept; break;
    case SyncAnswer::kAsync: s.sdtr = sim::SdtrAnswer::kAsync; break;
    case SyncAnswer::kReject: s.sdtr = sim::SdtrAnswer::kReject; break;
    case SyncAnswer::kFixed:
      s.sdtr = sim::SdtrAnswer::kFixed;
      // The period given in the spec becomes the SDTR transfer period factor.
      s.sdtr_factor = spec.sync.period;
      s.sdtr_offset = spec.sync.offset;
      break;
  }
  switch (spec.disconnect.kind) {
    case DisconnectPolicy::kNever: s.disconnect = sim::DisconnectPolicy::kNever; break;
    case DisconnectPolicy::kSeek: s.disconnect = sim::DisconnectPolicy::kBeforeData; break;
    case DisconnectPolicy::kEvery:
      s.disconnect = sim::DisconnectPolicy::kEveryN;
      s.disconnect_every = spec.disconnect.every;
      break;
  }
  if (spec.latency) s.latency = *spec.latency;
  // Names not handled here leave the settings as they are.
  for (const FaultSpec& f : spec.faults) {
    if (f.name == "noselect") {
      s.faults.no_selection_answer = true;
    } else if (f.name == "holdbsy") {
      s.faults.hold_bsy = true;
    } else if (f.name == "stuckreq") {
      // Every command has a COMMAND phase, so the fault always bites.
      s.faults.stuck_req = sim::Phase::kCommand;
    } else if (f.name == "busfree") {
      s.faults.bus_free_in = phase_named(f.arg);
      s.faults.bus_free_after_bytes = 0;
    } else if (f.name == "longmsg") {
      s.faults.long_message_length = static_cast<unsigned>(f.n);
    } else if (f.name == "excessin") {
      s.faults.extra_data_in = f.n;
    } else if (f.name == "overout") {
      s.faults.extra_data_out = 512;  // one block more than the command takes
    } else if (f.name == "badphase") {
      s.faults.out_of_order = sim::OutOfOrder::kDataInFirst;
    } else if (f.name == "script") {
      s.faults.script = f.script;
    }
    // orphanresel is scheduled once the adapter runs (SimMachine).
  }
  return s;
}

SimMachine::SimMachine(const MachineOptions& options) {
  host::SimAdapterSettings settings;
  settings.machine.record_bus_changes = options.record_bus_changes;
  settings.machine.record_bus_bytes = options.record_bus_bytes;
  // Bytes go through the fast data path unless signal-level simulation is asked for.
  settings.machine.fast_data_path = !options.signal_level;
  if (options.io_cycle_ns) settings.machine.io_cycle_ns = *options.io_cycle_ns;
  settings.driver_args = options.driver_args;
  settings.driver_image = options.driver_image;

  // Check every image first: a bad one is a bad command line, found before
  // any file is created, resized or opened.
  std::set<std::pair<int, int>> seen;
  std::vector<ImagePlan> plans;
  for (const TargetSpec& spec : options.targets) {
    // A repeated id:lun is refused before any image is planned.
    if (!seen.insert({spec.id, spec.lun}).second)
      throw UsageError("--target: " + std::to_string(spec.id) + ":" + std::to_string(spec.lun) +
                       " is given twice");
    // A target without an image file gets the default plan, which is never acted on since its
    // image is built in memory.
    plans.push_back(spec.image.empty() ? ImagePlan{} : plan_image(spec));
  }
  std::vector<sim::Image*> unit_images;
  for (std::size_t i = 0; i < options.targets.size(); ++i) {
    const TargetSpec& spec = options.targets[i];
    std::unique_ptr<sim::Image> image;
    // Image errors from opening or building an image are reported as usage errors.
    try {
      if (spec.type == TargetType::kCdrom && spec.image.empty()) {
        image = std::make_unique<sim::MemoryImage>(make_demo_iso(), true);
      } else if (spec.image.empty()) {
        // Memory is taken where the disk is written, not up front.
        image = std::make_unique<sim::SparseMemoryImage>(spec.size.value_or(kDefaultDiskBytes), spec.read_only);
      } else {
        // Files are created or grown only now, one target at a time, after every plan succeeded.
        if (plans[i].action == ImagePlan::kCreate) create_sparse(spec.image, plans[i].bytes);
        if (plans[i].action == ImagePlan::kResize) grow_image(spec.image, plans[i].bytes);
        // A CD-ROM image file is always opened read-only.
        bool ro = spec.read_only || spec.type == TargetType::kCdrom;
        image = std::make_unique<sim::FileImage>(spec.image, ro ? sim::FileImage::Mode::kReadOnly
                                                                : sim::FileImage::Mode::kReadWrite);
      }
    } catch (const sim::ImageError& e) {
      throw UsageError(e.what());
    }
    std::uint64_t block = spec.type == TargetType::kCdrom ? 2048 : 512;
    // This catches in-memory disks too, e.g. size=300 gives a 300-byte image smaller than one
    // 512-byte block.
    if (image->size() < block)
      throw UsageError("--target " + std::to_string(spec.id) + ": the image holds no whole block");
    // The raw pointer stays valid because images_ owns the image for the life of the machine.
    unit_images.push_back(image.get());
    units_.push_back(UnitInfo{spec.id, spec.lun, spec.type, image->size(), !spec.image.empty(), image->read_only()});
    images_.push_back(std::move(image));
  }

  // The adapter is built only once every image is ready.
  adapter_ = std::make_unique<host::SimAdapter>(settings);
  sim::Machine& m = adapter_->machine();
  for (std::size_t i = 0; i < options.targets.size(); ++i) {
    const TargetSpec& spec = options.targets[i];
    sim::TargetSettings ts = target_settings(spec);
    auto lun = static_cast<unsigned>(spec.lun);
    sim::LogicalUnit* unit = nullptr;
    if (spec.type == TargetType::kCdrom)
      unit = &m.add_cdrom(spec.id, lun, *unit_images[i], ts);
    else
      unit = &m.add_disk(spec.id, lun, *unit_images[i], ts);
    // A serial number of its own for each unit: VPD pages 80h and 83h.
    unit->set_serial(fmt::format("CS{}{}{:06d}", spec.id, spec.lun, i + 1));
    // The INQUIRY strings are replaced only when one is given; the others take defaults by unit
    // type.
    if (!spec.vendor.empty() || !spec.product.empty() || !spec.revision.empty()) {
      bool cd = spec.type == TargetType::kCdrom;
      unit->set_inquiry_strings(spec.vendor.empty() ? "CARDSCSI" : spec.vendor,
                                spec.product.empty() ? (cd ? "SIM CD-ROM" : "SIM DISK") : spec.product,
                                spec.revision.empty() ? "1.0" : spec.revision);
    }
    for (const FaultSpec& f : spec.faults)
      if (f.name == "orphanresel") orphan_reselections_.push_back({spec.id, lun});
  }
  // The card is removed at the given virtual time.
  if (options.card_pull_ns) m.remove_card_at(*options.card_pull_ns);
}

SimMachine::~SimMachine() = default;

// Linear search; nullptr when no unit has that id:lun.
const UnitInfo* SimMachine::unit(int id, int lun) const {
  for (const UnitInfo& u : units_)
    if (u.id == id && u.lun == lun) return &u;
  return nullptr;
}

// When the adapter fails to start, no reselection is scheduled.
bool SimMachine::start() {
  if (!adapter_->start()) return false;
  // A reselection nobody asked for, 1 ms (virtual) after the adapter is up
  // (a bus reset during start-up would end it): the driver meets it while
  // idle or serving its first request.
  sim::Machine& m = machine();
  // Each recorded unit reselects once, 1 ms of virtual time from now.
  for (auto [id, lun] : orphan_reselections_)
    m.target(id).reselect_without_command(m.clock().now() + sim::kMillisecond, static_cast<unsigned>(lun));
  return true;
}

// Flushes every image, file-backed or in memory, in target order.
void SimMachine::flush() {
  for (auto& image : images_) image->flush();
}

}  // namespace cardscsi

namespace cardscsi {

// Prefers a cardscsi.mpd beside the running executable, found through the Linux /proc/self/exe
// link; any error or absence falls back to the built-in CARDSCSI_DEFAULT_IMAGE.
std::string default_driver_image() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = exe.parent_path() / "cardscsi.mpd";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return CARDSCSI_DEFAULT_IMAGE;
}

}  // namespace cardscsi
