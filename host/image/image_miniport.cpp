#include "image_miniport.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "pe_file.h"
#include "platform/layout32.h"
#include "port/port_driver.h"

namespace host::image {

namespace {

constexpr std::uint32_t kPage = 0x1000;
// The stack grows down from here; open maps options.stack_size bytes below it and leaves the page
// under stack_low unmapped, so an overflow faults in on_invalid.
constexpr std::uint32_t kStackTop = 0x00200000;
constexpr std::uint32_t kTrapBase = 0x00300000;
// Return address pushed for every call into the driver: kTrapBase + 0xFF0, slot 255, past the at
// most 20 service slots and outside the on_trap hook's range, so reaching it only ends
// uc_emu_start.
constexpr std::uint32_t kReturnTrap = kTrapBase + kPage - 16;
constexpr std::uint32_t kTrapStride = 16;
// Guest blocks from alloc are carved upward from kHeapBase; a block plus its guard page must end
// by kHeapEnd.
constexpr std::uint32_t kHeapBase = 0x10000000;
constexpr std::uint32_t kHeapEnd = 0x70000000;
// Windows made by map_phys_to_linear, each followed by an unmapped page; the load base must lie at
// or above kMmioEnd.
constexpr std::uint32_t kMmioBase = 0x70000000;
constexpr std::uint32_t kMmioEnd = 0x7F000000;

// _MapPhysToLinear through the VMM dynamic link: INT 20h and this dword
// (device 0x0001 in the high word, service 0x006C in the low word).
constexpr std::uint8_t kVmmInterrupt = 0x20;
constexpr std::uint32_t kVmmMapPhysToLinear = 0x0001006C;
// What map_phys_to_linear returns in EAX when it maps nothing.
constexpr std::uint32_t kVmmMapFailed = 0xFFFFFFFF;

// What a service leaves in the registers the caller may not rely on.
constexpr std::uint32_t kScrambleEax = 0xA5A5A500;
constexpr std::uint32_t kScrambleEcx = 0xC5C5C5C5;
constexpr std::uint32_t kScrambleEdx = 0xD5D5D5D5;
// Marks in the callee-saved registers on every call into the driver.
constexpr std::uint32_t kMarkEbx = 0xB0B0B000, kMarkEsi = 0x51515100, kMarkEdi = 0xD1D1D100, kMarkEbp = 0xBBBB0000;
// The DF bit (bit 10) of EFLAGS.
constexpr std::uint32_t kEflagsDirection = 0x400;

// One value per entry of kServices; service() switches on it.
enum class Service {
  kInitialize,
  kGetDeviceBase,
  kConvertUlongToPhysicalAddress,
  kGetLogicalUnit,
  kNotification,
  kCompleteRequest,
  kStallExecution,
  kLogError,
  kReadPortUchar,
  kReadPortUshort,
  kReadPortUlong,
  kWritePortUchar,
  kWritePortUshort,
  kWritePortUlong,
  kReadPortBufferUchar,
  kReadPortBufferUshort,
  kReadPortBufferUlong,
  kWritePortBufferUchar,
  kWritePortBufferUshort,
  kWritePortBufferUlong,
};

// The services the stand-in provides, with the bytes of arguments a stdcall
// service pops (-1: cdecl, the caller pops).
struct ServiceInfo {
  const char* name;
  Service id;
  int pops;
};
// open looks each import name up here with an exact, case-sensitive match; a name not listed
// refuses the image.
constexpr ServiceInfo kServices[] = {
    {"ScsiPortInitialize", Service::kInitialize, 16},
    {"ScsiPortGetDeviceBase", Service::kGetDeviceBase, 28},
    {"ScsiPortConvertUlongToPhysicalAddress", Service::kConvertUlongToPhysicalAddress, 4},
    {"ScsiPortGetLogicalUnit", Service::kGetLogicalUnit, 16},
    {"ScsiPortNotification", Service::kNotification, -1},
    {"ScsiPortCompleteRequest", Service::kCompleteRequest, 20},
    {"ScsiPortStallExecution", Service::kStallExecution, 4},
    {"ScsiPortLogError", Service::kLogError, 28},
    {"ScsiPortReadPortUchar", Service::kReadPortUchar, 4},
    {"ScsiPortReadPortUshort", Service::kReadPortUshort, 4},
    {"ScsiPortReadPortUlong", Service::kReadPortUlong, 4},
    {"ScsiPortWritePortUchar", Service::kWritePortUchar, 8},
    {"ScsiPortWritePortUshort", Service::kWritePortUshort, 8},
    {"ScsiPortWritePortUlong", Service::kWritePortUlong, 8},
    {"ScsiPortReadPortBufferUchar", Service::kReadPortBufferUchar, 12},
    {"ScsiPortReadPortBufferUshort", Service::kReadPortBufferUshort, 12},
    {"ScsiPortReadPortBufferUlong", Service::kReadPortBufferUlong, 12},
    {"ScsiPortWritePortBufferUchar", Service::kWritePortBufferUchar, 12},
    {"ScsiPortWritePortBufferUshort", Service::kWritePortBufferUshort, 12},
    {"ScsiPortWritePortBufferUlong", Service::kWritePortBufferUlong, 12},
};

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Case-insensitive ASCII comparison, used for the DLL name of each import.
bool iequal(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Rounds v up to a multiple of to: round_up(5000, 0x1000) is 0x2000, round_up(13, 8) is 16.
std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }

PVOID as_host(std::uint32_t v) { return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(v)); }
std::uint32_t as_guest(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

// Everything the emulated driver needs between calls; each Unicorn hook receives it as its user
// data.
struct ImageMiniport::State {
  PortDriver* port = nullptr;
  ImageOptions options;
  PeFile pe;
  uc_engine* uc = nullptr;
  // Guest address the image is laid out at.
  std::uint32_t base = 0;
  // Lowest mapped stack address; the page below it is the guard page.
  std::uint32_t stack_low = 0;
  // Service for each trap slot: index i is at kTrapBase + 16 * i.
  std::vector<ServiceInfo> traps;  // by trap index
  // Filled from the executable sections; in_code checks the routine addresses the driver registers
  // against them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> code;  // executable ranges [begin, end)

  // Regions the driver may read and write through a pointer: begin -> (end, writable).
  std::map<std::uint32_t, std::pair<std::uint32_t, bool>> regions;

  // The port driver's memory handed to the driver.
  struct Block {
    // pages_base is where the mapped pages begin; the object itself sits at their end.
    std::uint32_t pages_base, pages;
  };
  // Only addresses returned by alloc are keys, so release ignores any other value, 0 included.
  std::map<std::uint32_t, Block> blocks;  // by object address
  // Bump pointer: every block takes its pages plus one unmapped page.
  std::uint32_t heap_next = kHeapBase;
  // Released blocks, reused by alloc only for a request of exactly the same page count, and only
  // once the heap window is used up.
  std::map<std::uint32_t, std::deque<std::uint32_t>> free_blocks;  // page count -> bases

  // The registration.
  std::uint32_t driver_object = 0, registry_path = 0;
  PVOID host_driver_object = nullptr, host_registry_path = nullptr;
  // Guest entry points from HW_INITIALIZATION_DATA; 0 means absent, and call then runs nothing and
  // returns 0.
  std::uint32_t hw_initialize = 0, hw_start_io = 0, hw_interrupt = 0, hw_find_adapter = 0, hw_reset_bus = 0;
  // ext is the guest device extension, allocated at registration with ext_size bytes; unit_size
  // sizes each logical-unit block.
  std::uint32_t ext = 0, ext_size = 0, unit_size = 0;
  std::map<const void*, std::uint32_t> units;  // stand-in's unit extension -> the driver's

  // Requests: one guest block per request for its whole life.
  struct Request {
    // Guest addresses of the request block and its two buffers; 0 where a buffer was not copied.
    std::uint32_t srb = 0, data = 0, sense = 0;
    std::uint32_t data_length = 0, sense_length = 0;
  };
  std::map<PSCSI_REQUEST_BLOCK, Request> requests;
  std::map<std::uint32_t, PSCSI_REQUEST_BLOCK> by_guest;
  // At most 64 entries, oldest dropped first, so a completion naming a released request still
  // finds its host block.
  std::deque<std::pair<std::uint32_t, PSCSI_REQUEST_BLOCK>> retired;  // recently released, for stale completions

  // Mappings made by the mapping service: physical address -> linear.
  struct Mapping {
    // linear is the window start plus page_offset; host points at the machine's bytes for the
    // physical address.
    std::uint32_t linear;  // of the first mapped byte
    std::uint8_t* host;
    std::uint32_t length, page_offset;
  };
  // Keyed by physical address: one entry per address, replaced when a mapping there is made anew.
  std::map<std::uint32_t, std::unique_ptr<Mapping>> mappings;
  std::uint32_t mmio_next = kMmioBase;

  // The call in progress.
  const char* routine = nullptr;
  // routine is non-null exactly while call runs; fault is set by fatal and becomes dead when the
  // call returns.
  bool fault = false;     // the call must stop: the driver's state is unknown
  bool dead = false;      // no further calls
  // Lowest stack address written during the current call, fed by on_stack_write.
  std::uint32_t lowest_write = 0;
  std::uint64_t call_instructions = 0;
  // instructions counts over the object's whole life; call_instructions restarts at each call.
  std::uint64_t instructions = 0;
  // Per routine name, the most stack bytes below its entry ESP that any call wrote.
  std::map<std::string, std::uint32_t> depths;

  ~State() {
    if (uc) uc_close(uc);
  }

  // ---------------------------------------------------------------- memory

  bool map(std::uint32_t addr, std::uint32_t size, std::uint32_t perms) {
    // Every mapped range is recorded so accessible can check driver pointers; the trap page is
    // mapped directly and so is not.
    if (uc_mem_map(uc, addr, size, perms) != UC_ERR_OK) return false;
    regions[addr] = {addr + size, (perms & UC_PROT_WRITE) != 0};
    return true;
  }

  bool accessible(std::uint32_t addr, std::uint32_t length, bool write) const {
    // upper_bound then one step back finds the region with the largest begin not above addr; the
    // whole range must lie within that one region, so a region [0x1000, 0x2000) admits addr 0x1FFC
    // length 4 but not length 8. The end is computed in 64 bits.
    auto it = regions.upper_bound(addr);
    if (it == regions.begin()) return false;
    --it;
    const std::uint64_t end = std::uint64_t{addr} + length;
    return addr >= it->first && end <= it->second.first && (!write || it->second.second);
  }

  // A block of `size` bytes, zero-filled, ending where an unmapped page
  // begins, so that a write past its end faults. Structures are 8-byte
  // aligned (their size rounded up); buffers end exactly at the page end.
  std::uint32_t alloc(std::uint32_t size, bool exact_end) {
    // exact_end keeps size as is, so the buffer's last byte is the page's last byte; structures
    // round to 8. Size 18 exact starts 18 bytes before the page end; size 13 as a structure takes
    // 16. Size 0 with exact_end takes one page and starts at its end.
    const std::uint32_t span = exact_end ? size : round_up(std::max<std::uint32_t>(size, 1), 8);
    const std::uint32_t pages = std::max<std::uint32_t>(1, round_up(span, kPage) / kPage);
    std::uint32_t pages_base = 0;
    // Two pages of span advance heap_next by 0x3000: the pages and the unmapped one after them.
    if (std::uint64_t{heap_next} + (pages + 1) * std::uint64_t{kPage} <= kHeapEnd) {
      pages_base = heap_next;
      heap_next += (pages + 1) * kPage;  // and one unmapped page after it
    } else {
      auto& q = free_blocks[pages];
      // 0 means no room.
      if (q.empty()) return 0;
      pages_base = q.front();
      q.pop_front();
    }
    if (!map(pages_base, pages * kPage, UC_PROT_READ | UC_PROT_WRITE)) return 0;
    // Example: one page at 0x10000000 and a span of 16 put the object at 0x10000FF0.
    const std::uint32_t obj = pages_base + pages * kPage - span;
    blocks[obj] = Block{pages_base, pages};
    return obj;
  }

  // Unmapping makes any later access by the driver fault; the pages go to free_blocks under their
  // page count.
  void release(std::uint32_t obj) {
    auto it = blocks.find(obj);
    if (it == blocks.end()) return;
    uc_mem_unmap(uc, it->second.pages_base, it->second.pages * kPage);
    regions.erase(it->second.pages_base);
    free_blocks[it->second.pages].push_back(it->second.pages_base);
    blocks.erase(it);
  }

  bool write(std::uint32_t addr, const void* bytes, std::size_t n) {
    // A zero length touches nothing and succeeds, so a buffer address of 0 with length 0 is
    // accepted.
    return n == 0 || uc_mem_write(uc, addr, bytes, n) == UC_ERR_OK;
  }
  bool read(std::uint32_t addr, void* bytes, std::size_t n) const {
    return n == 0 || uc_mem_read(uc, addr, bytes, n) == UC_ERR_OK;
  }
  // Returns 0 when the address cannot be read, since the read's result is not checked.
  std::uint32_t u32(std::uint32_t addr) const {
    std::uint32_t v = 0;
    read(addr, &v, 4);
    return v;
  }
  void put32(std::uint32_t addr, std::uint32_t v) { write(addr, &v, 4); }

  std::uint32_t reg(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  void set_reg(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }

  // Addresses inside the image are given relative to its base, for breach texts.
  std::string where(std::uint32_t eip) const {
    if (eip >= base && eip - base < pe.image_size) return "image+" + hex(eip - base);
    return hex(eip);
  }

  bool in_code(std::uint32_t addr) const {
    return std::any_of(code.begin(), code.end(), [&](auto r) { return addr >= r.first && addr < r.second; });
  }

  // Breach texts name the running routine, or loading when no call runs.
  void breach(const std::string& text) {
    port->breach(std::string("image: ") + (routine ? routine : "loading") + ": " + text);
  }
  // A breach after which the call cannot go on.
  void fatal(const std::string& text) {
    // uc_emu_stop from inside a hook makes the running uc_emu_start return.
    breach(text);
    fault = true;
    uc_emu_stop(uc);
  }

  // ---------------------------------------------------------------- calls

  std::uint32_t call(const char* name, std::uint32_t entry, std::initializer_list<std::uint32_t> args) {
    // A call made while another runs is reported and returns 0 without running anything.
    if (dead || entry == 0) return 0;
    if (routine) {
      breach(std::string("the port driver called ") + name + " while the driver was running");
      return 0;
    }
    routine = name;
    fault = false;
    std::uint32_t esp = kStackTop;
    // The stdcall frame: return address at ESP, then the arguments; with two arguments ESP starts
    // at kStackTop - 12.
    std::vector<std::uint32_t> frame{kReturnTrap};
    frame.insert(frame.end(), args.begin(), args.end());
    esp -= static_cast<std::uint32_t>(4 * frame.size());
    write(esp, frame.data(), 4 * frame.size());
    const std::uint32_t entry_esp = esp;
    set_reg(UC_X86_REG_ESP, esp);
    // Callee-saved registers get marks checked after the return; the scratch registers get
    // patterns the driver may not rely on.
    set_reg(UC_X86_REG_EBX, kMarkEbx);
    set_reg(UC_X86_REG_ESI, kMarkEsi);
    set_reg(UC_X86_REG_EDI, kMarkEdi);
    set_reg(UC_X86_REG_EBP, kMarkEbp);
    set_reg(UC_X86_REG_EAX, kScrambleEax);
    set_reg(UC_X86_REG_ECX, kScrambleEcx);
    set_reg(UC_X86_REG_EDX, kScrambleEdx);
    // Only the reserved bit 1 is set; the direction flag starts clear.
    set_reg(UC_X86_REG_EFLAGS, 0x2);
    lowest_write = entry_esp;
    call_instructions = 0;

    // Runs until EIP reaches kReturnTrap; a timeout and count of 0 set no limit, so on_instruction
    // is what bounds the run.
    const uc_err err = uc_emu_start(uc, entry, kReturnTrap, 0, 0);
    // EAX is taken before the checks; a fault below replaces it with 0.
    std::uint32_t result = reg(UC_X86_REG_EAX);
    if (err != UC_ERR_OK && !fault) fatal(std::string("the emulated processor stopped: ") + uc_strerror(err) + " at " + where(reg(UC_X86_REG_EIP)));
    if (!fault && reg(UC_X86_REG_EIP) != kReturnTrap) fatal("stopped at " + where(reg(UC_X86_REG_EIP)) + " without returning");
    if (!fault) {
      // A stdcall routine pops the return address and its arguments: two arguments from kStackTop
      // - 12 leave ESP at kStackTop.
      const std::uint32_t expected = entry_esp + 4 * static_cast<std::uint32_t>(frame.size());
      const std::uint32_t got = reg(UC_X86_REG_ESP);
      if (got != expected)
        fatal("ESP is " + std::to_string(static_cast<std::int32_t>(got - expected)) + " bytes off after the return: a stdcall routine pops its " +
              std::to_string(4 * args.size()) + " argument bytes");
      const std::pair<int, std::pair<const char*, std::uint32_t>> saved[] = {
          {UC_X86_REG_EBX, {"EBX", kMarkEbx}}, {UC_X86_REG_ESI, {"ESI", kMarkEsi}},
          {UC_X86_REG_EDI, {"EDI", kMarkEdi}}, {UC_X86_REG_EBP, {"EBP", kMarkEbp}}};
      for (const auto& [r, what] : saved)
        if (reg(r) != what.second) fatal(std::string(what.first) + " was not preserved (" + hex(reg(r)) + ")");
      // The direction flag is reported but does not stop the driver.
      if (reg(UC_X86_REG_EFLAGS) & kEflagsDirection) breach("returned with the direction flag set");
    }
    std::uint32_t& depth = depths[name];
    // Bytes below the entry ESP written during this call; lowest_write starts at entry_esp, so a
    // call that writes nothing there counts 0.
    depth = std::max(depth, entry_esp - std::min(lowest_write, entry_esp));
    if (fault) {
      // After a fault the driver's state is unknown, so every later call returns 0 without
      // running.
      dead = true;
      result = 0;
    }
    routine = nullptr;
    return result;
  }

  // ---------------------------------------------------------------- requests

  PSCSI_REQUEST_BLOCK host_srb(std::uint32_t guest) {
    // Looks in the live requests first, then the retired list; an unknown address yields nullptr.
    if (guest == 0) return nullptr;
    if (auto it = by_guest.find(guest); it != by_guest.end()) return it->second;
    for (const auto& [g, h] : retired)
      if (g == guest) return h;
    return nullptr;
  }

  // The request copied into the driver's memory, field by field in the
  // platform's 32-bit layout; its buffers with it.
  std::optional<std::uint32_t> hand_over(PSCSI_REQUEST_BLOCK srb) {
    // A request already handed over keeps its guest block: nothing is copied again and the
    // driver's copy stands.
    if (auto it = requests.find(srb); it != requests.end()) return it->second.srb;
    Request r;
    r.srb = alloc(layout32::SCSI_REQUEST_BLOCK_Size, false);
    if (srb->DataBuffer && srb->DataTransferLength) {
      r.data_length = srb->DataTransferLength;
      // Buffers end exactly at a page end, so a write one byte past them faults.
      r.data = alloc(r.data_length, true);
    }
    if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength) {
      r.sense_length = srb->SenseInfoBufferLength;
      r.sense = alloc(r.sense_length, true);
    }
    // Any failed allocation releases all three; release ignores 0.
    if (!r.srb || (r.data_length && !r.data) || (r.sense_length && !r.sense)) {
      breach("no room left in the emulated address space for a request");
      for (std::uint32_t a : {r.srb, r.data, r.sense}) release(a);
      return std::nullopt;
    }
    // The data buffer is copied in for both directions.
    write(r.data, srb->DataBuffer, r.data_length);
    write(r.sense, srb->SenseInfoBuffer, r.sense_length);

    const std::uint32_t g = r.srb;
#define CARDSCSI_SRB_IN(Member)                                                                  \
  static_assert(sizeof(srb->Member) == layout32::SCSI_REQUEST_BLOCK_##Member.size, #Member);   \
  write(g + layout32::SCSI_REQUEST_BLOCK_##Member.offset, &srb->Member, sizeof(srb->Member));
    // A request block of the host's own size is one of the platform's size.
    const USHORT length = srb->Length == sizeof(SCSI_REQUEST_BLOCK) ? USHORT{layout32::SCSI_REQUEST_BLOCK_Size} : srb->Length;
    write(g + layout32::SCSI_REQUEST_BLOCK_Length.offset, &length, 2);
    CARDSCSI_SRB_IN(Function)
    CARDSCSI_SRB_IN(SrbStatus)
    CARDSCSI_SRB_IN(ScsiStatus)
    CARDSCSI_SRB_IN(PathId)
    CARDSCSI_SRB_IN(TargetId)
    CARDSCSI_SRB_IN(Lun)
    CARDSCSI_SRB_IN(QueueTag)
    CARDSCSI_SRB_IN(QueueAction)
    CARDSCSI_SRB_IN(CdbLength)
    CARDSCSI_SRB_IN(SenseInfoBufferLength)
    CARDSCSI_SRB_IN(SrbFlags)
    CARDSCSI_SRB_IN(DataTransferLength)
    CARDSCSI_SRB_IN(TimeOutValue)
    CARDSCSI_SRB_IN(InternalStatus)
    CARDSCSI_SRB_IN(Cdb)
#undef CARDSCSI_SRB_IN
    put32(g + layout32::SCSI_REQUEST_BLOCK_DataBuffer.offset, r.data);
    put32(g + layout32::SCSI_REQUEST_BLOCK_SenseInfoBuffer.offset, r.sense);
    // NextSrb, OriginalRequest and SrbExtension: the port driver's own
    // links, none of which this miniport is given.
    requests[srb] = r;
    by_guest[g] = srb;
    return g;
  }

  // The request read back from the driver's memory into the stand-in's.
  void read_back(PSCSI_REQUEST_BLOCK srb, const Request& r) {
    // Every field is copied back, and the whole data and sense buffers over the host's,
    // data_length bytes whatever DataTransferLength now says.
    const std::uint32_t g = r.srb;
#define CARDSCSI_SRB_OUT(Member)                                                                 \
  static_assert(sizeof(srb->Member) == layout32::SCSI_REQUEST_BLOCK_##Member.size, #Member);   \
  read(g + layout32::SCSI_REQUEST_BLOCK_##Member.offset, &srb->Member, sizeof(srb->Member));
    CARDSCSI_SRB_OUT(Function)
    CARDSCSI_SRB_OUT(SrbStatus)
    CARDSCSI_SRB_OUT(ScsiStatus)
    CARDSCSI_SRB_OUT(PathId)
    CARDSCSI_SRB_OUT(TargetId)
    CARDSCSI_SRB_OUT(Lun)
    CARDSCSI_SRB_OUT(QueueTag)
    CARDSCSI_SRB_OUT(QueueAction)
    CARDSCSI_SRB_OUT(CdbLength)
    CARDSCSI_SRB_OUT(SenseInfoBufferLength)
    CARDSCSI_SRB_OUT(SrbFlags)
    CARDSCSI_SRB_OUT(DataTransferLength)
    CARDSCSI_SRB_OUT(TimeOutValue)
    CARDSCSI_SRB_OUT(InternalStatus)
    CARDSCSI_SRB_OUT(Cdb)
#undef CARDSCSI_SRB_OUT
    if (u32(g + layout32::SCSI_REQUEST_BLOCK_DataBuffer.offset) != r.data ||
        u32(g + layout32::SCSI_REQUEST_BLOCK_SenseInfoBuffer.offset) != r.sense)
      breach("the driver changed a request's DataBuffer or SenseInfoBuffer");
    read(r.data, srb->DataBuffer, r.data_length);
    read(r.sense, srb->SenseInfoBuffer, r.sense_length);
  }

  void sync_all() {
    for (auto& [srb, r] : requests) read_back(srb, r);
  }

  // ---------------------------------------------------------------- services

  PVOID host_ext(std::uint32_t guest) {
    // Anything but the driver's own extension is passed on as a pointer the
    // stand-in does not know, which it reports.
    return guest == ext && ext ? port->device_extension() : as_host(guest | 0x1);
  }

  // A buffer outside every region is fatal: the driver passed memory it was not given.
  bool check_buffer(std::uint32_t addr, std::uint32_t bytes, bool write_access, const char* service) {
    if (accessible(addr, bytes, write_access)) return true;
    fatal(std::string(service) + ": buffer " + hex(addr) + " of " + std::to_string(bytes) +
          " bytes is not memory handed to the driver");
    return false;
  }

  // Moves count elements of width bytes between port p and guest buffer buf. in reads the port, so
  // buf needs write access: count 3, width 2 checks 6 bytes and moves three 16-bit values. The
  // size is computed in 64 bits and refused above 0x7FFFFFFF.
  void port_buffer(bool in, unsigned width, std::uint32_t p, std::uint32_t buf, std::uint32_t count, const char* service) {
    const std::uint64_t bytes = std::uint64_t{count} * width;
    if (bytes > 0x7FFFFFFF || !check_buffer(buf, static_cast<std::uint32_t>(bytes), in, service)) {
      if (bytes > 0x7FFFFFFF) fatal(std::string(service) + ": count " + std::to_string(count) + " out of range");
      // check_buffer already reported its own failure; the size check reports above.
      return;
    }
    std::vector<std::uint8_t> data(bytes);
    if (in) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t v = port->svc_port_read(as_host(p), width);
        std::memcpy(data.data() + i * width, &v, width);
      }
      // The values reach guest memory all at once, after the last port read.
      write(buf, data.data(), data.size());
    } else {
      read(buf, data.data(), data.size());
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, data.data() + i * width, width);
        port->svc_port_write(as_host(p), width, v);
      }
    }
  }

  void registration(std::uint32_t a1, std::uint32_t a2, std::uint32_t data, std::uint32_t context, std::uint32_t* eax) {
    HW_INITIALIZATION_DATA hw{};
    std::uint32_t size = 0;
    if (!accessible(data, 4, false) || (read(data, &size, 4), size < 76 || size > 80) || !accessible(data, size, false)) {
      // Passed on with a size the stand-in refuses, or no structure at all.
      *eax = port->svc_initialize(as_host(a1), as_host(a2), accessible(data, 4, false) ? &hw : nullptr, as_host(context));
      return;
    }
#define CARDSCSI_HW_OUT(Member)                                                                      \
  static_assert(sizeof(hw.Member) == layout32::HW_INITIALIZATION_DATA_##Member.size, #Member);     \
  read(data + layout32::HW_INITIALIZATION_DATA_##Member.offset, &hw.Member, sizeof(hw.Member));
    CARDSCSI_HW_OUT(AdapterInterfaceType)
    CARDSCSI_HW_OUT(DeviceExtensionSize)
    CARDSCSI_HW_OUT(SpecificLuExtensionSize)
    CARDSCSI_HW_OUT(SrbExtensionSize)
    CARDSCSI_HW_OUT(NumberOfAccessRanges)
    CARDSCSI_HW_OUT(MapBuffers)
    CARDSCSI_HW_OUT(NeedPhysicalAddresses)
    CARDSCSI_HW_OUT(TaggedQueuing)
    CARDSCSI_HW_OUT(AutoRequestSense)
    CARDSCSI_HW_OUT(MultipleRequestPerLu)
    CARDSCSI_HW_OUT(ReceiveEvent)
    CARDSCSI_HW_OUT(VendorIdLength)
    CARDSCSI_HW_OUT(ReservedUshort)
    CARDSCSI_HW_OUT(DeviceIdLength)
#undef CARDSCSI_HW_OUT
    // The registered size, in the platform's layout, as the same size in the
    // stand-in's: without or with the trailing HwAdapterControl.
    hw.HwInitializationDataSize = size == layout32::HW_INITIALIZATION_DATA_HwAdapterControl.offset
                                      ? HW_INITIALIZATION_DATA_SIZE_NO_CONTROL
                                      : static_cast<ULONG>(sizeof(HW_INITIALIZATION_DATA));
    if (size != 76 && size != 80) hw.HwInitializationDataSize = 0;
    auto routine_at = [&](layout32::Field f, const char* member) -> std::uint32_t {
      // A routine whose field lies beyond the registered size reads as absent; one outside the
      // image's code is reported and also treated as absent.
      if (f.offset + 4 > size) return 0;
      const std::uint32_t a = u32(data + f.offset);
      if (a && !in_code(a)) {
        breach(std::string("HW_INITIALIZATION_DATA.") + member + " (" + hex(a) + ") is not in the image's code");
        return 0;
      }
      return a;
    };
    hw_initialize = routine_at(layout32::HW_INITIALIZATION_DATA_HwInitialize, "HwInitialize");
    hw_start_io = routine_at(layout32::HW_INITIALIZATION_DATA_HwStartIo, "HwStartIo");
    hw_interrupt = routine_at(layout32::HW_INITIALIZATION_DATA_HwInterrupt, "HwInterrupt");
    hw_find_adapter = routine_at(layout32::HW_INITIALIZATION_DATA_HwFindAdapter, "HwFindAdapter");
    hw_reset_bus = routine_at(layout32::HW_INITIALIZATION_DATA_HwResetBus, "HwResetBus");
    const std::uint32_t dma_started = routine_at(layout32::HW_INITIALIZATION_DATA_HwDmaStarted, "HwDmaStarted");
    const std::uint32_t adapter_state = routine_at(layout32::HW_INITIALIZATION_DATA_HwAdapterState, "HwAdapterState");
    // HwAdapterControl is read only from a full 80-byte structure.
    const std::uint32_t adapter_control =
        size >= 80 ? routine_at(layout32::HW_INITIALIZATION_DATA_HwAdapterControl, "HwAdapterControl") : 0;
    // The stand-in sees which routines exist; it calls them through this
    // object, never through these values.
    hw.HwInitialize = reinterpret_cast<PHW_INITIALIZE>(as_host(hw_initialize));
    hw.HwStartIo = reinterpret_cast<PHW_STARTIO>(as_host(hw_start_io));
    hw.HwInterrupt = reinterpret_cast<PHW_INTERRUPT>(as_host(hw_interrupt));
    hw.HwFindAdapter = reinterpret_cast<PHW_FIND_ADAPTER>(as_host(hw_find_adapter));
    hw.HwResetBus = reinterpret_cast<PHW_RESET_BUS>(as_host(hw_reset_bus));
    hw.HwDmaStarted = reinterpret_cast<PHW_DMA_STARTED>(as_host(dma_started));
    hw.HwAdapterState = reinterpret_cast<PHW_ADAPTER_STATE>(as_host(adapter_state));
    hw.HwAdapterControl = reinterpret_cast<PHW_ADAPTER_CONTROL>(as_host(adapter_control));
    // Passed through as raw guest values.
    hw.Reserved = as_host(u32(data + layout32::HW_INITIALIZATION_DATA_Reserved.offset));
    hw.VendorId = as_host(u32(data + layout32::HW_INITIALIZATION_DATA_VendorId.offset));
    hw.DeviceId = as_host(u32(data + layout32::HW_INITIALIZATION_DATA_DeviceId.offset));

    PVOID obj = a1 == driver_object ? host_driver_object : as_host(a1 | 1);
    PVOID path = a2 == registry_path ? host_registry_path : as_host(a2 | 1);
    const bool was_registered = port->registered();
    *eax = port->svc_initialize(obj, path, &hw, as_host(context));
    // On the first successful registration the device extension is allocated at the size the
    // driver asked, at least one byte so alloc returns a real block.
    if (!was_registered && port->registered()) {
      ext_size = hw.DeviceExtensionSize;
      unit_size = hw.SpecificLuExtensionSize;
      ext = alloc(std::max<std::uint32_t>(ext_size, 1), false);
      if (!ext) breach("no room for the device extension");
    }
  }

  std::uint32_t logical_unit(std::uint32_t e, std::uint8_t path, std::uint8_t target, std::uint8_t lun) {
    void* unit = port->svc_get_logical_unit(host_ext(e), path, target, lun);
    if (!unit) return 0;
    auto [it, fresh] = units.try_emplace(unit, 0);
    if (fresh) it->second = alloc(std::max<std::uint32_t>(unit_size, 1), false);
    return it->second;
  }

  std::uint32_t map_phys_to_linear(std::uint32_t phys, std::uint32_t length) {
    // A zero length, or an address the machine cannot map, returns the failure value.
    if (length == 0) return kVmmMapFailed;
    auto* host = static_cast<std::uint8_t*>(port->map_physical(phys, length));
    if (!host) return kVmmMapFailed;
    // A mapping of the same physical address to the same host bytes, covering at least length, is
    // reused.
    if (auto it = mappings.find(phys); it != mappings.end() && it->second->host == host && it->second->length >= length)
      return it->second->linear;
    auto m = std::make_unique<Mapping>();
    m->host = host;
    m->length = length;
    // Example: phys 0xD8010, length 0x20 gives page_offset 0x10 and span 0x1000; the window takes
    // mmio_next, which moves on by 0x2000, and the driver gets the window start plus 0x10.
    m->page_offset = phys % kPage;
    const std::uint32_t span = round_up(m->page_offset + length, kPage);
    if (std::uint64_t{mmio_next} + span + kPage > kMmioEnd) return kVmmMapFailed;
    const std::uint32_t at = mmio_next;
    mmio_next += span + kPage;
    // Unicorn passes offsets from the window start; bytes outside the mapped range read as all
    // ones.
    auto rd = [](uc_engine*, std::uint64_t offset, unsigned size, void* user) -> std::uint64_t {
      auto* map = static_cast<Mapping*>(user);
      std::uint64_t v = 0;
      const std::uint64_t o = offset - map->page_offset;
      if (offset < map->page_offset || o + size > map->length) return ~0ull;
      std::memcpy(&v, map->host + o, size);
      return v;
    };
    // Writes outside the mapped range are dropped.
    auto wr = [](uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
      auto* map = static_cast<Mapping*>(user);
      const std::uint64_t o = offset - map->page_offset;
      if (offset < map->page_offset || o + size > map->length) return;
      std::memcpy(map->host + o, &value, size);
    };
    // The Mapping lives on the heap, so the pointer given to Unicorn as user data still names it
    // after the unique_ptr moves into mappings.
    if (uc_mmio_map(uc, at, span, rd, m.get(), wr, m.get()) != UC_ERR_OK) return kVmmMapFailed;
    // Only the mapped bytes themselves are the driver's to touch.
    regions[at + m->page_offset] = {at + m->page_offset + length, true};
    m->linear = at + m->page_offset;
    const std::uint32_t linear = m->linear;
    mappings[phys] = std::move(m);
    return linear;
  }

  void service(const ServiceInfo& s) {
    // On entry ESP points at the return address the driver's call pushed, with the arguments above
    // it.
    const std::uint32_t esp = reg(UC_X86_REG_ESP);
    if (esp % 4) {
      fatal(std::string(s.name) + ": called with ESP " + hex(esp) + " not 4-byte aligned");
      return;
    }
    if (reg(UC_X86_REG_EFLAGS) & kEflagsDirection) breach(std::string(s.name) + ": called with the direction flag set");
    // The return address and seven argument slots, enough for the 28-byte services; all 32 bytes
    // must be readable.
    std::uint32_t a[8] = {};
    if (!read(esp, a, sizeof a)) {
      fatal(std::string(s.name) + ": its arguments are not on the stack");
      return;
    }
    const std::uint32_t ret = a[0];
    const std::uint32_t* arg = a + 1;
    // Services without a result leave scramble patterns in EAX and EDX.
    std::uint32_t eax = kScrambleEax, edx = kScrambleEdx;
    auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(v); };
    switch (s.id) {
      case Service::kInitialize:
        registration(arg[0], arg[1], arg[2], arg[3], &eax);
        break;
      case Service::kGetDeviceBase: {
        SCSI_PHYSICAL_ADDRESS pa;
        // A by-value 64-bit physical address takes two stack slots, low dword first; with it the
        // six parameters make the 28 bytes this service pops.
        pa.QuadPart = static_cast<LONGLONG>((std::uint64_t{arg[4]} << 32) | arg[3]);
        eax = as_guest(port->svc_get_device_base(host_ext(arg[0]), static_cast<INTERFACE_TYPE>(arg[1]), arg[2], pa,
                                                 arg[5], byte(arg[6])));
        break;
      }
      case Service::kConvertUlongToPhysicalAddress:
        // The 64-bit result comes back in EDX:EAX, with the high dword 0.
        eax = arg[0];
        edx = 0;
        break;
      case Service::kGetLogicalUnit:
        eax = logical_unit(arg[0], byte(arg[1]), byte(arg[2]), byte(arg[3]));
        break;
      case Service::kNotification: {
        const auto type = static_cast<SCSI_NOTIFICATION_TYPE>(arg[0]);
        PSCSI_REQUEST_BLOCK srb = nullptr;
        PHW_TIMER timer = nullptr;
        ULONG us = 0;
        if (type == RequestComplete) {
          srb = host_srb(arg[2]);
          if (arg[2] && !srb) breach("RequestComplete for " + hex(arg[2]) + ", which is no request the port driver handed over");
          if (auto it = requests.find(srb); srb && it != requests.end()) read_back(srb, it->second);
        } else if (type == RequestTimerCall) {
          // A callback outside the code is reported and passed on as null.
          if (arg[2] && !in_code(arg[2])) breach("RequestTimerCall with a callback " + hex(arg[2]) + " outside the image's code");
          else timer = reinterpret_cast<PHW_TIMER>(as_host(arg[2]));
          us = arg[3];
        }
        port->svc_notification(type, host_ext(arg[1]), srb, timer, us);
        break;
      }
      case Service::kCompleteRequest:
        sync_all();
        port->svc_complete_request(host_ext(arg[0]), byte(arg[1]), byte(arg[2]), byte(arg[3]), byte(arg[4]));
        break;
      case Service::kStallExecution:
        port->svc_stall(arg[0]);
        break;
      case Service::kLogError:
        port->svc_log_error(host_ext(arg[0]), host_srb(arg[1]), byte(arg[2]), byte(arg[3]), byte(arg[4]), arg[5], arg[6]);
        break;
      case Service::kReadPortUchar:
        // Only the low byte comes from the port: a port value of 0x7F returns EAX 0xA5A5A57F.
        eax = kScrambleEax | (port->svc_port_read(as_host(arg[0]), 1) & 0xFF);
        break;
      case Service::kReadPortUshort:
        eax = (kScrambleEax & 0xFFFF0000) | (port->svc_port_read(as_host(arg[0]), 2) & 0xFFFF);
        break;
      case Service::kReadPortUlong:
        eax = port->svc_port_read(as_host(arg[0]), 4);
        break;
      case Service::kWritePortUchar:
        port->svc_port_write(as_host(arg[0]), 1, byte(arg[1]));
        break;
      case Service::kWritePortUshort:
        port->svc_port_write(as_host(arg[0]), 2, arg[1] & 0xFFFF);
        break;
      case Service::kWritePortUlong:
        port->svc_port_write(as_host(arg[0]), 4, arg[1]);
        break;
      case Service::kReadPortBufferUchar: port_buffer(true, 1, arg[0], arg[1], arg[2], s.name); break;
      case Service::kReadPortBufferUshort: port_buffer(true, 2, arg[0], arg[1], arg[2], s.name); break;
      case Service::kReadPortBufferUlong: port_buffer(true, 4, arg[0], arg[1], arg[2], s.name); break;
      case Service::kWritePortBufferUchar: port_buffer(false, 1, arg[0], arg[1], arg[2], s.name); break;
      case Service::kWritePortBufferUshort: port_buffer(false, 2, arg[0], arg[1], arg[2], s.name); break;
      case Service::kWritePortBufferUlong: port_buffer(false, 4, arg[0], arg[1], arg[2], s.name); break;
    }
    // After a fault the registers stay as they are, since the emulator is already stopping.
    if (fault) return;
    set_reg(UC_X86_REG_EAX, eax);
    set_reg(UC_X86_REG_EDX, edx);
    set_reg(UC_X86_REG_ECX, kScrambleEcx);
    // Pops the return address and, for stdcall, the argument bytes; cdecl pops none.
    // WritePortUchar returns with ESP raised by 12.
    set_reg(UC_X86_REG_ESP, esp + 4 + static_cast<std::uint32_t>(std::max(s.pops, 0)));
    // Resumes at the return address as if the service had executed ret.
    set_reg(UC_X86_REG_EIP, ret);
  }

  // ---------------------------------------------------------------- hooks

  static void on_trap(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* st = static_cast<State*>(user);
    // Each slot is 16 bytes; only a slot's first byte names a service.
    const std::uint32_t index = static_cast<std::uint32_t>(address - kTrapBase) / kTrapStride;
    if ((address - kTrapBase) % kTrapStride || index >= st->traps.size()) {
      st->fatal("jumped into the trap page at " + hex(address));
      return;
    }
    st->service(st->traps[index]);
  }

  static void on_instruction(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
    auto* st = static_cast<State*>(user);
    ++st->instructions;
    // Fires once per call, when the count reaches max_instructions_per_call; the hook covers only
    // the image, so trap-page instructions are not counted.
    if (++st->call_instructions == st->options.max_instructions_per_call)
      st->fatal("ran " + std::to_string(st->call_instructions) + " instructions without returning");
  }

  static void on_stack_write(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
    auto* st = static_cast<State*>(user);
    // The hook covers only the stack, so heap writes never move lowest_write.
    st->lowest_write = std::min(st->lowest_write, static_cast<std::uint32_t>(address));
  }

  static void on_interrupt(uc_engine*, std::uint32_t intno, void* user) {
    auto* st = static_cast<State*>(user);
    // INT 20h is two bytes, so it starts at eip - 2 and the inline service dword sits at eip.
    const std::uint32_t eip = st->reg(UC_X86_REG_EIP);  // after the INT instruction
    if (intno != kVmmInterrupt) {
      st->fatal("INT " + hex(intno) + " at " + st->where(eip - 2));
      return;
    }
    const std::uint32_t dword = st->u32(eip);
    if (dword != kVmmMapPhysToLinear) {
      st->fatal("INT 20h with the service dword " + hex(dword) + " at " + st->where(eip - 2) +
                ": only _MapPhysToLinear (0x0001006C) is provided");
      return;
    }
    // The physical address and length are the first two dwords at ESP; ESP is left as is, so the
    // caller pops them.
    const std::uint32_t esp = st->reg(UC_X86_REG_ESP);
    std::uint32_t a[3] = {};
    if (!st->read(esp, a, sizeof a)) {
      st->fatal("_MapPhysToLinear: its arguments are not on the stack");
      return;
    }
    st->set_reg(UC_X86_REG_EAX, st->map_phys_to_linear(a[0], a[1]));
    st->set_reg(UC_X86_REG_ECX, kScrambleEcx);
    st->set_reg(UC_X86_REG_EDX, kScrambleEdx);
    // Skips the inline service dword.
    st->set_reg(UC_X86_REG_EIP, eip + 4);
  }

  static std::uint32_t on_in(uc_engine*, std::uint32_t port, int, void* user) {
    // An IN is fatal and yields all ones.
    static_cast<State*>(user)->fatal("an IN instruction on port " + hex(port) + ": ports are reached only through the port driver");
    return 0xFFFFFFFF;
  }
  static void on_out(uc_engine*, std::uint32_t port, int, std::uint32_t, void* user) {
    static_cast<State*>(user)->fatal("an OUT instruction on port " + hex(port) + ": ports are reached only through the port driver");
  }

  static bool on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto* st = static_cast<State*>(user);
    // The access kind only picks the wording of the report.
    const char* what = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? "fetch from"
                       : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write to"
                                                                                     : "read from";
    std::string text = std::string(what) + " " + hex(address) + " (" + std::to_string(size) + " bytes) at " + st->where(st->reg(UC_X86_REG_EIP));
    // An address in the page just below stack_low is the guard page.
    if (address < st->stack_low && address >= st->stack_low - kPage)
      text += ": the stack overflowed into its guard page";
    else if (type == UC_MEM_WRITE_PROT)
      text += ": memory the driver may not write";
    else if (type == UC_MEM_FETCH_PROT)
      text += ": not code";
    else
      text += ": outside the image, its stack and the memory handed to it";
    st->fatal(text);
    // Returning false leaves the access unhandled, so uc_emu_start stops with an error; fault is
    // already set, so call adds no second report.
    return false;
  }

  static bool on_bad_instruction(uc_engine*, void* user) {
    auto* st = static_cast<State*>(user);
    st->fatal("an invalid instruction at " + st->where(st->reg(UC_X86_REG_EIP)));
    return false;
  }
};

ImageMiniport::ImageMiniport() : s_(std::make_unique<State>()) {}
ImageMiniport::~ImageMiniport() = default;

std::unique_ptr<ImageMiniport> ImageMiniport::open(const std::string& path, PortDriver& port, std::string* error,
                                                   ImageOptions options) {
  // Every failure leaves its reason in *error when error is given, and returns null.
  auto fail = [&](std::string why) -> std::unique_ptr<ImageMiniport> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  std::string why;
  std::optional<PeFile> pe = read_pe(path, &why);
  if (!pe) return fail(why);
  // The base must be 64 KiB-aligned, differ from the image's preferred base, keep the image below
  // 4 GiB and lie at or above 0x7F000000, above the heap and mapping windows.
  if (options.load_base % 0x10000 || options.load_base == pe->preferred_base ||
      std::uint64_t{options.load_base} + pe->image_size > 0x100000000ull || options.load_base < 0x7F000000)
    return fail(path + ": cannot be placed at " + hex(options.load_base));
  // A whole number of pages, from one page up to 512 KiB.
  if (options.stack_size == 0 || options.stack_size % kPage || options.stack_size > 0x80000)
    return fail("stack size " + std::to_string(options.stack_size) + " is not a whole number of pages up to 512 KiB");

  std::unique_ptr<ImageMiniport> m(new ImageMiniport());
  State& st = *m->s_;
  st.port = &port;
  st.options = options;
  st.base = options.load_base;
  st.pe = std::move(*pe);

  // Every import is a service of the port driver that the stand-in provides.
  std::vector<std::uint8_t> mem = st.pe.layout(st.base);
  std::map<std::string, std::uint32_t> trap_of;
  // Each distinct import name gets the next trap slot in order of first appearance, and its IAT
  // entry gets that slot's address, so an indirect call through the IAT lands in on_trap. An
  // import from another DLL or missing from kServices refuses the image.
  for (const PeImport& imp : st.pe.imports) {
    if (!iequal(imp.dll, "SCSIPORT.SYS")) return fail(path + ": imports " + imp.name + " from " + imp.dll + "; a miniport imports from SCSIPORT.SYS only");
    const ServiceInfo* s = nullptr;
    for (const auto& k : kServices)
      if (imp.name == k.name) s = &k;
    if (!s) return fail(path + ": imports " + imp.name + ", which the port driver does not provide");
    auto [it, fresh] = trap_of.try_emplace(imp.name, 0);
    if (fresh) {
      it->second = kTrapBase + kTrapStride * static_cast<std::uint32_t>(st.traps.size());
      st.traps.push_back(*s);
    }
    std::memcpy(mem.data() + imp.iat_rva, &it->second, 4);
  }

  if (uc_open(UC_ARCH_X86, UC_MODE_32, &st.uc) != UC_ERR_OK) return fail("the emulated processor cannot be created");
  // The image, section by section with its own protection; the headers read-only.
  bool ok = st.map(st.base, kPage, UC_PROT_READ) && st.write(st.base, mem.data(), kPage);
  for (const PeSection& sec : st.pe.sections) {
    // Each section maps whole pages but only virtual_size bytes are written; the code ranges use
    // virtual_size, so in_code is narrower than what can be fetched.
    const std::uint32_t size = round_up(sec.virtual_size, kPage);
    std::uint32_t perms = UC_PROT_READ;
    if (sec.write) perms |= UC_PROT_WRITE;
    if (sec.execute) {
      perms |= UC_PROT_EXEC;
      st.code.emplace_back(st.base + sec.rva, st.base + sec.rva + sec.virtual_size);
    }
    ok = ok && st.map(st.base + sec.rva, size, perms) && st.write(st.base + sec.rva, mem.data() + sec.rva, sec.virtual_size);
  }
  // The stack, with the unmapped guard page below it; the trap page.
  st.stack_low = kStackTop - options.stack_size;
  ok = ok && st.map(st.stack_low, options.stack_size, UC_PROT_READ | UC_PROT_WRITE);
  // The trap page is mapped without map, so it is no region the driver may pass as a buffer.
  ok = ok && uc_mem_map(st.uc, kTrapBase, kPage, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK;
  std::vector<std::uint8_t> int3(kPage, 0xCC);  // never run: the trap hook leaves first
  ok = ok && st.write(kTrapBase, int3.data(), int3.size());

  uc_hook h;
  const std::uint64_t image_end = std::uint64_t{st.base} + st.pe.image_size - 1;
  // The trap hook covers only the slots in use; kReturnTrap lies beyond them.
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&State::on_trap), &st, kTrapBase,
                         kTrapBase + kTrapStride * st.traps.size() - 1) == UC_ERR_OK;
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&State::on_instruction), &st, st.base,
                         image_end) == UC_ERR_OK;
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&State::on_stack_write), &st,
                         st.stack_low, kStackTop - 1) == UC_ERR_OK;
  // A begin of 1 and end of 0 make these hooks cover every address.
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&State::on_interrupt), &st, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&State::on_in), &st, 1, 0, UC_X86_INS_IN) == UC_ERR_OK;
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&State::on_out), &st, 1, 0, UC_X86_INS_OUT) == UC_ERR_OK;
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&State::on_invalid), &st, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(st.uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&State::on_bad_instruction), &st, 1, 0) == UC_ERR_OK;
  if (!ok) return fail(path + ": the emulated machine cannot be set up");
  return m;
}

