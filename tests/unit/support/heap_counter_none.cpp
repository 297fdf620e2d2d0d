// Sanitizer builds own malloc; the counter reports itself unavailable there.
#include "heap_counter.h"

namespace tsupport {
bool heap_counter_available() { return false; }
std::size_t heap_allocations() { return 0; }
no_heap_scope::no_heap_scope() : start_(0) {}
no_heap_scope::~no_heap_scope() {}
std::size_t no_heap_scope::allocations() const { return 0; }
}  // namespace tsupport
