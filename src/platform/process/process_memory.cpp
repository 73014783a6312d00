// Handing back the executable's read-only pages after the start-up.
#include "platform/process/process_memory.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace brindell::platform {

namespace {

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The pages wholly inside [begin, end): a page shared with a neighbouring
// segment may be mapped writable by that segment.
Range InnerPages(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page) {
  Range r{(begin + page - 1) / page * page, end / page * page};
  if (r.end < r.begin) r.end = r.begin;
  return r;
}

// Whether the object's dynamic section asks for text relocations, which
// make its read-only pages differ from the file.
bool HasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int ReleaseMainProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto* released = static_cast<std::size_t*>(data);
  // The first object reported is the executable itself; the rest are shared
  // libraries, whose pages other processes share anyway.
  if (HasTextRelocations(*info)) return 1;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  Range relro;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relro = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_filesz != ph.p_memsz) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    Range r = InnerPages(begin, begin + ph.p_memsz, page);
    // Relocated data made read-only afterwards holds what the file lacks.
    if (relro.end > relro.begin && r.begin < relro.end && relro.begin < r.end) continue;
    if (r.end == r.begin) continue;
    if (madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) {
      *released += r.end - r.begin;
    }
  }
  return 1;  // only the first object
}

}  // namespace

std::size_t ReleaseProgramStartupPages() {
  std::size_t released = 0;
  dl_iterate_phdr(ReleaseMainProgram, &released);
  return released;
}

}  // namespace brindell::platform
