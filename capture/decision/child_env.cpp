// TEMPORARY STUB: replaced by the child environment implementation.
#include "decision/decision.h"
namespace capture {
constinit char* child_envp[child_env_slots] = {};
void set_env_flag(char**, const char*, char, pseudoheap*) {}
}  // namespace capture
