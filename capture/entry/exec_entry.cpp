// The common sequence of execve, execv, posix_spawn and posix_spawnp: start-up
// check, configuration, trace, disengage, classification and child
// environment, the translator, the Java rewrite, then the real function.
// Every scratch block is bounded before it is sized and comes from this
// thread's scratch mapping (memory.h), so the caller's stack holds only our
// frames: an exec from a handler on a SIGSTKSZ stack works.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "config/config.h"
#include "decision/decision.h"
#include "entry/entry.h"
#include "log/log.h"
#include "memory/memory.h"
#include "path/path.h"
#include "process/process.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

namespace {

constexpr std::size_t spawnp_path_bytes = 8192;
constexpr std::size_t ksh_link_bytes = 4096;
constexpr std::size_t program_path_bytes = 4096;

// Re-runs a script that the kernel refused (ENOEXEC) through the running ksh:
// the shell, the script, then the arguments after the first.
int ksh_retry(const char* path, char* const* argv, char* const* child_env) {
  auto* link = static_cast<char*>(scratch_take(ksh_link_bytes + 1));
  if (!link) return -1;  // ENOMEM
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/%ld/%s", static_cast<long>(sys::getpid()), "exe");
  ssize_t n = readlink(proc, link, ksh_link_bytes);
  if (n < 4) {
    errno = ENOEXEC;
    return -1;
  }
  link[n] = '\0';
  if (!same_prefix(file_name_of(link), "ksh", 3)) {
    errno = ENOEXEC;
    return -1;
  }
  std::size_t bytes = cmdline_block_bytes(cmdline_buf_size);
  void* block = scratch_take(bytes);
  if (!block) return -1;  // ENOMEM
  pseudoheap heap;
  ph_init(&heap, block, static_cast<std::int32_t>(bytes));
  int count = argv_count(argv);
  std::size_t slots = count + 1 < 3 ? 3 : static_cast<std::size_t>(count) + 1;
  auto** v = static_cast<char**>(ph_take(&heap, slots * sizeof(char*)));
  if (!v) {
    bool held = call_lock_acquire();
    begin_intercepted_call();
    log_or_abort("Capture Error: Insufficient dynamic memory to inject ksh command\n");
    build_log_end_call();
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
  exec_window window(build_log_pid());
  return real_execve()(link, v, child_env);
}

enum class entry { execve, execv, posix_spawn, posix_spawnp };

// One intercepted call. The real function is called from this frame, so every
// block set aside here lives until it returns.
struct call_args {
  entry which;
  const char* name;
  program_naming naming;
  const char* path;  // the caller's path or file
  char* const* argv;
  char* const* envp;             // the caller's envp, or environ for execv
  char* const* translator_envp;  // null for execv: the translator gets the process's environment
  pid_t* pid = nullptr;          // the spawn calls only
  const posix_spawn_file_actions_t* actions = nullptr;
  const posix_spawnattr_t* attrp = nullptr;
};

bool is_spawn(const call_args& a) { return a.which == entry::posix_spawn || a.which == entry::posix_spawnp; }

int call_real(const call_args& a, char* const* argv, char* const* env) {
  switch (a.which) {
    case entry::execve: {
      exec_window window(build_log_pid());
      return real_execve()(a.path, argv, env);
    }
    case entry::execv: {
      exec_window window(build_log_pid());
      return exec_with_env(a.path, argv, env);
    }
    case entry::posix_spawn:
      return real_posix_spawn()(a.pid, a.path, a.actions, a.attrp, argv, env);
    case entry::posix_spawnp:
      return real_posix_spawnp()(a.pid, a.path, a.actions, a.attrp, argv, env);
  }
  return -1;
}

// Lets go of the call before the real function: the log's descriptor stays
// open for the next call (close-on-exec, so no program inherits it).
void end_call(bool held) {
  build_log_end_call();
  call_lock_release(held);
}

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

// A listed program: its environment scrubbed of the capture, nothing classified.
int run_disengaged(const call_args& a, bool held, int saved_errno) {
  return with_scrubbed_env(a.envp, a.name, a.path, [&](char** env) {
    end_call(held);
    errno = saved_errno;
    if (a.which == entry::execv && !env) {
      exec_window window(build_log_pid());
      return real_execv()(a.path, a.argv);
    }
    return call_real(a, a.argv, env ? env : a.envp);
  });
}

// After the capture this process belongs to has ended (a build server that
// outlived it): the program runs as it would without the capture, with the
// library and the suite's variables taken out of its environment, and
// nothing is written (a null environment is passed on as it is).
int run_after_capture(const call_args& a, bool held, int saved_errno) {
  capture_debug = 0;
  char** env = nullptr;
  if (a.envp) {
    std::size_t room = scrub_room_needed(a.envp);
    void* block = room <= INT32_MAX ? scratch_take(room) : nullptr;
    pseudoheap heap;
    ph_init(&heap, block, block ? static_cast<std::int32_t>(room) : 0);
    env = scrub_capture_env(a.envp, &heap);
    drop_suite_entries(env);
  }
  end_call(held);
  errno = saved_errno;
  if (a.which == entry::execv && !env) {
    exec_window window;
    return orig_execv(a.path, a.argv);
  }
  return call_real(a, a.argv, env ? env : a.envp);
}

// The program the call will run, as classification must see it: posix_spawnp
// searches PATH for a bare name (the real posix_spawnp still gets the bare
// name and does its own search).
const char* resolved_program(const call_args& a) {
  if (a.which != entry::posix_spawnp || !a.path || find_char(a.path, '/')) return a.path;
  auto* found = static_cast<char*>(scratch_take(spawnp_path_bytes));
  if (!found) return a.path;  // classified under its bare name, as when the search misses
  found[0] = '\0';
  return get_executable_path(a.path, found) ? found : a.path;
}

// The file the kernel will execute for the Java configuration lookup: a bare
// name given to execve/execv/posix_spawn runs from the current directory.
const char* file_to_execute(const call_args& a, const char* resolved) {
  if (a.which == entry::posix_spawnp || !a.path || find_char(a.path, '/')) return resolved;
  auto* here = static_cast<char*>(scratch_take(program_path_bytes));
  if (!here) return resolved;
  bounded_copy(here, "./", program_path_bytes);
  bounded_append(here, a.path, program_path_bytes);
  return here;
}

// A captured call: classification, translator and child environment, the Java
// rewrite, then the real function.
int run_captured(const call_args& a, bool held, int saved_errno) {
  std::size_t bytes = call_heap_bytes(a.envp);
  if (bytes == 0) {
    end_call(held);
    return fail(a, E2BIG, saved_errno);
  }
  void* block = scratch_take(bytes);
  if (!block) {
    end_call(held);
    return fail(a, ENOMEM, saved_errno);
  }
  pseudoheap heap;
  ph_init(&heap, block, static_cast<std::int32_t>(bytes));
  const char* resolved = resolved_program(a);

  // With a real vfork, an exec may be in a vfork child whose parent waits for
  // the exec: the translator then runs in the exec'd compiler instead.
  const bool may_move = is_spawn(a) || using_vfork;
  exec_plan plan;
  char** child_env = prepare_exec(a.argv, resolved, a.translator_envp, a.envp, may_move, &heap, &plan);
  if (is_spawn(a)) note_spawn_directory(a.actions, plan, a.argv);

  char* const* use_argv = a.argv;
  if (plan.java_rewrite) {
    std::size_t jbytes = java_block_bytes(a.argv);
    void* jblock = scratch_take(jbytes);
    if (!jblock) {
      // A Java compile must not run without its capture arguments.
      end_call(held);
      return fail(a, ENOMEM, saved_errno);
    }
    pseudoheap jheap;
    ph_init(&jheap, jblock, static_cast<std::int32_t>(jbytes));
    if (java_rewrite_allowed()) {
      char** rewritten = inject_java_args(&jheap, argv_count(a.argv), a.argv, a.envp, file_to_execute(a, resolved));
      if (rewritten) use_argv = rewritten;
    }
  }
  end_call(held);
  // The caller's errno into the real call, and whatever the C library leaves
  // in it back to the caller: glibc's spawn child shares this thread's errno,
  // so a failed exec there (or a PATH entry that was missing) shows in it.
  errno = saved_errno;
  int rc = call_real(a, use_argv, child_env);
  if (is_spawn(a)) return rc;
  if (a.which == entry::execve && rc == -1 && errno == ENOEXEC) {
    drop_translate_request(child_env);
    return ksh_retry(a.path, use_argv, child_env);
  }
  return rc;
}

int run_entry(const call_args& a) {
  int saved_errno = errno;
  call_scratch scratch;  // every block of this call, mapped, never on the caller's stack
  bool held = call_lock_acquire();
  begin_intercepted_call();
  load_capture_config();
  if (capture_has_ended(capture_debug || !zero_verbosity)) return run_after_capture(a, held, saved_errno);
  if (capture_debug) log_intercepted_call(a.name, a.path, a.argv);
  if (should_disengage(a.path, a.naming)) return run_disengaged(a, held, saved_errno);
  return run_captured(a, held, saved_errno);
}

}  // namespace

int capture_execve(const char* path, char* const* argv, char* const* envp) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_execve));
  return run_entry({.which = entry::execve,
                    .name = "execve",
                    .naming = program_naming::path,
                    .path = path,
                    .argv = argv,
                    .envp = envp,
                    .translator_envp = envp});
}

int capture_execv(const char* path, char* const* argv) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_execv));
  return run_entry({.which = entry::execv,
                    .name = "execv",
                    .naming = program_naming::path,
                    .path = path,
                    .argv = argv,
                    .envp = environ,
                    .translator_envp = nullptr});
}

int capture_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attrp, char* const* argv, char* const* envp) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_posix_spawn));
  if (!real_posix_spawn()) return ENOSYS;  // not in this C library
  return run_entry({.which = entry::posix_spawn,
                    .name = "posix_spawn",
                    .naming = program_naming::path,
                    .path = path,
                    .argv = argv,
                    .envp = envp,
                    .translator_envp = envp,
                    .pid = pid,
                    .actions = actions,
                    .attrp = attrp});
}

int capture_posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attrp, char* const* argv, char* const* envp) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_posix_spawnp));
  if (!real_posix_spawnp()) return ENOSYS;
  return run_entry({.which = entry::posix_spawnp,
                    .name = "posix_spawnp",
                    .naming = program_naming::searched_file,
                    .path = file,
                    .argv = argv,
                    .envp = envp,
                    .translator_envp = envp,
                    .pid = pid,
                    .actions = actions,
                    .attrp = attrp});
}

}  // namespace capture
