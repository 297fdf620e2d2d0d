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
    exec_window window(build_log_pid());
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
    exec_window window(build_log_pid());
    rc = real_execvp()(file, vector);
  }
  int err = errno;
  call_lock_resume(paused);
  log_or_abort("unsurprisingly, orig_execvp didn't work either\n");
  errno = err;
  return rc;
}

}  // namespace

namespace {

// One execvp call across its candidates: the call's pseudoheap block (each
// classification starts it afresh, since each rebuilds the whole child
// environment), the plan of the last program classified, what the next
// attempt runs with, and the Java block, taken at most once per call.
struct search_call {
  search_call(char* const* call_argv, char* const* call_envp) : argv(call_argv), envp(call_envp), exec_env(call_envp) {}

  char* const* argv;
  char* const* envp;
  void* block = nullptr;
  std::size_t bytes = 0;
  pseudoheap heap{};
  exec_plan plan;
  char* const* exec_env;
  char** injected = nullptr;
  void* jblock = nullptr;
  std::size_t jbytes = 0;

  char* const* vector() const { return injected ? injected : argv; }
};

// The call's pseudoheap block, sized from its environment; false with errno
// E2BIG (past the bound) or ENOMEM.
bool take_call_block(search_call* s) {
  s->bytes = call_heap_bytes(s->envp);
  if (s->bytes == 0) {
    errno = E2BIG;
    return false;
  }
  s->block = scratch_take(s->bytes);
  return s->block != nullptr;  // ENOMEM
}

void classify(search_call* s, const char* resolved) {
  ph_init(&s->heap, s->block, static_cast<std::int32_t>(s->bytes));
  // Null translator environment: execvp hands the process's own to the
  // program, so the translator gets it too. A real vfork lets the
  // translation move into the started compiler (see the exec entry points).
  s->exec_env = prepare_exec(s->argv, resolved, nullptr, s->envp, using_vfork, &s->heap, &s->plan);
}

// Classifies the program when asked (otherwise the plan and environment of
// the last one classified stay) and rewrites a Java compile's command line;
// false (ENOMEM) when the Java block cannot be had: a Java compile must not
// run without its arguments.
bool prepare_candidate(search_call* s, const char* program, bool classify_it) {
  if (classify_it) classify(s, program);
  if (!s->plan.java_rewrite) return true;
  if (!s->jblock) {
    s->jbytes = java_block_bytes(s->argv);
    s->jblock = scratch_take(s->jbytes);
    if (!s->jblock) return false;
  }
  pseudoheap jheap;
  ph_init(&jheap, s->jblock, static_cast<std::int32_t>(s->jbytes));
  if (java_rewrite_allowed()) s->injected = inject_java_args(&jheap, argv_count(s->argv), s->argv, s->envp, program);
  return true;
}

// A file named with a '/': no search, one attempt.
int exec_named_file(search_call* s, const char* file, bool disengaged) {
  if (!disengaged && !prepare_candidate(s, file, true)) return -1;
  // A real exec returns only on failure; a recorder may stand in for it.
  if (attempt_exec(file, s->vector(), s->exec_env) != -1) return 0;
  int result;
  (void)attempt_failed(file, s->vector(), s->exec_env, &result);
  return result;
}

// One candidate of the walk: prepared (a candidate that is no executable file
// is tried as it is, with the environment of the last one classified), then
// tried. True when the search ends here, with the call's result in *result.
bool try_candidate(search_call* s, const char* candidate, bool disengaged, int* result) {
  if (capture_debug) {
    log_or_abort("[CAPTURE] execvp trying ");
    log_or_abort(candidate);
    log_or_abort("\n");
  }
  if (!disengaged && !prepare_candidate(s, candidate, is_executable_file(candidate))) {
    *result = -1;  // ENOMEM
    return true;
  }
  if (attempt_exec(candidate, s->vector(), s->exec_env) != -1) {
    *result = 0;
    return true;
  }
  return attempt_failed(candidate, s->vector(), s->exec_env, result) || !search_goes_on(errno);
}

// The walk along PATH, as the C library's execvp walks it: each candidate in
// turn until one runs or fails for good; the real execvp when none ran.
int walk_path(search_call* s, const char* file, bool disengaged) {
  char default_list[256];
  auto* candidate = static_cast<char*>(scratch_take(exec_path_bytes));
  if (!candidate) return -1;  // ENOMEM
  for (candidate_walk walk(search_path_list(default_list, sizeof default_list));
       walk.next(file, candidate, exec_path_bytes);) {
    int result;
    if (try_candidate(s, candidate, disengaged, &result)) return result;
  }
  return real_execvp_fallback(file, s->vector());
}

}  // namespace

int execvp_search(const char* file, char* const* argv, char* const* envp, bool disengaged) {
  if (!file) {
    errno = EFAULT;
    return -1;
  }
  search_call s(argv, envp);
  if (!take_call_block(&s)) return -1;
  return find_char(file, '/') ? exec_named_file(&s, file, disengaged) : walk_path(&s, file, disengaged);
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