ULONG ImageMiniport::driver_entry(PVOID driver_object, PVOID registry_path) {
  State& st = *s_;
  // The driver object and registry path are opaque to the driver: blocks of
  // the port driver's memory stand for them, and come back translated.
  if (!st.driver_object) {
    // Allocated once, on the first call, and reused afterwards.
    st.driver_object = st.alloc(4, false);
    st.registry_path = st.alloc(4, false);
  }
  // Host pointers are refreshed on each call, so registration translates to the latest ones.
  st.host_driver_object = driver_object;
  st.host_registry_path = registry_path;
  return st.call("DriverEntry", st.base + st.pe.entry_rva, {st.driver_object, st.registry_path});
}

ULONG ImageMiniport::find_adapter(PVOID, PVOID context, PVOID, PCHAR argument_string,
                                  PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  State& st = *s_;
  const ULONG ranges = config->NumberOfAccessRanges;
  // The configuration, its access ranges, the again flag and the argument string each get a guest
  // block for this call only, all released at the end.
  const std::uint32_t cfg = st.alloc(layout32::PORT_CONFIGURATION_INFORMATION_Size, false);
  const std::uint32_t range_array = ranges ? st.alloc(ranges * layout32::ACCESS_RANGE_Size, false) : 0;
  const std::uint32_t again_at = st.alloc(1, false);
  std::uint32_t args = 0;
  if (argument_string) {
    const std::size_t n = std::strlen(argument_string) + 1;
    // Exact end, so a read past the terminator faults.
    args = st.alloc(static_cast<std::uint32_t>(n), true);
    st.write(args, argument_string, n);
  }
  if (!cfg || (ranges && !range_array) || !again_at || (argument_string && !args)) {
    st.breach("no room for the configuration");
    return SP_RETURN_ERROR;
  }
  auto* host_ranges = reinterpret_cast<ACCESS_RANGE*>(config->AccessRanges);
  auto range_field = [&](ULONG i, layout32::Field f) { return range_array + i * layout32::ACCESS_RANGE_Size + f.offset; };
  for (ULONG i = 0; i < ranges; ++i) {
    const ACCESS_RANGE& r = host_ranges[i];
    st.write(range_field(i, layout32::ACCESS_RANGE_RangeStart), &r.RangeStart.QuadPart, 8);
    st.write(range_field(i, layout32::ACCESS_RANGE_RangeLength), &r.RangeLength, 4);
    st.write(range_field(i, layout32::ACCESS_RANGE_RangeInMemory), &r.RangeInMemory, 1);
  }

  // Every member but the two pointers is the same value in both layouts.
#define CARDSCSI_PCI_FIELDS(X)                                                                             \
  X(Length) X(SystemIoBusNumber) X(AdapterInterfaceType) X(BusInterruptLevel) X(BusInterruptVector)        \
  X(InterruptMode) X(MaximumTransferLength) X(NumberOfPhysicalBreaks) X(DmaChannel) X(DmaPort) X(DmaWidth) \
  X(DmaSpeed) X(AlignmentMask) X(NumberOfAccessRanges) X(NumberOfBuses) X(InitiatorBusId) X(ScatterGather) \
  X(Master) X(CachesData) X(AdapterScansDown) X(AtdiskPrimaryClaimed) X(AtdiskSecondaryClaimed)           \
  X(Dma32BitAddresses) X(DemandMode) X(MapBuffers) X(NeedPhysicalAddresses) X(TaggedQueuing)              \
  X(AutoRequestSense) X(MultipleRequestPerLu) X(ReceiveEvent) X(RealModeInitialized)                      \
  X(BufferAccessScsiPortControlled) X(MaximumNumberOfTargets) X(ReservedUchars) X(SlotNumber)             \
  X(BusInterruptLevel2) X(BusInterruptVector2) X(InterruptMode2) X(DmaChannel2) X(DmaPort2) X(DmaWidth2)  \
  X(DmaSpeed2) X(DeviceExtensionSize) X(SpecificLuExtensionSize) X(SrbExtensionSize) X(Dma64BitAddresses) \
  X(ResetTargetSupported) X(MaximumNumberOfLogicalUnits) X(WmiDataProvider)
#define CARDSCSI_PCI_IN(Member)                                                                              \
  static_assert(sizeof(config->Member) == layout32::PORT_CONFIGURATION_INFORMATION_##Member.size, #Member); \
  st.write(cfg + layout32::PORT_CONFIGURATION_INFORMATION_##Member.offset, &config->Member, sizeof(config->Member));
#define CARDSCSI_PCI_OUT(Member) \
  st.read(cfg + layout32::PORT_CONFIGURATION_INFORMATION_##Member.offset, &config->Member, sizeof(config->Member));
  CARDSCSI_PCI_FIELDS(CARDSCSI_PCI_IN)
  // The length is the structure's own in the platform's layout.
  const ULONG length = config->Length == sizeof(PORT_CONFIGURATION_INFORMATION)
                           ? ULONG{layout32::PORT_CONFIGURATION_INFORMATION_Size} : config->Length;
  st.put32(cfg + layout32::PORT_CONFIGURATION_INFORMATION_Length.offset, length);
  st.put32(cfg + layout32::PORT_CONFIGURATION_INFORMATION_AccessRanges.offset, range_array);
  // Reserved goes in as 0.
  st.put32(cfg + layout32::PORT_CONFIGURATION_INFORMATION_Reserved.offset, 0);
  // A null again reaches the driver as TRUE and is not written back.
  const std::uint8_t again_in = again ? *again : TRUE;
  st.write(again_at, &again_in, 1);

  // Arguments: device extension, context, bus information 0, argument string, configuration and
  // the again flag.
  const ULONG result = st.call("HwFindAdapter", st.hw_find_adapter,
                               {st.ext, as_guest(context), 0, args, cfg, again_at});

  const ULONG host_length = config->Length;
  CARDSCSI_PCI_FIELDS(CARDSCSI_PCI_OUT)
  config->Length = host_length;
#undef CARDSCSI_PCI_IN
#undef CARDSCSI_PCI_OUT
#undef CARDSCSI_PCI_FIELDS
  // A changed pointer is reported; the ranges are read back from the original array either way.
  if (st.u32(cfg + layout32::PORT_CONFIGURATION_INFORMATION_AccessRanges.offset) != range_array)
    st.breach("HwFindAdapter: the driver changed AccessRanges");
  for (ULONG i = 0; i < ranges; ++i) {
    ACCESS_RANGE& r = host_ranges[i];
    st.read(range_field(i, layout32::ACCESS_RANGE_RangeStart), &r.RangeStart.QuadPart, 8);
    st.read(range_field(i, layout32::ACCESS_RANGE_RangeLength), &r.RangeLength, 4);
    st.read(range_field(i, layout32::ACCESS_RANGE_RangeInMemory), &r.RangeInMemory, 1);
  }
  if (again) st.read(again_at, again, 1);
  // Zero entries, such as range_array with no ranges, are ignored by release.
  for (std::uint32_t a : {cfg, range_array, again_at, args}) st.release(a);
  return result;
}

BOOLEAN ImageMiniport::initialize(PVOID) {
  return static_cast<BOOLEAN>(s_->call("HwInitialize", s_->hw_initialize, {s_->ext}));
}

// A request with no room in guest memory is refused without calling the driver.
BOOLEAN ImageMiniport::start_io(PVOID, PSCSI_REQUEST_BLOCK srb) {
  State& st = *s_;
  std::optional<std::uint32_t> g = st.hand_over(srb);
  if (!g) return FALSE;
  return static_cast<BOOLEAN>(st.call("HwStartIo", st.hw_start_io, {st.ext, *g}));
}

BOOLEAN ImageMiniport::interrupt(PVOID) {
  return static_cast<BOOLEAN>(s_->call("HwInterrupt", s_->hw_interrupt, {s_->ext}));
}

BOOLEAN ImageMiniport::reset_bus(PVOID, ULONG path) {
  return static_cast<BOOLEAN>(s_->call("HwResetBus", s_->hw_reset_bus, {s_->ext, path}));
}

void ImageMiniport::timer(PHW_TIMER callback, PVOID) {
  // The callback is turned back into a 32-bit guest address and run with the device extension.
  s_->call("timer callback", as_guest(reinterpret_cast<void*>(callback)), {s_->ext});
}

void ImageMiniport::released(PSCSI_REQUEST_BLOCK srb) {
  State& st = *s_;
  auto it = st.requests.find(srb);
  if (it == st.requests.end()) return;
  // Copied before the erase removes the entry.
  const State::Request r = it->second;
  // A last read-back, then the request leaves both maps, goes on the retired list, and its blocks
  // are unmapped so later driver access faults.
  st.read_back(srb, r);
  st.requests.erase(it);
  st.by_guest.erase(r.srb);
  st.retired.emplace_back(r.srb, srb);
  if (st.retired.size() > 64) st.retired.pop_front();
  for (std::uint32_t a : {r.srb, r.data, r.sense}) st.release(a);
}

bool ImageMiniport::read_device_extension(std::size_t offset, void* out, std::size_t length) const {
  const State& st = *s_;
  // Fails without a device extension or when the range leaves it: ext_size 100, offset 96, length
  // 8 fails since 8 > 4. The subtraction follows the offset check, so it cannot wrap.
  if (!st.ext || offset > st.ext_size || length > st.ext_size - offset) return false;
  return st.read(st.ext + static_cast<std::uint32_t>(offset), out, length);
}

// Offsets in the platform's 32-bit layout, for reading fields through read_device_extension.
std::size_t ImageMiniport::offset_of(ExtField field) const {
  switch (field) {
    case ExtField::kActiveUnit: return layout32::DeviceExtension_ActiveUnit.offset;
    case ExtField::kSdtrSent: return layout32::DeviceExtension_SdtrSent.offset;
    case ExtField::kSyncPeriodRequest: return layout32::DeviceExtension_SyncPeriodRequest.offset;
    case ExtField::kSyncOffsetRequest: return layout32::DeviceExtension_SyncOffsetRequest.offset;
    case ExtField::kResetDelayRemaining: return layout32::DeviceExtension_ResetDelayRemaining.offset;
    case ExtField::kScanMode: return layout32::DeviceExtension_ScanMode.offset;
    case ExtField::kSyncPeriodAgreed: return layout32::DeviceExtension_SyncPeriodAgreed.offset;
    case ExtField::kSyncOffsetAgreed: return layout32::DeviceExtension_SyncOffsetAgreed.offset;
    case ExtField::kSyncRegister: return layout32::DeviceExtension_SyncRegister.offset;
  }
  // Reached only for a value outside ExtField.
  return 0;
}

std::uint64_t ImageMiniport::instructions() const { return s_->instructions; }
std::map<std::string, std::uint32_t> ImageMiniport::stack_depths() const { return s_->depths; }
std::uint32_t ImageMiniport::load_base() const { return s_->base; }
std::uint32_t ImageMiniport::stack_size() const { return s_->options.stack_size; }

}  // namespace host::image
