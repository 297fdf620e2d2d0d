// Classification of each command by argv[0]: compiler descendants and suite
// frontends are left alone, a site compiler is sent to the translator (here,
// or in the process the call starts) or marked for the Java rewrite. Runs on
// every exec of a build, in vfork children too: no heap and no pseudoheap
// memory here, and nothing is started.
#include <unistd.h>

#include "config/config.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "path/path.h"
#include "process/process.h"

namespace capture {

constinit thread_local int exec_nesting_depth = 0;
constinit thread_local int last_exec_pid = -1;

namespace {

constexpr const char* frontend_names[] = {"tolmarix-emit", "tolmarix-emit-java", "tolmarix-emit-fortran",
                                          "tolmarix-internal-emit-clang", "tolmarix-internal-emit-misc"};

struct prefix {
  const char* text;
  std::size_t len;
};
constexpr prefix java_prefixes[] = {{"java", 4}, {"apt", 3}, {"scala", 5}};

bool is_executable(const char* path) { return path && sys::access(path, X_OK) == 0; }

void log_frontend() {
  if (capture_debug) log_or_abort("Command is a Tolmarix frontend; ignoring processes descended from it.\n");
}

// A compile that is translated: where its translator runs. A spawned compiler
// (or one exec'd by a vfork child, whose parent stays suspended until the
// exec) runs its translator itself, before its own code, so the spawning
// process is not held up meanwhile; only a file that will load this library
// can, or a script whose interpreter will.
void choose_translation_site(const char* resolved_path, bool may_move, const char* program, exec_plan* plan) {
  // A directory named like a compiler is no compile (the exec fails).
  if (!is_executable_file(resolved_path)) return;
  plan->translation = translation_site::here;
  if (!may_move || !tolmarix_preload_value || !*tolmarix_preload_value) return;
  if (loads_preloaded_library(resolved_path)) {
    plan->translation = translation_site::in_started_process;
    return;
  }
  // A script (a wrapper named like a compiler): its interpreter's process
  // translates, with the caller's argv[0] carried to it.
  const int words = script_interpreter_words(resolved_path);
  if (words > 0 && program && text_len(program) <= carried_argv0_max) {
    plan->translation = translation_site::in_started_process;
    plan->interpreter_words = static_cast<std::uint8_t>(words);
    plan->argv0 = program;
  }
}

// A site compiler that is no second exec of this process.
void classify_site_compiler(const char* program, const char* resolved_path, bool may_move, exec_plan* plan) {
  CAPTURE_CHECK(site_compilers);
  bool is_java = false;
  if (!program || !match_site_compiler(program, site_compilers, &is_java)) return;
  if (is_java && java_config) {
    if (capture_debug) log_or_abort("[CAPTURE] Translation type is Java\n");
    plan->java_rewrite = true;
  } else if (!cached_getenv("TOLMARIX_NO_TRANSLATE")) {
    // A stale wrapper whose interpreter is gone never runs: no compile at all,
    // so that the program a PATH search runs instead (the next one along PATH,
    // in a shell, in posix_spawnp) is judged as itself. A translation counts
    // only for a program that really runs.
    if (resolved_path && interpreter_is_missing(resolved_path)) return;
    choose_translation_site(resolved_path, may_move, program, plan);
    plan->compile = true;
    plan->compiler_command = true;
  }
}

}  // namespace

bool is_suite_frontend(const char* program) {
  const char* name = file_name_of(program);
  for (const char* f : frontend_names)
    if (same_prefix(f, name, text_len(f))) return true;
  return false;
}

bool match_site_compiler(const char* program, const char* const* patterns, bool* is_java) {
  *is_java = false;
  const char* name = file_name_of(program);
  const char* const* p = patterns;
  while (p && *p && wildcard_match(*p, name) != 0) ++p;
  if (!p || !*p) return false;
  for (const prefix& j : java_prefixes)
    if (same_prefix(name, j.text, j.len)) *is_java = true;
  return true;
}

exec_plan classify_exec(char* const* argv, const char* resolved_path, bool may_move) {
  // The trace tests the resolved path: a bare name would be looked up in the cwd.
  ++exec_nesting_depth;
  if (capture_debug || (!zero_verbosity && is_executable(resolved_path))) log_command_line("EXECUTING", argv);

  exec_plan plan;
  // Without argv[0] there is nothing to classify: neither frontend nor compiler.
  const char* program = argv ? argv[0] : nullptr;
  if (in_compiler || in_compiler_descendant) {
    if (capture_debug) log_or_abort("[CAPTURE] Ignoring descendant process of native compiler\n");
    if (program && is_suite_frontend(program)) {
      log_frontend();
      plan.compiler_command = true;
    }
  } else {
    const int pid = static_cast<int>(build_log_pid());  // the call's, read at its start
    // Depth above 1: a signal handler (or a fake real function in a test)
    // exec'd while this thread was inside an exec of the same process.
    const bool second_exec = static_cast<unsigned>(exec_nesting_depth) > 1 && pid == last_exec_pid;
    if (second_exec && capture_debug) log_or_abort("ignoring second or later exec() in same process\n");
    last_exec_pid = pid;
    if (program && is_suite_frontend(program)) {
      log_frontend();
      plan.compiler_command = true;
    } else if (!second_exec) {
      classify_site_compiler(program, resolved_path, may_move, &plan);
    }
  }
  --exec_nesting_depth;
  return plan;
}

}  // namespace capture
