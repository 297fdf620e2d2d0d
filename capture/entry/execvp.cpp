// execvp: our own PATH search, so that every candidate is classified and gets
// its child environment before it is tried, the hand-off of scripts without
// an interpreter line to /bin/sh, and the fall-back to the real execvp.
// Every block comes from the thread's scratch mapping and lives until the call
// returns; nothing touches the heap, the caller's stack or the caller's arrays.
#include <errno.h>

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

// One real exec attempt, with the call lock released (a vfork child that
// execs must not leave it held) and the build log closed (another thread may
// write to it meanwhile).
int attempt_exec(const char* path, char* const* argv, char* const* envp) {
  build_log_end_call();
  bool paused = call_lock_pause();
  int rc;
  {
    exec_window window;
    rc = exec_with_env(path, argv, envp);
  }
  int err = errno;
  call_lock_resume(paused);
  errno = err;
  return rc;
}

// The errors after which the next PATH element is tried.
bool search_goes_on(int err) {
  switch (err) {
    case ENOENT:
    case EIO:
    case EACCES:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

}  // namespace

int shell_handoff(const char* found, char* const* vector, char* const* envp) {
  int count = argv_count(vector);
  std::size_t slots = count < 2 ? 3 : static_cast<std::size_t>(count) + 1;
  if (slots * sizeof(char*) > cmdline_block_max_bytes) {
    errno = E2BIG;  // never size a block by an unbounded vector
    return -1;
  }
  auto** v = static_cast<char**>(scratch_take(slots * sizeof(char*)));
  if (!v) return -1;  // ENOMEM
  std::size_t k = 0;
  v[k++] = const_cast<char*>("/bin/sh");
  // The shell gets the file that was found: argv[0] need not name it.
  v[k++] = const_cast<char*>(found);
  for (int i = 1; i < count - 1; ++i) v[k++] = vector[i];  // an empty vector has no argv[1]
  v[k] = nullptr;
  log_command_line("/bin/sh handoff", v);
  return attempt_exec("/bin/sh", v, envp);
}

namespace {

// After a failed attempt: a file without an interpreter line (ENOEXEC) goes
// to the shell, which ends the search (true, *result its result); otherwise
// *result is -1 with errno kept, and the caller decides whether to go on.
bool attempt_failed(const char* candidate, char* const* vector, char* const* exec_env, int* result) {
  int err = errno;
  if (err == ENOEXEC) {
    drop_translate_request(const_cast<char**>(exec_env));
    *result = shell_handoff(candidate, vector, exec_env);
    return true;
  }
  errno = err;
  *result = -1;
  return false;
}

// Last resort when no element of PATH ran: the real execvp on the vector.
int real_execvp_fallback(const char* file, char* const* vector) {
  log_or_abort("failed to exec using any prefix in $PATH; trying orig_execvp...\n");
  build_log_end_call();
  bool paused = call_lock_pause();
  int rc;
  {
    exec_window window;
    rc = orig_execvp(file, vector);
  }
  int err = errno;
  call_lock_resume(paused);
  log_or_abort("unsurprisingly, orig_execvp didn't work either\n");
  errno = err;
  return rc;
}

}  // namespace

int execvp_search(const char* file, char* const* argv, char* const* envp, bool disengaged) {
  if (!file) {
    errno = EFAULT;
    return -1;
  }
  std::size_t bytes = call_heap_bytes(envp);
  if (bytes == 0) {
    errno = E2BIG;
    return -1;
  }
  void* block = scratch_take(bytes);
  if (!block) return -1;  // ENOMEM
  pseudoheap heap;
  exec_plan plan;
  char* const* exec_env = envp;
  char** injected = nullptr;
  void* jblock = nullptr;
  std::size_t jbytes = 0;

  // Classifies one program; the heap starts afresh, since each classification
  // rebuilds the whole child environment.
  auto classify = [&](const char* resolved) {
    ph_init(&heap, block, static_cast<std::int32_t>(bytes));
    // Null translator environment: execvp hands the process's own to the
    // program, so the translator gets it too. A real vfork lets the
    // translation move into the started compiler (see the exec entry points).
    exec_env = prepare_call(argv, resolved, nullptr, envp, using_vfork, &heap, &plan);
  };
  auto java_rewrite = [&](const char* program) {
    pseudoheap jheap;
    ph_init(&jheap, jblock, static_cast<std::int32_t>(jbytes));
    if (java_rewrite_allowed()) injected = inject_java_args(&jheap, argv_count(argv), argv, envp, program);
  };

  if (find_char(file, '/')) {
    if (!disengaged) classify(file);
    if (plan.java_translation) {
      jbytes = java_block_bytes(argv);
      jblock = scratch_take(jbytes);
      if (!jblock) return -1;  // ENOMEM: a Java compile must not run without its arguments
      java_rewrite(file);
    }
    char* const* vector = injected ? injected : argv;
    // A real exec returns only on failure; a recorder may stand in for it.
    if (attempt_exec(file, vector, exec_env) != -1) return 0;
    int result;
    (void)attempt_failed(file, vector, exec_env, &result);
    return result;
  }

  char default_list[256];
  auto* candidate = static_cast<char*>(scratch_take(exec_path_bytes));
  if (!candidate) return -1;  // ENOMEM
  for (candidate_walk walk(search_path_list(default_list, sizeof default_list));
       walk.next(file, candidate, exec_path_bytes);) {
    if (capture_debug) {
      log_or_abort("[CAPTURE] execvp trying ");
      log_or_abort(candidate);
      log_or_abort("\n");
    }
    if (!disengaged) {
      // A candidate that is no executable file is tried as it is, with the
      // environment of the last one classified.
      if (is_executable_file(candidate)) classify(candidate);
      if (plan.java_translation) {
        if (!jblock) {
          jbytes = java_block_bytes(argv);
          jblock = scratch_take(jbytes);  // once per call, not per candidate
          if (!jblock) return -1;         // ENOMEM
        }
        java_rewrite(candidate);
      }
    }
    char* const* vector = injected ? injected : argv;
    if (attempt_exec(candidate, vector, exec_env) != -1) return 0;
    int result;
    if (attempt_failed(candidate, vector, exec_env, &result) || !search_goes_on(errno)) return result;
  }
  return real_execvp_fallback(file, injected ? injected : argv);
}

int execvp_locked(const char* file, char* const* argv) {
  char* const* env = environ;
  load_capture_config();
  if (capture_has_ended(capture_debug || !zero_verbosity)) {
    // The capture is over: the program runs as without it, and nothing is written.
    capture_debug = 0;
    if (!env) return execvp_search(file, argv, env, true);
    return with_scrubbed_env(env, "execvp", file, [&](char** scrubbed) {
      drop_suite_entries(scrubbed);
      return execvp_search(file, argv, scrubbed, true);
    });
  }
  if (capture_debug) log_intercepted_call("execvp", file, argv);
  if (!should_disengage(file, program_naming::searched_file)) return execvp_search(file, argv, env, false);
  // A null environ has nothing to scrub: warn, then run the program anyway.
  return with_scrubbed_env(env, "execvp", file,
                           [&](char** scrubbed) { return execvp_search(file, argv, scrubbed, true); });
}

int capture_execvp(const char* file, char* const* argv) {
  init_if_needed(reinterpret_cast<void* const*>(&orig_execvp));
  int saved_errno = errno;
  call_scratch scratch;  // the call's blocks: mapped, never on the caller's stack
  bool held = call_lock_acquire();
  begin_intercepted_call();
  errno = saved_errno;
  int rc = execvp_locked(file, argv);
  int err = errno;
  build_log_end_call();  // only now: the log's descriptor is close-on-exec
  call_lock_release(held);
  errno = err;
  return rc;
}

}  // namespace capture
