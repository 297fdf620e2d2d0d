// The C library's definitions behind the six interposed names, found with
// dlsym(RTLD_NEXT) at start-up. These pointers are the seam unit tests use:
// one already set (a fake) is never replaced.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "log/log.h"
#include "process/process.h"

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
    note_missing_function(name);
    return;
  }
  const char* why = dlerror();  // read before anything else can reset it
  write_stderr_and_log("[ERROR] capture cannot override syscall: ");
  write_stderr_and_log(!why ? "null dlerror diagnostic" : *why ? why : "empty dlerror diagnostic");
  write_stderr_and_log("\n");
  capture_abort();
}

void resolve_real_functions() {
  // Stores go through __atomic so that a thread reading a pointer another one
  // is filling in sees the whole value; the values are the same for all.
  struct slot {
    const char* name;
    void** out;
  };
  const slot slots[] = {
      {"execv", reinterpret_cast<void**>(&orig_execv)},
      {"execvp", reinterpret_cast<void**>(&orig_execvp)},
      {"execve", reinterpret_cast<void**>(&orig_execve)},
      {"posix_spawn", reinterpret_cast<void**>(&orig_posix_spawn)},
      {"posix_spawnp", reinterpret_cast<void**>(&orig_posix_spawnp)},
      {"vfork", reinterpret_cast<void**>(&orig_vfork)},
  };
  // posix_spawn and posix_spawnp may be missing: looked for (and noted) once.
  static constinit int optional_tried = 0;
  for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    const slot& s = slots[i];
    if (__atomic_load_n(s.out, __ATOMIC_ACQUIRE)) continue;
    const bool optional = i == 3 || i == 4;
    if (optional && __atomic_load_n(&optional_tried, __ATOMIC_RELAXED)) continue;
    void* fn = nullptr;
    resolve_real_function(s.name, &fn);
    if (fn) __atomic_store_n(s.out, fn, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&optional_tried, 1, __ATOMIC_RELAXED);
}

namespace {

// The slot's function, looked up when still null; an optional one that is
// missing is looked for (and noted) once.
template <typename Fn>
Fn resolved(Fn* slot, const char* name, int* tried = nullptr) {
  Fn fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (fn || (tried && __atomic_load_n(tried, __ATOMIC_RELAXED))) return fn;
  void* found = nullptr;
  resolve_real_function(name, &found);
  if (tried) __atomic_store_n(tried, 1, __ATOMIC_RELAXED);
  if (!found) return nullptr;
  fn = reinterpret_cast<Fn>(found);
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}

constinit int posix_spawn_tried = 0;
constinit int posix_spawnp_tried = 0;

}  // namespace

execve_fn real_execve() { return resolved(&orig_execve, "execve"); }
execv_fn real_execv() { return resolved(&orig_execv, "execv"); }
execv_fn real_execvp() { return resolved(&orig_execvp, "execvp"); }
posix_spawn_fn real_posix_spawn() { return resolved(&orig_posix_spawn, "posix_spawn", &posix_spawn_tried); }
posix_spawn_fn real_posix_spawnp() { return resolved(&orig_posix_spawnp, "posix_spawnp", &posix_spawnp_tried); }

void note_missing_function(const char* name) {
  if (!capture_debug) return;
  write_pid_prefix();
  log_or_abort("Ignoring missing syscall: ");
  log_or_abort(name);
  log_or_abort("\n");
}

}  // namespace capture

// exports/vfork.S's failure path, reached by a tail jump: sets errno from the
// kernel's -errno and returns -1 to vfork's caller.
extern "C" __attribute__((visibility("hidden"))) pid_t capture_vfork_failed(int negative_errno) {
  errno = -negative_errno;
  return -1;
}
