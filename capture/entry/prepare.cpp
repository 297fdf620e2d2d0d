// Acting on the call's decision: the translator run where the plan puts it,
// the child environment, and the small pieces both exec paths share.
#include <stdio.h>
#include <string.h>

#include "config/config.h"
#include "decision/decision.h"
#include "entry/entry.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"
#include "translator/translator.h"

namespace capture {

char** prepare_exec(char* const* argv, const char* resolved_path, char* const* translator_envp, char* const* envp,
                    bool may_move, pseudoheap* heap, exec_plan* plan) {
  *plan = classify_exec(argv, resolved_path, may_move);
  // The translator runs before the child environment is built, so its lines
  // come first in the log.
  const bool ran_here = plan->translation == translation_site::here;
  if (ran_here) run_translator(argv, translator_envp);
  char** child_env = build_child_env(envp, plan, heap, resolved_path);
  // The marker did not fit: the translation stays here after all.
  if (!ran_here && plan->translation == translation_site::here) run_translator(argv, translator_envp);
  return child_env;
}

void note_spawn_directory(const posix_spawn_file_actions_t* actions, const exec_plan& plan, char* const* argv) {
  // The actions may change the directory, which only the started process
  // would see; what they do is the C library's own business.
  if (!actions || actions->__used <= 0 || plan.translation != translation_site::here || !build_log_path) return;
  log_or_abort(
      "[WARNING] capture: the compile was spawned with file actions, which may change its directory; "
      "tolmarix-translate ran in the caller's: ");
  log_or_abort(argv && argv[0] ? argv[0] : "(no argv[0])");
  log_or_abort("\n");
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

int exec_with_env(const char* path, char* const* argv, char* const* envp) {
  return envp ? real_execve()(path, argv, envp) : real_execv()(path, argv);
}

void report_disengage_failure(const char* call, const char* path) {
  char msg[4096 + 64];
  snprintf(msg, sizeof msg, "[WARNING] disengage failed on %s(%s).\n", call, path ? path : "(null)");
  write_stderr_and_log(msg);
}

void init_if_needed(void* const* fn) {
  if (__atomic_load_n(fn, __ATOMIC_ACQUIRE) || __atomic_load_n(&capture_started, __ATOMIC_ACQUIRE)) return;
  bool held = call_lock_acquire();
  if (!capture_started) capture_init();
  call_lock_release(held);
}

}  // namespace capture
