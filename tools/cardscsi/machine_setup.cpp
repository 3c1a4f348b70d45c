#include "machine_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "demo_iso.h"

namespace cardscsi {

namespace {

constexpr std::uint64_t kDefaultDiskBytes = 64ull << 20;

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) throw UsageError("cannot create disk image " + path + ": " + std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw UsageError("cannot size disk image " + path + ": " + std::strerror(e));
  }
  ::close(fd);
}

}  // namespace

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
      s.faults.long_message_length = static_cast<unsigned>(std::stoul(f.arg));
    } else if (f.name == "excessin") {
      s.faults.extra_data_in = std::stoul(f.arg);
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
  settings.machine.fast_data_path = !options.signal_level;
  if (options.io_cycle_ns) settings.machine.io_cycle_ns = *options.io_cycle_ns;
  settings.driver_args = options.driver_args;
  settings.driver_image = options.driver_image;

  // Open every image first: a bad one is a bad command line, found before
  // anything runs.
  std::set<std::pair<int, int>> seen;
  std::vector<sim::Image*> unit_images;
  for (const TargetSpec& spec : options.targets) {
    if (!seen.insert({spec.id, spec.lun}).second)
      throw UsageError("--target: " + std::to_string(spec.id) + ":" + std::to_string(spec.lun) +
                       " is given twice");
    std::unique_ptr<sim::Image> image;
    try {
      if (spec.type == TargetType::kCdrom) {
        if (spec.image.empty())
          image = std::make_unique<sim::MemoryImage>(make_demo_iso(), true);
        else
          image = std::make_unique<sim::FileImage>(spec.image, sim::FileImage::Mode::kReadOnly);
      } else if (spec.image.empty()) {
        image = std::make_unique<sim::MemoryImage>(spec.size.value_or(kDefaultDiskBytes), spec.read_only);
      } else {
        struct stat st {};
        if (::stat(spec.image.c_str(), &st) != 0) {
          if (errno != ENOENT)
            throw UsageError("disk image " + spec.image + ": " + std::strerror(errno));
          if (spec.read_only) throw UsageError("disk image " + spec.image + " does not exist (ro)");
          if (!spec.size) throw UsageError("disk image " + spec.image + " does not exist; give size= to create it");
          create_sparse(spec.image, *spec.size);
        }
        image = std::make_unique<sim::FileImage>(
            spec.image, spec.read_only ? sim::FileImage::Mode::kReadOnly : sim::FileImage::Mode::kReadWrite);
      }
    } catch (const sim::ImageError& e) {
      throw UsageError(e.what());
    }
    std::uint64_t block = spec.type == TargetType::kCdrom ? 2048 : 512;
    if (image->size() < block)
      throw UsageError("--target " + std::to_string(spec.id) + ": the image holds no whole block");
    unit_images.push_back(image.get());
    units_.push_back(UnitInfo{spec.id, spec.lun, spec.type, image->size(), !spec.image.empty(), image->read_only()});
    images_.push_back(std::move(image));
  }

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
    if (!spec.vendor.empty() || !spec.product.empty() || !spec.revision.empty()) {
      bool cd = spec.type == TargetType::kCdrom;
      unit->set_inquiry_strings(spec.vendor.empty() ? "CARDSCSI" : spec.vendor,
                                spec.product.empty() ? (cd ? "SIM CD-ROM" : "SIM DISK") : spec.product,
                                spec.revision.empty() ? "1.0" : spec.revision);
    }
    for (const FaultSpec& f : spec.faults)
      if (f.name == "orphanresel") orphan_reselections_.push_back({spec.id, lun});
  }
  if (options.card_pull_ns) m.remove_card_at(*options.card_pull_ns);
}

SimMachine::~SimMachine() = default;

const UnitInfo* SimMachine::unit(int id, int lun) const {
  for (const UnitInfo& u : units_)
    if (u.id == id && u.lun == lun) return &u;
  return nullptr;
}

bool SimMachine::start() {
  if (!adapter_->start()) return false;
  // A reselection nobody asked for, 1 ms (virtual) after the adapter is up
  // (a bus reset during start-up would end it): the driver meets it while
  // idle or serving its first request.
  sim::Machine& m = machine();
  for (auto [id, lun] : orphan_reselections_)
    m.target(id).reselect_without_command(m.clock().now() + sim::kMillisecond, static_cast<unsigned>(lun));
  return true;
}

void SimMachine::flush() {
  for (auto& image : images_) image->flush();
}

}  // namespace cardscsi

namespace cardscsi {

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
