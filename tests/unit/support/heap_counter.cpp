// Replaces malloc and friends in the unit-test binary and forwards them to the
// C library's own entry points, counting calls made while a scope is armed.
#include <cstddef>
#include <atomic>

#include "heap_counter.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<std::size_t> counted{0};
std::atomic<int> armed{0};
void note() {
  if (armed.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) { note(); return __libc_malloc(n); }
void* calloc(std::size_t a, std::size_t b) { note(); return __libc_calloc(a, b); }
void* realloc(void* p, std::size_t n) { note(); return __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t a, std::size_t n) { note(); return __libc_memalign(a, n); }
void* aligned_alloc(std::size_t a, std::size_t n) { note(); return __libc_memalign(a, n); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  note();
  *out = __libc_memalign(a, n);
  return *out ? 0 : 12;
}
}

namespace tsupport {
bool heap_counter_available() { return true; }
std::size_t heap_allocations() { return counted.load(); }
no_heap_scope::no_heap_scope() : start_(counted.load()) { armed.fetch_add(1); }
no_heap_scope::~no_heap_scope() { armed.fetch_sub(1); }
std::size_t no_heap_scope::allocations() const { return counted.load() - start_; }
}  // namespace tsupport
