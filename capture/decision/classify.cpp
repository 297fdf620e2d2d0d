// TEMPORARY STUB: replaced by the classification implementation.
#include "decision/decision.h"
namespace capture {
thread_local int exec_nesting_depth = 0;
thread_local int last_exec_pid = -1;
void prepare_exec(const char*, char* const*, char* const*, const char*, char*** child_env_out,
                  char* const* envp, exec_plan* plan, pseudoheap*) {
  plan->java_translation = 0;
  plan->compiler_command = 0;
  *child_env_out = const_cast<char**>(envp);
}
int is_suite_frontend(const char*) { return 0; }
int match_site_compiler(const char*, const char* const*, int* is_java) { *is_java = 0; return 0; }
}  // namespace capture
