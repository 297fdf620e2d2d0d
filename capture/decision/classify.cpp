// Classification of each command by argv[0]: compiler descendants and suite
// frontends are left alone, a site compiler is run through the translator or
// marked for the Java rewrite. Runs on every exec of a build, in vfork
// children too: no heap and no pseudoheap memory here.
#include <string.h>
#include <unistd.h>

#include "config/config.h"
#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "translator/translator.h"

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

bool is_executable(const char* path) { return path && access(path, X_OK) == 0; }

void log_frontend() {
  if (capture_debug) log_or_abort("Command is a Tolmarix frontend; ignoring processes descended from it.\n");
}

}  // namespace

int is_suite_frontend(const char* program) {
  const char* name = file_name_of(program);
  for (const char* f : frontend_names)
    if (strncmp(f, name, strlen(f)) == 0) return 1;
  return 0;
}

int match_site_compiler(const char* program, const char* const* patterns, int* is_java) {
  *is_java = 0;
  const char* name = file_name_of(program);
  const char* const* p = patterns;
  while (p && *p && wildcard_match(*p, name) != 0) ++p;
  if (!p || !*p) return 0;
  for (const prefix& j : java_prefixes)
    if (strncmp(name, j.text, j.len) == 0) *is_java = 1;
  return 1;
}

void prepare_exec(const char* path, char* const* argv, char* const* translator_envp,
                  const char* resolved_path, char*** child_env_out, char* const* envp,
                  exec_plan* plan, pseudoheap* heap) {
  (void)path;  // the trace tests the resolved path: a bare name would be looked up in the cwd
  ++exec_nesting_depth;
  if (capture_debug || (!zero_verbosity && is_executable(resolved_path)))
    log_command_line("EXECUTING", argv);

  plan->java_translation = 0;
  plan->compiler_command = 0;
  int translated = 0;
  // Without argv[0] there is nothing to classify: neither frontend nor compiler.
  const char* program = argv ? argv[0] : nullptr;

  if (in_compiler || in_compiler_descendant) {
    if (capture_debug) log_or_abort("[CAPTURE] Ignoring descendant process of native compiler\n");
    if (program && is_suite_frontend(program)) {
      log_frontend();
      plan->compiler_command = 1;
    }
  } else {
    const int pid = static_cast<int>(getpid());
    const bool second_exec = static_cast<unsigned>(exec_nesting_depth) > 1 && pid == last_exec_pid;
    if (second_exec && capture_debug) log_or_abort("ignoring second or later exec() in same process\n");
    last_exec_pid = pid;
    if (program && is_suite_frontend(program)) {
      log_frontend();
      plan->compiler_command = 1;
    } else if (!second_exec) {
      CAPTURE_CHECK(site_compilers);
      int is_java = 0;
      if (program && match_site_compiler(program, site_compilers, &is_java)) {
        if (is_java && java_config) {
          if (capture_debug) log_or_abort("[CAPTURE] Translation type is Java\n");
          plan->java_translation = 1;
        } else if (!cached_getenv("TOLMARIX_NO_TRANSLATE")) {
          // A directory named like a compiler is no compile (the exec fails).
          if (is_executable_file(resolved_path)) {
            // A spawned compiler can run its translator itself, before its
            // own code, so the spawning process is not held up meanwhile.
            if (translator_can_run_in_child(resolved_path))
              translation_moved = true;
            else
              run_translator(argv, translator_envp);
          }
          translated = 1;
          plan->compiler_command = 1;
        }
      }
    }
  }

  --exec_nesting_depth;
  build_child_env(envp, translated, *plan, child_env_out, heap);
}

}  // namespace capture
