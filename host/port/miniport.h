// The miniport as the port-driver stand-in calls it.
//
// The stand-in keeps the port driver's side of every call (the records, the
// configuration, the requests, the services) in its own memory and calls
// the driver through this interface. Two drivers sit behind it: the host
// build of the driver, called directly through the routines it registered,
// and the shipped image, run instruction by instruction in an emulated
// 32-bit machine (host/image). The image's side copies the records, the
// configuration and the requests into its emulated memory and back, and
// calls the stand-in's services from its traps, so every flow runs the same
// way against either driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/scsiport.h"

namespace host {

class Miniport {
 public:
  virtual ~Miniport() = default;

  // "host" or "image".
  virtual const char* kind() const = 0;

  // DriverEntry, with the driver object and registry path the port driver
  // hands it. The registration comes back through the stand-in's
  // ScsiPortInitialize service.
  virtual ULONG driver_entry(PVOID driver_object, PVOID registry_path) = 0;

  // The registered routines. ext is the stand-in's device extension; the
  // configuration, argument string and requests are the stand-in's own.
  virtual ULONG find_adapter(PVOID ext, PVOID context, PVOID bus_information, PCHAR argument_string,
                             PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) = 0;
  virtual BOOLEAN initialize(PVOID ext) = 0;
  virtual BOOLEAN start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) = 0;
  virtual BOOLEAN interrupt(PVOID ext) = 0;  // false when nothing was registered
  virtual BOOLEAN reset_bus(PVOID ext, ULONG path) = 0;
  virtual void timer(PHW_TIMER callback, PVOID ext) = 0;

  // The request has left the miniport (completed by it, by
  // ScsiPortCompleteRequest, or by the port driver after a time-out).
  virtual void released(PSCSI_REQUEST_BLOCK) {}

  // Whether the driver keeps its records in memory of its own (the image
  // does, in its emulated memory); then read_device_extension reads them
  // from there. The host build uses the stand-in's records as they are.
  virtual bool has_own_records() const { return false; }
  virtual bool read_device_extension(std::size_t /*offset*/, void* /*out*/, std::size_t /*length*/) const {
    return false;
  }
  // The offset of a device-extension member in the driver's own layout.
  // Only the members the host reads are named (platform/layout32.h).
  enum class ExtField {
    kActiveUnit,
    kSdtrSent,
    kSyncPeriodRequest,
    kSyncOffsetRequest,
    kSyncPeriodAgreed,
    kSyncOffsetAgreed,
    kSyncRegister,
    kResetDelayRemaining,
    kScanMode,
  };
  virtual std::size_t offset_of(ExtField field) const = 0;
  // The size of a pointer in the driver's records.
  virtual std::size_t pointer_size() const { return sizeof(void*); }

  // Figures of the run: instructions the driver executed (0 when not
  // counted) and the deepest stack use by entry point (empty when not
  // measured).
  virtual std::uint64_t instructions() const { return 0; }
  virtual std::map<std::string, std::uint32_t> stack_depths() const { return {}; }
};

// The host build of the driver: the routines it registered, called directly.
class HostMiniport final : public Miniport {
 public:
  using Entry = ULONG(MPAPI*)(PVOID, PVOID);
  // registration is the stand-in's copy of what the driver registered; it
  // is read at each call.
  HostMiniport(Entry entry, const HW_INITIALIZATION_DATA& registration) : entry_(entry), hw_(registration) {}

  const char* kind() const override { return "host"; }
  ULONG driver_entry(PVOID driver_object, PVOID registry_path) override { return entry_(driver_object, registry_path); }
  ULONG find_adapter(PVOID ext, PVOID context, PVOID bus_information, PCHAR argument_string,
                     PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) override {
    return hw_.HwFindAdapter(ext, context, bus_information, argument_string, config, again);
  }
  BOOLEAN initialize(PVOID ext) override { return hw_.HwInitialize(ext); }
  BOOLEAN start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) override { return hw_.HwStartIo(ext, srb); }
  BOOLEAN interrupt(PVOID ext) override { return hw_.HwInterrupt ? hw_.HwInterrupt(ext) : FALSE; }
  BOOLEAN reset_bus(PVOID ext, ULONG path) override { return hw_.HwResetBus(ext, path); }
  void timer(PHW_TIMER callback, PVOID ext) override { callback(ext); }

  std::size_t offset_of(ExtField field) const override;

 private:
  Entry entry_;
  const HW_INITIALIZATION_DATA& hw_;
};

}  // namespace host
