// The shipped driver image, cardscsi.mpd, run instruction by instruction in
// an emulated 32-bit x86 machine (Unicorn) behind the port-driver stand-in.
//
// The emulated address space holds only what a miniport is given:
//   0x00100000 - 0x001FFFFF  the stack: a fixed region at the top of this
//                            range with an unmapped guard page below it
//   0x00300000               the trap page: one trap per SCSIPORT.SYS import,
//                            and the return trap the routines return to
//   0x10000000 - 0x6FFFFFFF  the port driver's memory handed to the driver:
//                            the device and unit extensions, the
//                            configuration, the argument string, each
//                            request with its data and sense buffers; every
//                            block ends at an unmapped page
//   0x70000000 -             the mappings made by the mapping service
//                            (memory-mapped I/O on the bridge's ExCA block)
//   0x80400000               the image, relocated from its preferred base
// Everything else is unmapped: a fetch or access there is a breach.
//
// The boundary follows the platform's conventions:
//   - the port driver calls the miniport's routines as stdcall: arguments
//     pushed right to left, the callee pops them; on return ESP must be
//     where the return address and arguments end, EBX, ESI, EDI and EBP
//     must hold what they held, and the direction flag must be clear;
//   - the services are stdcall and pop their arguments, except
//     ScsiPortNotification, which is variadic and cdecl (the caller pops);
//     ScsiPortConvertUlongToPhysicalAddress returns its 8-byte address in
//     EDX:EAX; a service may change EAX, ECX, EDX and the flags, and the
//     traps do change them (a value the caller must not rely on is
//     scrambled), and return UCHAR and USHORT values in AL and AX only;
//   - INT 20h followed by the dword 0x0001006C is the virtual machine
//     manager's _MapPhysToLinear, a C-convention service: its arguments stay
//     on the stack (physical address, length, flags from ESP up); it returns
//     the linear address in EAX (0xFFFFFFFF when it cannot map) and
//     execution resumes after the dword.
// Any other interrupt, an IN or OUT instruction, or a breach of the
// conventions is a breach of the port driver, named by the routine it
// happened in; after a breach that leaves the driver's state unknown (a
// fault, a wrong stack) the image is not run again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port/miniport.h"

namespace host {
class PortDriver;
}

namespace host::image {

struct ImageOptions {
  // Where the image is loaded: not its preferred base, so that its
  // relocations are exercised.
  std::uint32_t load_base = 0x80400000;
  // The stack a miniport is given: 12 KiB, the kernel stack of an x86
  // thread, of which the miniport has what the port driver leaves.
  std::uint32_t stack_size = 12 * 1024;
  // A call into the driver that runs longer than this is a runaway.
  std::uint64_t max_instructions_per_call = 2'000'000'000;
};

class ImageMiniport final : public Miniport {
 public:
  // Reads, checks and loads the image. Returns nullptr and sets *error (one
  // sentence naming the file) when the file is refused.
  static std::unique_ptr<ImageMiniport> open(const std::string& path, PortDriver& port, std::string* error,
                                             ImageOptions options = {});
  ~ImageMiniport() override;
  ImageMiniport(const ImageMiniport&) = delete;
  ImageMiniport& operator=(const ImageMiniport&) = delete;

  const char* kind() const override { return "image"; }
  ULONG driver_entry(PVOID driver_object, PVOID registry_path) override;
  ULONG find_adapter(PVOID ext, PVOID context, PVOID bus_information, PCHAR argument_string,
                     PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) override;
  BOOLEAN initialize(PVOID ext) override;
  BOOLEAN start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) override;
  BOOLEAN interrupt(PVOID ext) override;
  BOOLEAN reset_bus(PVOID ext, ULONG path) override;
  void timer(PHW_TIMER callback, PVOID ext) override;
  void released(PSCSI_REQUEST_BLOCK srb) override;

  bool has_own_records() const override { return true; }
  bool read_device_extension(std::size_t offset, void* out, std::size_t length) const override;
  std::size_t offset_of(ExtField field) const override;
  std::size_t pointer_size() const override { return 4; }

  std::uint64_t instructions() const override;
  std::map<std::string, std::uint32_t> stack_depths() const override;

  std::uint32_t load_base() const;
  std::uint32_t stack_size() const;

  struct State;

 private:
  ImageMiniport();
  std::unique_ptr<State> s_;
};

}  // namespace host::image
