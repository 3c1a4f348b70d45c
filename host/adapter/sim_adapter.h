// The driver loaded by the port-driver stand-in on a simulated machine:
// the one place that wires the two together, used by the flow tests and by
// cardscsi alike.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port/port_driver.h"
#include "sim/machine.h"

struct _DeviceExtension;

namespace host {

struct SimAdapterSettings {
  sim::MachineSettings machine;
  std::string driver_args;
  // What the system assigned to the card; io_port defaults to the chip base.
  AdapterResources resources;
  // The driver that runs: empty for the host build of the driver; else the
  // path of a driver image (cardscsi.mpd), run in an emulated x86 machine.
  std::string driver_image;
};

// Whether this build can run a driver image (the 32-bit host build cannot).
bool image_runner_available();

class SimAdapter {
 public:
  explicit SimAdapter(SimAdapterSettings settings = {});
  ~SimAdapter();
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  sim::Machine& machine() { return *machine_; }
  PortDriver& port() { return *port_; }
  _DeviceExtension& ext();

  // Loads the driver (DriverEntry), runs discovery with the argument string
  // and, when it finds the adapter, HwInitialize. Returns true when the
  // adapter was found and initialized. Targets must be in place before:
  // the CHECK option scans the bus during discovery.
  bool start();
  bool started() const { return started_; }
  // Why the driver image could not be loaded (empty when it was, or when
  // the host build runs).
  const std::string& load_error() const { return load_error_; }
  // "host" or "image".
  std::string driver_kind() const { return settings_.driver_image.empty() ? "host" : "image"; }
  ULONG find_result() const { return find_result_; }

  // Every breach any part of the machine or the stand-in recorded, and the
  // ones not marked as expected.
  std::vector<std::string> breaches() const;

 private:
  SimAdapterSettings settings_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<PortDriver> port_;
  bool started_ = false;
  std::string load_error_;
  ULONG find_result_ = SP_RETURN_NOT_FOUND;
};

}  // namespace host
