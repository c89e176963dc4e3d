// Two glibc functions the statically linked C++ runtime calls, defined here so that the
// binary binds to these instead of glibc's own and runs on glibc 2.34 (RHEL 9), which
// has neither. Built with glibc 2.36, libgcc's unwinder calls _dl_find_object (glibc
// 2.35) to find unwind tables and libstdc++'s std::random_device calls arc4random
// (glibc 2.36). Both are rebuilt from interfaces glibc 2.34 has.

#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct ObjectSearch {
  std::uintptr_t address;
  dl_find_object* result;
};

// dl_iterate_phdr callback: fills the result from the loaded object whose segments
// hold the address, and stops there.
int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  std::uintptr_t ehFrame = 0;
  bool holdsAddress = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t segmentStart = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const std::uintptr_t segmentEnd = segmentStart + segment.p_memsz;
      start = std::min(start, segmentStart);
      end = std::max(end, segmentEnd);
      holdsAddress = holdsAddress || (search->address >= segmentStart && search->address < segmentEnd);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrame = segmentStart;
    }
  }
  if (!holdsAddress) return 0;
  *search->result = dl_find_object{};
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_eh_frame = reinterpret_cast<void*>(ehFrame);
  return 1;
}

}  // namespace

// The loaded object holding `address`: its mapped range and its unwind table header
// (PT_GNU_EH_FRAME), which is what the unwinder reads; dlfo_link_map stays null. 0 when
// found, -1 otherwise, as glibc's.
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result};
  return dl_iterate_phdr(findObject, &search) == 1 ? 0 : -1;
}

// 32 random bits from the kernel; like glibc's, it cannot fail and aborts instead.
extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (getrandom(&value, sizeof value, 0) == sizeof value) return value;
    if (errno != EINTR) break;
  }
  std::abort();
}
