// The common sequence of execve, execv, posix_spawn and posix_spawnp: start-up
// check, configuration, trace, disengage, classification and child
// environment, Java rewrite, then the real function. Every scratch block is
// set aside in the entry point's own frame (it may be a vfork child running on
// its parent's stack) and bounded before it is sized.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "config/config.h"
#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

namespace {

constexpr std::size_t spawnp_path_bytes = 8192;
constexpr std::size_t ksh_link_bytes = 4096;

}  // namespace

std::size_t call_heap_bytes(char* const* envp) {
  // Evaluated once; with debugging on, a second time only so that its trace
  // lines appear twice, as the log has always shown them.
  std::size_t need;
  if (capture_debug) {
    need = get_env_pseudoheap_size(envp);
    std::size_t again = get_env_pseudoheap_size(envp);
    if (again > need) need = again;
    need += preload_copy_room(envp);
  } else {
    need = env_heap_bytes_untraced(envp);  // the same size from one pass
  }
  if (need > env_heap_max_bytes) {
    // The kernel refuses such a string anyway (E2BIG); never size a block by
    // it. The caller sees E2BIG whether or not the log takes the line.
    if (build_log_path) (void)build_log_write("[ERROR] capture: LD_PRELOAD too long to rebuild the child environment\n");
    return 0;
  }
  return need;
}

std::size_t java_block_bytes(char* const* argv) {
  std::size_t n = java_result_block_bytes(argv_count(argv), argv);
  return n > cmdline_block_max_bytes ? cmdline_block_max_bytes : n;
}

bool java_rewrite_allowed() {
  // A configuration cut at start-up is never read as if it were whole.
  return !cached_getenv("TOLMARIX_NO_TRANSLATE") && !cached_getenv("TOLMARIX_NO_EMIT") &&
         !cached_value_is_cut("TOLMARIX_JAVA_CONFIG");
}

namespace {

// Re-runs a script that the kernel refused (ENOEXEC) through the running ksh:
// the shell, the script, then the arguments after the first.
int ksh_retry(const char* path, char* const* argv, char* const* child_env) {
  char link[ksh_link_bytes + 1];
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/%ld/%s", static_cast<long>(getpid()), "exe");
  ssize_t n = readlink(proc, link, ksh_link_bytes);
  if (n < 4) {
    errno = ENOEXEC;
    return -1;
  }
  link[n] = '\0';
  if (strncmp(file_name_of(link), "ksh", 3) != 0) {
    errno = ENOEXEC;
    return -1;
  }
  std::size_t bytes = cmdline_block_bytes(cmdline_buf_size);
  pseudoheap heap;
  ph_init(&heap, CAPTURE_STACK_BLOCK(bytes), static_cast<std::int32_t>(bytes));
  int count = argv_count(argv);
  std::size_t slots = count + 1 < 3 ? 3 : static_cast<std::size_t>(count) + 1;
  auto** v = static_cast<char**>(ph_take(&heap, slots * sizeof(char*)));
  if (!v) {
    bool held = call_lock_acquire();
    begin_intercepted_call();
    log_or_abort("Capture Error: Insufficient dynamic memory to inject ksh command\n");
    build_log_close();
    call_lock_release(held);
    // Starting ksh on the caller's vector would run argv[1] as the script.
    errno = ENOEXEC;
    return -1;
  }
  std::size_t k = 0;
  v[k++] = link;
  v[k++] = const_cast<char*>(path);
  for (int i = 1; i < count - 1; ++i) v[k++] = argv[i];  // {NULL} has no argv[1]
  v[k] = nullptr;
  return orig_execve(link, v, child_env);
}

}  // namespace

int exec_with_env(const char* path, char* const* argv, char* const* envp) {
  return envp ? orig_execve(path, argv, envp) : orig_execv(path, argv);
}

void report_disengage_failure(const char* call, const char* path) {
  char msg[4096 + 64];
  snprintf(msg, sizeof msg, "[WARNING] disengage failed on %s(%s).\n", call, path ? path : "(null)");
  write_stderr_and_log(msg);
}

