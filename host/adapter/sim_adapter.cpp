#include "sim_adapter.h"

#include "engine/engine.h"

#ifdef CARDSCSI_IMAGE_RUNNER
#include "image/image_miniport.h"
#endif

namespace host {

SimAdapter::SimAdapter(SimAdapterSettings settings) : settings_(std::move(settings)) {
  machine_ = std::make_unique<sim::Machine>(settings_.machine);
  port_ = std::make_unique<PortDriver>(machine_->clock(), machine_->io());
  sim::Machine* m = machine_.get();
  port_->set_mapper([m](std::uint64_t phys, ULONG length) { return m->map_physical(phys, length); });
  port_->set_interrupt_line([m] { return m->irq_asserted(); });
  // An io_port left at its default value becomes the machine's chip base, so discovery is pointed
  // at the simulated chip.
  if (settings_.resources.io_port == AdapterResources{}.io_port)
    settings_.resources.io_port = settings_.machine.chip_base;
}

SimAdapter::~SimAdapter() = default;

_DeviceExtension& SimAdapter::ext() { return *static_cast<DeviceExtension*>(port_->device_extension()); }


bool image_runner_available() {
#ifdef CARDSCSI_IMAGE_RUNNER
  return true;
#else
  return false;
#endif
}

bool SimAdapter::start() {
  if (settings_.driver_image.empty()) {
    if (port_->load(DriverEntry) != 0 || !port_->registered()) return false;
  } else {
#ifdef CARDSCSI_IMAGE_RUNNER
    auto image = image::ImageMiniport::open(settings_.driver_image, *port_, &load_error_);
    if (!image) return false;
    if (port_->load(std::move(image)) != 0 || !port_->registered()) return false;
#else
    load_error_ = "this build cannot run a driver image";
    return false;
#endif
  }
  find_result_ = port_->find_adapter(settings_.resources, settings_.driver_args.c_str());
  if (find_result_ != SP_RETURN_FOUND) return false;
  if (!port_->initialize()) return false;
  // Interrupts raised while the driver was busy are delivered now.
  port_->deliver_interrupts();
  started_ = true;
  return true;
}

std::vector<std::string> SimAdapter::breaches() const {
  std::vector<std::string> out;
  for (const auto& b : machine_->monitor().unexpected_breaches()) out.push_back("bus: " + b.text);
  for (const auto& b : machine_->chip().breaches()) out.push_back("chip: " + b.text);
  for (const auto& b : port_->breaches()) out.push_back("port driver: " + b);
  return out;
}

}  // namespace host
