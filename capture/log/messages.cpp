// Message functions: standard error, the build log, or both. Appends that the
// caller needs abort when the log is disabled (append or abort); a failing
// standard error only drops the message.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "log/log.h"
#include "log/log_internal.h"
#include "memory/memory.h"

namespace capture {

namespace {

void write_all(int fd, const char* data, std::size_t n) {
  // A broken pipe must drop the message, not kill the program with SIGPIPE:
  // block it for the write and swallow one that this write raised.
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  while (n > 0) {
    ssize_t w = sys::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // closed, broken or non-blocking: the message is dropped
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  if (!was_pending) {
    struct timespec none = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

constinit int checking = 0;  // a failed check inside a failed check just aborts

}  // namespace

void write_stderr(const char* text) {
  int saved = errno;
  write_all(2, text, text_len(text));
  errno = saved;
}

void write_stderr_and_log(const char* text) {
  build_log_open();
  write_stderr(text);
  (void)build_log_write(text);  // the message already reached standard error
}

void fatal_error(const char* message) {
  int err = errno;  // the failure being reported, before our own writes
  write_stderr_and_log(message);
  write_stderr_and_log(": ");
  write_stderr_and_log(error_text(err));
  write_stderr_and_log("\n");
  capture_abort();
}

void log_int(std::int32_t value) {
  // "%d" by hand: snprintf would pull stdio into every process for a number.
  char buf[64];
  char* p = buf + sizeof buf;
  *--p = '\0';
  std::uint32_t u = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (value < 0) *--p = '-';
  CAPTURE_CHECK_MSG(p >= buf, "!\"overran buf\"");
  log_or_abort(p);
}

void write_pid_prefix() {
  log_or_abort("[");
  log_int(static_cast<std::int32_t>(build_log_pid()));
  log_or_abort("] ");
}

void log_or_abort(const char* text) {
  if (!build_log_write(text)) capture_abort();
}

void log_command_line(const char* label, char* const* argv) {
  build_log_begin_record();
  write_pid_prefix();
  log_or_abort(label);
  log_or_abort(": ");
  for (int i = 0; argv && argv[i]; ++i) {
    if (i > 0) log_or_abort(" ");
    if (find_char(argv[i], ' ')) {
      log_or_abort("\"");
      log_or_abort(argv[i]);
      log_or_abort("\"");
    } else {
      log_or_abort(argv[i]);
    }
  }
  log_or_abort("\n");
  if (!build_log_end_record()) capture_abort();
}

void log_intercepted_call(const char* name, const char* path, char* const* argv) {
  build_log_begin_record();
  log_or_abort("[CAPTURE] ");
  log_or_abort(name);
  log_or_abort(": file: ");
  log_or_abort(path ? path : "(null)");
  log_or_abort("\n");
  if (!build_log_end_record()) capture_abort();
  for (int i = 0; argv && argv[i]; ++i) {
    build_log_begin_record();
    log_or_abort("  ARG: ");
    log_or_abort(argv[i]);
    log_or_abort("\n");
    if (!build_log_end_record()) capture_abort();
  }
}

constinit int in_shared_child = 0;

void capture_abort() {
  if (in_shared_child) {
    // The child's handler table is its own: SIGABRT back to the default,
    // unblocked, then raised (raise asks the kernel for the thread id).
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &dfl, nullptr);
    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &abrt, nullptr);
    raise(SIGABRT);
    _exit(127);
  }
  abort();
}

void after_shared_child() {
  in_shared_child = 0;
  checking = 0;
  build_log_reset();
}

void check_failed(const char* expr) {
  if (checking++) capture_abort();
  build_log_drop_records();  // a line being gathered must not hold this one back
  char text[4096];
  snprintf(text, sizeof text, "capture-unix: assertion failed: %s\n", expr);
  write_stderr_and_log(text);
  capture_abort();
}

}  // namespace capture