namespace {

// Start-up and the real functions when this entry point's real function is
// still unknown (a call before the constructor ran), one thread at a time.
void init_if_needed(void* const* fn) {
  if (__atomic_load_n(fn, __ATOMIC_ACQUIRE)) return;
  bool held = call_lock_acquire();
  if (!capture_started) capture_init();
  resolve_real_functions();
  call_lock_release(held);
}

enum class entry { execve, execv, posix_spawn, posix_spawnp };

// One intercepted call. The real function is called from this frame, so every
// block set aside here lives until it returns.
struct call_args {
  entry which;
  const char* name;
  int kind;                 // for should_disengage
  const char* path;         // the caller's path or file
  char* const* argv;
  char* const* envp;        // E: the caller's envp, or environ for execv
  char* const* translator_envp;
  pid_t* pid;
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attrp;
};

int call_real(const call_args& a, char* const* argv, char* const* env) {
  switch (a.which) {
    case entry::execve:
      return orig_execve(a.path, argv, env);
    case entry::execv:
      return exec_with_env(a.path, argv, env);
    case entry::posix_spawn:
      return orig_posix_spawn(a.pid, a.path, a.actions, a.attrp, argv, env);
    case entry::posix_spawnp:
      return orig_posix_spawnp(a.pid, a.path, a.actions, a.attrp, argv, env);
  }
  return -1;
}

bool is_spawn(const call_args& a) { return a.which == entry::posix_spawn || a.which == entry::posix_spawnp; }

// Failure before the real call: exec calls return -1 with errno, spawn calls
// return the error number.
int fail(const call_args& a, int err, int saved_errno) {
  if (is_spawn(a)) {
    errno = saved_errno;
    return err;
  }
  errno = err;
  return -1;
}

int run_entry(const call_args& a) {
  int saved_errno = errno;
  bool held = call_lock_acquire();
  begin_intercepted_call();
  load_capture_config();
  if (capture_debug) log_intercepted_call(a.name, a.path, a.argv);

  if (should_disengage(a.path, a.kind)) {
    std::size_t room = scrub_room_needed(a.envp);
    if (room > env_heap_max_bytes) room = env_heap_max_bytes;
    pseudoheap sheap;
    ph_init(&sheap, CAPTURE_STACK_BLOCK(room), static_cast<std::int32_t>(room));
    char** env = scrub_capture_env(a.envp, &sheap);
    if (!env) report_disengage_failure(a.name, a.path);
    // Another thread may take the lock next: leave no descriptor behind.
    build_log_close();
    call_lock_release(held);
    errno = saved_errno;
    int rc = (a.which == entry::execv && !env) ? orig_execv(a.path, a.argv)
                                                : call_real(a, a.argv, env ? env : a.envp);
    if (is_spawn(a)) errno = saved_errno;
    return rc;
  }

  std::size_t bytes = call_heap_bytes(a.envp);
  if (bytes == 0) {
    build_log_close();
    call_lock_release(held);
    return fail(a, E2BIG, saved_errno);
  }
  pseudoheap heap;
  ph_init(&heap, CAPTURE_STACK_BLOCK(bytes), static_cast<std::int32_t>(bytes));

  // Classification sees the program the search will find; the real
  // posix_spawnp still gets the bare name and does its own search.
  char found[spawnp_path_bytes];
  const char* resolved = a.path;
  if (a.which == entry::posix_spawnp && a.path && !strchr(a.path, '/')) {
    found[0] = '\0';
    if (get_executable_path(a.path, found)) resolved = found;
  }

  exec_plan plan = {0, 0};
  char** child_env = nullptr;
  // With a real vfork, an exec may be in a vfork child whose parent waits for
  // the exec: the translator then runs in the exec'd compiler instead.
  translation_may_move = is_spawn(a) || using_vfork;
  translation_moved = false;
  prepare_exec(a.path, a.argv, a.translator_envp, resolved, &child_env, a.envp, &plan, &heap);
  translation_may_move = false;
  finish_moved_translation(child_env, a.envp, a.argv, a.translator_envp);

  char* const* use_argv = a.argv;
  if (plan.java_translation) {
    std::size_t jbytes = java_block_bytes(a.argv);
    pseudoheap jheap;
    ph_init(&jheap, CAPTURE_STACK_BLOCK(jbytes), static_cast<std::int32_t>(jbytes));
    if (java_rewrite_allowed()) {
      // The kernel runs a bare name given to execve/execv/posix_spawn from the
      // current directory; only posix_spawnp searches PATH.
      char here[4096];
      const char* program = resolved;
      if (a.which != entry::posix_spawnp && a.path && !strchr(a.path, '/')) {
        bounded_copy(here, "./", sizeof here);
        bounded_append(here, a.path, sizeof here);
        program = here;
      }
      char** rewritten = inject_java_args(&jheap, argv_count(a.argv), a.argv, a.envp, program);
      if (rewritten) use_argv = rewritten;
    }
  }
  build_log_close();
  call_lock_release(held);
  errno = saved_errno;
  int rc = call_real(a, use_argv, child_env);
  if (is_spawn(a)) {
    errno = saved_errno;
    return rc;
  }
  if (a.which == entry::execve && rc == -1 && errno == ENOEXEC) {
    drop_translate_in_child_marker(child_env);
    return ksh_retry(a.path, use_argv, child_env);
  }
  return rc;
}

}  // namespace

int capture_execve(const char* path, char* const* argv, char* const* envp) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_execve));
  return run_entry({entry::execve, "execve", 1, path, argv, envp, envp, nullptr, nullptr, nullptr});
}

int capture_execv(const char* path, char* const* argv) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_execv));
  return run_entry({entry::execv, "execv", 0, path, argv, environ, nullptr, nullptr, nullptr, nullptr});
}

int capture_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attrp, char* const* argv, char* const* envp) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_posix_spawn));
  if (!orig_posix_spawn) return ENOSYS;  // not in this C library
  return run_entry({entry::posix_spawn, "posix_spawn", 1, path, argv, envp, envp, pid, actions, attrp});
}

int capture_posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attrp, char* const* argv, char* const* envp) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_posix_spawnp));
  if (!orig_posix_spawnp) return ENOSYS;
  return run_entry({entry::posix_spawnp, "posix_spawnp", 2, file, argv, envp, envp, pid, actions, attrp});
}

}  // namespace capture
