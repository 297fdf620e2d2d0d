// Small vector and path helpers shared by every entry point.
#include "memory/memory.h"

namespace capture {

int argv_count(char* const* argv) {
  if (!argv) return 1;  // treated as the empty vector everywhere
  int n = 0;
  while (argv[n]) ++n;
  return n + 1;
}

const char* file_name_of(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;
  return name;
}

std::size_t cmdline_block_bytes(std::int32_t cmdline_buf_size) {
  if (cmdline_buf_size <= 0) return 0;
  std::size_t n = static_cast<std::size_t>(cmdline_buf_size);
  return n > cmdline_block_max_bytes ? cmdline_block_max_bytes : n;
}

}  // namespace capture
