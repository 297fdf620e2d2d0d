// The large fixed buffers, each mapped at its first need (see memory.h).
#include <sys/mman.h>

#include "memory/memory.h"

namespace capture {

void* large_buffer(large_buffer_slot& slot) {
  void* base = __atomic_load_n(&slot.base, __ATOMIC_ACQUIRE);
  if (base) return base;
  void* p = sys::mmap(nullptr, slot.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  // Another thread may have mapped it meanwhile: the first one stored stays.
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(&slot.base, &expected, p, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return p;
  sys::munmap(p, slot.bytes);
  return expected;
}

}  // namespace capture
