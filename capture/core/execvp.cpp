// execvp: our own PATH search, so that every candidate is classified and gets
// its child environment before it is tried, the hand-off of scripts without
// an interpreter line to /bin/sh, and the fall-back to the real execvp.
// Every block lives in the frame that runs the exec (a vfork child may be on
// its parent's stack); nothing touches the heap or the caller's arrays.
#include <errno.h>
#include <string.h>

#include "config/config.h"
#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

namespace {

constexpr std::size_t candidate_bytes = 8192;

// One real exec attempt, with the call lock released (a vfork child that
// execs must not leave it held) and the build log closed (another thread may
// write to it meanwhile).
int attempt_exec(const char* path, char* const* argv, char* const* envp) {
  build_log_close();
  bool paused = call_lock_pause();
  int rc = exec_with_env(path, argv, envp);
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
    errno = E2BIG;  // never size a stack block by an unbounded vector
    return -1;
  }
  std::size_t vector_bytes = slots * sizeof(char*);
  auto** v = static_cast<char**>(CAPTURE_STACK_BLOCK(vector_bytes));
  std::size_t k = 0;
  v[k++] = const_cast<char*>("/bin/sh");
  // The shell gets the file that was found: argv[0] need not name it.
  v[k++] = const_cast<char*>(found);
  for (int i = 1; i < count - 1; ++i) v[k++] = vector[i];  // an empty vector has no argv[1]
  v[k] = nullptr;
  log_command_line("/bin/sh handoff", v);
  return attempt_exec("/bin/sh", v, envp);
}

int execvp_search(const char* file, char* const* argv, char* const* envp, int disengaged) {
  if (!file) {
    errno = EFAULT;
    return -1;
  }
  std::size_t bytes = call_heap_bytes(envp);
  if (bytes == 0) {
    errno = E2BIG;
    return -1;
  }
  void* block = CAPTURE_STACK_BLOCK(bytes);
  pseudoheap heap;
  exec_plan plan = {0, 0};
  char* const* exec_env = envp;
  char** injected = nullptr;
  void* jblock = nullptr;
  std::size_t jbytes = 0;

  // Classifies one program; the heap starts afresh, since each prepare_exec
  // rebuilds the whole child environment.
  auto classify = [&](const char* resolved) {
    ph_init(&heap, block, static_cast<std::int32_t>(bytes));
    char** child = nullptr;
    translation_may_move = using_vfork;  // see the exec entry points
    translation_moved = false;
    prepare_exec(file, argv, nullptr, resolved, &child, envp, &plan, &heap);
    translation_may_move = false;
    finish_moved_translation(child, envp, argv, nullptr);
    exec_env = child;
  };
  auto java_rewrite = [&](const char* program) {
    pseudoheap jheap;
    ph_init(&jheap, jblock, static_cast<std::int32_t>(jbytes));
    if (java_rewrite_allowed())
      injected = inject_java_args(&jheap, argv_count(argv), argv, envp, program);
  };

  if (strchr(file, '/')) {
    if (!disengaged) classify(file);
    if (plan.java_translation) {
      jbytes = java_block_bytes(argv);
      jblock = CAPTURE_STACK_BLOCK(jbytes);
      java_rewrite(file);
    }
    char* const* vector = injected ? injected : argv;
    // A real exec returns only on failure; a recorder may stand in for it.
    if (attempt_exec(file, vector, exec_env) != -1) return 0;
    if (errno == ENOEXEC) {
      drop_translate_in_child_marker(const_cast<char**>(exec_env));
      return shell_handoff(file, vector, exec_env);
    }
    return -1;
  }

  char default_list[256];
  const char* list = search_path_list(default_list, sizeof default_list);
  if (*list) {
    char candidate[candidate_bytes];
    // Walked where it lies: a PATH of any length is searched to its end, and
    // only an element whose candidate does not fit is passed over.
    const char* p = list;
    while (true) {
      const char* end = strchrnul(p, ':');
      if (build_candidate(candidate, sizeof candidate, p, static_cast<std::size_t>(end - p), file)) {
        if (capture_debug) {
          log_or_abort("[CAPTURE] execvp trying ");
          log_or_abort(candidate);
          log_or_abort("\n");
        }
        if (!disengaged) {
          // A candidate that is no executable file is tried as it is, with
          // the environment of the last one classified.
          if (is_executable_file(candidate)) classify(candidate);
          if (plan.java_translation) {
            if (!jblock) {
              jbytes = java_block_bytes(argv);
              jblock = CAPTURE_STACK_BLOCK(jbytes);  // once per call, not per candidate
            }
            java_rewrite(candidate);
          }
        }
        char* const* vector = injected ? injected : argv;
        if (attempt_exec(candidate, vector, exec_env) != -1) return 0;
        int err = errno;
        if (err == ENOEXEC) {
          drop_translate_in_child_marker(const_cast<char**>(exec_env));
          return shell_handoff(candidate, vector, exec_env);
        }
        if (!search_goes_on(err)) {
          errno = err;
          return -1;
        }
      }
      if (!*end) break;
      p = end + 1;
    }
  }

  log_or_abort("failed to exec using any prefix in $PATH; trying orig_execvp...\n");
  build_log_close();
  bool paused = call_lock_pause();
  int rc = orig_execvp(file, injected ? injected : argv);
  int err = errno;
  call_lock_resume(paused);
  log_or_abort("unsurprisingly, orig_execvp didn't work either\n");
  errno = err;
  return rc;
}

int execvp_capture(const char* file, char* const* argv) {
  char* const* env = environ;
  load_capture_config();
  if (capture_debug) log_intercepted_call("execvp", file, argv);
  if (!should_disengage(file, 2)) return execvp_search(file, argv, env, 0);

  std::size_t room = scrub_room_needed(env);
  if (room > env_heap_max_bytes) room = env_heap_max_bytes;
  pseudoheap sheap;
  ph_init(&sheap, CAPTURE_STACK_BLOCK(room), static_cast<std::int32_t>(room));
  char** scrubbed = scrub_capture_env(env, &sheap);
  // A null environ has nothing to scrub: warn, then run the program anyway.
  if (!scrubbed) report_disengage_failure("execvp", file);
  return execvp_search(file, argv, scrubbed, 1);
}

int capture_execvp(const char* file, char* const* argv) {
  if (!__atomic_load_n(&orig_execvp, __ATOMIC_ACQUIRE)) {
    bool held = call_lock_acquire();
    if (!capture_started) capture_init();
    resolve_real_functions();
    call_lock_release(held);
  }
  int saved_errno = errno;
  bool held = call_lock_acquire();
  begin_intercepted_call();
  errno = saved_errno;
  int rc = execvp_capture(file, argv);
  int err = errno;
  build_log_close();  // only now: the log's descriptor is close-on-exec
  call_lock_release(held);
  errno = err;
  return rc;
}

}  // namespace capture
