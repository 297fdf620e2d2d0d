// What one intercepted call remembers; per thread, reset at each call's start.
#include "log/log.h"
#include "process/process.h"

namespace capture {

constinit thread_local call_state this_call = {};

void begin_intercepted_call() {
  build_log_begin_call(call_lock_pid());
  this_call = {};
}

}  // namespace capture
