// Bump allocation over a block of the entry point's stack: constant time, no
// locks, no system calls; nothing is freed on its own.
#include <unistd.h>

#include <cstdio>

#include "core/core.h"
#include "log/log.h"
#include "memory/memory.h"

namespace capture {

void ph_init(pseudoheap* heap, void* block, std::int32_t size) {
  heap->remaining = size < 0 ? 0 : size;  // a negative capacity never exceeds its block
  heap->next = static_cast<char*>(block);
}

void* ph_take(pseudoheap* heap, std::size_t n) {
  std::size_t rounded = ((n - 1) & ~static_cast<std::size_t>(7)) + 8;
  if (rounded == 0) return nullptr;  // n == 0, or the rounding wrapped
  if (rounded > static_cast<std::size_t>(heap->remaining)) return nullptr;
  heap->remaining -= static_cast<std::int32_t>(rounded);
  char* r = heap->next;
  heap->next += rounded;
  return r;
}

namespace {
void trace_size(const char* what, std::size_t n) {
  char line[4096];
  snprintf(line, sizeof line, "[CAPTURE] [pid=%d] %s(%zu)\n", static_cast<int>(getpid()), what, n);
  (void)build_log_write(line);  // traces never abort
}
}  // namespace

void* ph_alloc(void* heap, std::size_t n) {
  if (capture_debug) trace_size("ph_alloc", n);
  return ph_take(static_cast<pseudoheap*>(heap), n);
}

std::size_t intend_to_alloc(std::size_t n) {
  if (capture_debug) trace_size("intend_to_alloc", n);
  return n + 8;
}

}  // namespace capture
