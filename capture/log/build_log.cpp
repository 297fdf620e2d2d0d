// The build log shared by every process of a build: one write per complete
// line on an O_APPEND descriptor, so lines of concurrent processes never tear.
// Static storage only; a vfork child shares all of it with its parent.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"
#include "log/log_internal.h"
#include "memory/memory.h"

namespace capture {

constinit const char* build_log_path = nullptr;
constinit int build_log_fd = -1;
CAPTURE_LARGE_BSS constinit char build_log_buf[build_log_line_max] = {};
constinit std::size_t build_log_len = 0;
constinit write_fn build_log_write_hook = nullptr;
constinit int build_log_failure_reported = 0;
constinit int build_log_no_descriptor_warned = 0;
// While > 0, a line feed does not flush: one message (a command line whose
// argument holds a line feed) is still being gathered.
constinit int build_log_record_depth = 0;

namespace {

long raw_write(int fd, const void* data, std::size_t n) {
  return build_log_write_hook ? build_log_write_hook(fd, data, n) : ::write(fd, data, n);
}

// Our descriptor must never become the program's standard stream.
int move_above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// -3: the log could not be opened for want of a free descriptor; the call goes
// on without its lines (a process that runs with every descriptor in use runs
// bare, and must run the same way with the library).
constexpr int fd_no_descriptor = -3;

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

[[gnu::cold, gnu::noinline]] void warn_no_descriptor(int err) {
  if (build_log_no_descriptor_warned) return;
  build_log_no_descriptor_warned = 1;  // once per process: every call would find the same
  write_stderr("[WARNING] capture: no free descriptor to open the build log ");
  write_stderr(build_log_path);
  write_stderr(": ");
  write_stderr(error_text(err));
  write_stderr("; going on without its lines\n");
}

// Best effort: one record of the lost line beside the log, in a file the
// driver may have created and reserved room in ("<log>.lost"), so that its
// summary can name the processes a full disk ended. Never created here: on a
// full disk its first block could not be had either.
[[gnu::cold, gnu::noinline]] void note_lost_log(const char* line) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s.lost", build_log_path) >= static_cast<int>(sizeof path)) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::write(fd, line, strlen(line));
  ::close(fd);
}

// The first failed write of this process names the cause and the log's path,
// on standard error and, best effort, beside the log; later failures of the
// same process say nothing more (each call would find the same disk).
[[gnu::cold, gnu::noinline]] void report_write_failure(int err) {
  if (build_log_failure_reported) return;
  build_log_failure_reported = 1;
  char line[4096 + 256];
  snprintf(line, sizeof line, "[ERROR] capture: cannot write build log %s: %s\n", build_log_path ? build_log_path : "",
           error_text(err));
  write_stderr(line);
  if (!build_log_path) return;
  std::size_t len = strlen(line);
  snprintf(line + len - 1, sizeof line - len + 1, " (pid %d, %s)\n", static_cast<int>(getpid()),
           program_invocation_short_name);
  note_lost_log(line);
}

}  // namespace

const char* error_text(int err) {
  const char* t = strerrordesc_np(err);  // static text: no locale, no allocation
  return t ? t : "Unknown error";
}

void build_log_open() {
  if (build_log_fd == -2 || build_log_fd == fd_no_descriptor || build_log_fd >= 0) return;
  if (!build_log_path) {
    write_stderr("[ERROR] capture: not started from tolmarix-build\n");
    if (in_shared_child) _exit(4);  // no atexit handler may run on the caller's memory
    exit(4);
  }
  int fd;
  do {
    fd = open(build_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) fd = move_above_stdio(fd);
  build_log_fd = fd < 0 ? -1 : fd;
  if (fd < 0 && out_of_descriptors(errno)) {
    warn_no_descriptor(errno);
    build_log_fd = fd_no_descriptor;
    return;
  }
  if (fd < 0) {
    int err = errno;
    write_stderr("[ERROR] capture (open bl): cannot write ");
    write_stderr(build_log_path);
    errno = err;
    build_log_disable();
    return;
  }
  // The descriptor is close-on-exec from open (O_CLOEXEC) and from the move
  // above the standard descriptors (F_DUPFD_CLOEXEC), so no separate
  // F_SETFD call (and its failure report) is needed.
  build_log_len = 0;
}

int write_build_log_directly(const char* data, std::size_t length) {
  while (length > 0) {
    long written = raw_write(build_log_fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      int err = errno;
      report_write_failure(err);
      if (build_log_fd >= 0) ::close(build_log_fd);
      build_log_fd = -2;
      errno = err;
      return 0;
    }
    if (written == 0) {
      // Disable first: the assertion's own append must not land here again.
      ::close(build_log_fd);
      build_log_fd = -2;
      check_failed("written != 0");
    }
    if (static_cast<std::size_t>(written) >= length) return 1;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return 1;
}

int build_log_flush() {
  if (build_log_len > 0) {
    if (!write_build_log_directly(build_log_buf, build_log_len)) return 0;
  }
  build_log_len = 0;
  return 1;
}

int build_log_write_bytes(const char* text, std::size_t len) {
  build_log_open();
  if (build_log_fd == fd_no_descriptor) return 1;  // accepted and dropped: see build_log_open
  if (build_log_fd == -2) return 0;
  if (len == 0) return 1;
  std::size_t pos = 0;
  while (pos < len) {
    const char* start = text + pos;
    const char* nl = static_cast<const char*>(memchr(start, '\n', len - pos));
    std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) + 1 : len - pos;
    if (build_log_len + chunk > build_log_line_max) {
      // Past the bound a line cannot go out whole: write what is pending,
      // then the rest as it stands.
      if (!build_log_flush()) return 0;
      return write_build_log_directly(start, len - pos);
    }
    memcpy(build_log_buf + build_log_len, start, chunk);
    build_log_len += chunk;
    if (nl && build_log_record_depth == 0) {
      if (!build_log_flush()) return 0;
    }
    pos += chunk;
    if (pos < len) {
      build_log_open();
      if (build_log_fd == fd_no_descriptor) return 1;
      if (build_log_fd == -2) return 0;
    }
  }
  return 1;
}

int build_log_write(const char* text) { return build_log_write_bytes(text, strlen(text)); }

void build_log_begin_record() { ++build_log_record_depth; }

void build_log_drop_records() { build_log_record_depth = 0; }

int build_log_end_record() {
  if (build_log_record_depth > 0) --build_log_record_depth;
  if (build_log_record_depth == 0 && build_log_fd >= 0 && build_log_len > 0 && build_log_buf[build_log_len - 1] == '\n')
    return build_log_flush();
  return build_log_fd == -2 ? 0 : 1;
}

void build_log_close() {
  build_log_record_depth = 0;
  if (build_log_fd < 0) {
    build_log_fd = -1;
    build_log_len = 0;
    return;
  }
  if (build_log_len > 0) (void)build_log_write("(no NL!)\n");  // completes the pending line
  if (build_log_fd >= 0) ::close(build_log_fd);
  build_log_fd = -1;
  build_log_len = 0;
}

void build_log_reset() {
  build_log_fd = -1;
  build_log_len = 0;
  build_log_record_depth = 0;
}

void build_log_disable() {
  int err = errno;
  write_stderr(": ");
  write_stderr(error_text(err));
  write_stderr("\n");
  if (build_log_fd >= 0) ::close(build_log_fd);
  build_log_fd = -2;
  errno = err;
}

}  // namespace capture
