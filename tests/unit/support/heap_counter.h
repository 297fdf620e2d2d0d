// Counts calls of the C library's allocator in this test binary (not built
// under ASan, whose runtime owns malloc). Arm a no_heap_scope around the call
// under test and read allocations() afterwards.
#pragma once

#include <cstddef>

namespace tsupport {

bool heap_counter_available();
std::size_t heap_allocations();

class no_heap_scope {
 public:
  no_heap_scope();
  ~no_heap_scope();
  // Allocations made since the scope began.
  std::size_t allocations() const;

 private:
  std::size_t start_;
};

}  // namespace tsupport
