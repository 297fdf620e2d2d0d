// TEMPORARY STUB: replaced by the execvp search.
#include "core/core.h"
namespace capture {
int capture_execvp(const char* file, char* const* argv) {
  if (!orig_execvp) capture_init();
  return orig_execvp(file, argv);
}
}  // namespace capture
