// The C library's definitions behind the six interposed names, found once at
// start-up with dlsym(RTLD_NEXT). These pointers are the seam unit tests use.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "log/log.h"

extern "C" {
constinit execv_fn orig_execv = nullptr;
constinit execv_fn orig_execvp = nullptr;
constinit execve_fn orig_execve = nullptr;
constinit posix_spawn_fn orig_posix_spawn = nullptr;
constinit posix_spawn_fn orig_posix_spawnp = nullptr;
constinit vfork_fn orig_vfork = nullptr;
constinit int using_vfork = 0;
}

namespace capture {

void resolve_real_function(const char* name, void** out) {
  *out = dlsym(RTLD_NEXT, name);
  if (*out) return;
  if (strcmp(name, "posix_spawn") == 0 || strcmp(name, "posix_spawnp") == 0) {
    note_missing_syscall(name);
    return;
  }
  const char* why = dlerror();  // read before anything else can reset it
  write_stderr_and_log("[ERROR] capture cannot override syscall: ");
  write_stderr_and_log(!why ? "null dlerror diagnostic" : *why ? why : "empty dlerror diagnostic");
  write_stderr_and_log("\n");
  abort();
}

void note_missing_syscall(const char* name) {
  if (!capture_debug) return;
  write_pid_prefix();
  log_or_abort("Ignoring missing syscall: ");
  log_or_abort(name);
  log_or_abort("\n");
}

}  // namespace capture
