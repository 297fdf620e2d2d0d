// Bump allocation over one block (a call's block from the thread's scratch
// mapping, or a start-up block on the loader's stack): constant time, no
// locks, no system calls; nothing is freed on its own.
#include "memory/memory.h"

namespace capture {

void ph_init(pseudoheap* heap, void* block, std::int32_t size) {
  // A negative capacity never exceeds its block; a missing block has none.
  heap->remaining = (size < 0 || !block) ? 0 : size;
  heap->next = static_cast<char*>(block);
}

void* ph_take(pseudoheap* heap, std::size_t n) {
  std::size_t rounded = ph_rounded(n);
  if (rounded == 0) return nullptr;  // n == 0, or the rounding wrapped
  if (rounded > static_cast<std::size_t>(heap->remaining)) return nullptr;
  heap->remaining -= static_cast<std::int32_t>(rounded);
  char* r = heap->next;
  heap->next += rounded;
  return r;
}

}  // namespace capture
