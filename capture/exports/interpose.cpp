// The exported names. Thin: each forwards to the library's entry point so
// that the logic stays testable without interposing the test binary itself.
#include <spawn.h>
#include <unistd.h>

#include "entry/entry.h"
#include "process/process.h"
#include "translator/translator.h"

#define CAPTURE_EXPORT extern "C" __attribute__((visibility("default")))

CAPTURE_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
  return capture::capture_execve(path, argv, envp);
}

CAPTURE_EXPORT int execv(const char* path, char* const argv[]) noexcept { return capture::capture_execv(path, argv); }

CAPTURE_EXPORT int execvp(const char* file, char* const argv[]) noexcept { return capture::capture_execvp(file, argv); }

CAPTURE_EXPORT int posix_spawn(pid_t* __restrict pid, const char* __restrict path,
                               const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* __restrict attrp,
                               char* const argv[], char* const envp[]) {
  return capture::capture_posix_spawn(pid, path, actions, attrp, argv, envp);
}

CAPTURE_EXPORT int posix_spawnp(pid_t* __restrict pid, const char* __restrict file,
                                const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* __restrict attrp,
                                char* const argv[], char* const envp[]) {
  return capture::capture_posix_spawnp(pid, file, actions, attrp, argv, envp);
}

// The one load-time constructor. The C library hands constructors of shared
// objects the program's argc, argv and envp.
__attribute__((constructor)) static void capture_load(int, char** argv, char** envp) {
  capture::capture_init();
  capture::start_up_check(argv, envp);
}
