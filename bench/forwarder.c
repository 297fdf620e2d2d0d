// The floor for "being preloaded at all": resolves the six calls the capture
// library interposes with dlsym(RTLD_NEXT) at load and forwards each one
// unchanged. vfork is a tail jump so that no frame of ours outlives it.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

// Each exported wrapper calls through a file-level pointer that the constructor fills once at
// load, so the constructor has to run before the first forwarded call. Results pass straight back:
// -1 with errno from the exec calls, an error number from the spawn calls.
typedef int (*execv_fn)(const char*, char* const*);
typedef int (*execve_fn)(const char*, char* const*, char* const*);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const*, char* const*);

static execv_fn real_execv, real_execvp;
static execve_fn real_execve;
static spawn_fn real_posix_spawn, real_posix_spawnp;
// Not static, because the assembly below refers to it by symbol name; hidden keeps it out of the
// dynamic symbol table and lets the %rip-relative reference bind inside this library.
__attribute__((visibility("hidden"))) void* forwarder_real_vfork;

// RTLD_NEXT starts the search after this object; a default lookup could find the wrapper itself
// and recurse forever.
__attribute__((constructor)) static void forwarder_init(void) {
  real_execv = (execv_fn)dlsym(RTLD_NEXT, "execv");
  real_execvp = (execv_fn)dlsym(RTLD_NEXT, "execvp");
  real_execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
  real_posix_spawn = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
  real_posix_spawnp = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawnp");
  forwarder_real_vfork = dlsym(RTLD_NEXT, "vfork");
}

int execv(const char* path, char* const argv[]) { return real_execv(path, argv); }
int execvp(const char* file, char* const argv[]) { return real_execvp(file, argv); }
int execve(const char* path, char* const argv[], char* const envp[]) {
  return real_execve(path, argv, envp);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]) {
  return real_posix_spawn(pid, path, actions, attrp, argv, envp);
}
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]) {
  return real_posix_spawnp(pid, file, actions, attrp, argv, envp);
}

// A vfork child runs first on the parent's stack, so its later calls would overwrite a C wrapper's
// return address before the parent used it. The jmp pushes nothing, and the real vfork returns
// directly to the caller both times.
__asm__(
    ".text\n"
    ".globl vfork\n"
    ".type vfork, @function\n"
    "vfork:\n"
    "  jmp *forwarder_real_vfork(%rip)\n"
    ".size vfork, .-vfork\n");
