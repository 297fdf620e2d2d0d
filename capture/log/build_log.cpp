// The build log shared by every process of a build: one write per complete
// line on an O_APPEND descriptor, so lines of concurrent processes never tear.
// Static storage only; a vfork child shares all of it with its parent.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "log/log_internal.h"
#include "memory/memory.h"

namespace capture {

constinit const char* build_log_path = nullptr;
constinit int build_log_fd = -1;
constinit std::size_t build_log_len = 0;
constinit write_fn build_log_write_hook = nullptr;
constinit int build_log_failure_reported = 0;
constinit int build_log_no_descriptor_warned = 0;
// While > 0, a line feed does not flush: one message (a command line whose
// argument holds a line feed) is still being gathered.
constinit int build_log_record_depth = 0;
constinit pid_t build_log_call_pid = 0;
constinit int capture_over = 0;

namespace {

// Where the current line is gathered. In a call, a short line is gathered in
// a block of the call's scratch mapping, whose page the call writes anyway;
// outside one, in a short static buffer. A line that outgrows either moves
// to the long-line buffer, mapped at its first need: most processes never
// write a line that long.
constexpr std::size_t short_line_bytes = 2048;
CAPTURE_FILE_DATA constinit char short_line[short_line_bytes] = {};
CAPTURE_LARGE_BUFFER(long_line_slot, build_log_line_max);
constinit char* line_buf = short_line;
constinit std::size_t line_cap = short_line_bytes;

void use_static_line() {
  line_buf = short_line;
  line_cap = short_line_bytes;
}

}  // namespace

namespace {

// The descriptor a process keeps between its calls, so that an exec costs
// one write instead of an open, a write and a close. The program owns every
// descriptor number, ours included: it may close it or put another file on
// it (dup2, closefrom, a shell's redirections). So before each use the
// descriptor is checked to still be the file we opened (device and inode);
// one that is not is forgotten, never closed, since it is no longer ours.
// Only the process that opened it records a replacement: a vfork child runs
// in its parent's memory but has a descriptor table of its own, and what it
// opened means nothing in the parent.
struct kept_log {
  int fd;       // -1: none kept
  pid_t owner;  // the process that opened it
  dev_t dev;
  ino_t ino;
  // The path it was opened for, as its length and hash: a copy of the text
  // would put one more page of ours under every process's first line.
  std::size_t path_len;
  std::uint64_t path_hash;
};
constinit kept_log kept = {-1, 0, 0, 0, 0, 0};

std::uint64_t text_hash(const char* s, std::size_t* len) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  std::size_t n = 0;
  for (; s[n]; ++n) h = (h ^ static_cast<unsigned char>(s[n])) * 1099511628211ull;
  *len = n;
  return h;
}
// The descriptor of the current call is its own (not the kept one): closed at
// the end of the call.
constinit bool call_owns_fd = false;

// Our descriptor sits high, above what programs and shells commonly use for
// their own numbers (a shell script's "exec 9>file"), when the limit allows.
constexpr int kept_fd_floor = 256;

}  // namespace

namespace {

long raw_write(int fd, const void* data, std::size_t n) {
  return build_log_write_hook ? build_log_write_hook(fd, data, n) : sys::write(fd, data, n);
}

// Our descriptor must never become the program's standard stream, and is
// best kept out of the numbers programs pick themselves.
int move_high(int fd) {
  int moved = sys::fcntl(fd, F_DUPFD_CLOEXEC, kept_fd_floor);
  if (moved < 0 && fd > 2) return fd;  // a low limit: where open put it will do
  if (moved < 0) moved = sys::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  sys::close(fd);
  errno = saved;
  return moved;
}

// The driver ends its capture by taking every write permission off the build
// log: a process that outlives the capture (a build server) learns it from
// the status of the log it reaches anyway, at no cost of its own.
void note_if_ended(const struct stat& st) {
  if ((st.st_mode & 0222) == 0) [[unlikely]]
    capture_over = 1;
}

// The kept descriptor still refers to the file it was opened on.
bool kept_still_ours() {
  struct stat st;
  if (sys::fstat(kept.fd, &st) != 0 || st.st_dev != kept.dev || st.st_ino != kept.ino) return false;
  note_if_ended(st);
  return true;
}

// A descriptor just opened: kept for later calls when this process opened
// it for itself; a vfork child (or a fork child whose inherited one is
// gone) uses it for this call only.
void keep_or_own(int fd, pid_t self) {
  struct stat st;
  const bool known = sys::fstat(fd, &st) == 0;
  if (known) note_if_ended(st);
  if (kept.fd < 0 && known) {
    kept.fd = fd;
    kept.owner = self;
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
    kept.path_hash = text_hash(build_log_path, &kept.path_len);
    call_owns_fd = false;
    return;
  }
  call_owns_fd = true;
}

// The call's descriptor is done with after a failure or a close: closed, and
// forgotten as the kept one by the process that owns it.
void drop_call_fd() {
  if (build_log_fd < 0) return;
  sys::close(build_log_fd);
  if (build_log_fd == kept.fd && !call_owns_fd) {
    if (kept.owner == build_log_pid()) kept.fd = -1;
  }
  call_owns_fd = false;
}

// -3: the log cannot be opened, and the call goes on without its lines: no
// free descriptor (a process that runs with every descriptor in use runs bare,
// and must run the same way with the library), or the log is out of reach
// (its directory removed by the build, a read-only mount such as a sandbox's,
// a directory the process may not write). A build must never fail because its
// capture's files cannot be reached; a full disk still ends the compile.
constexpr int fd_no_descriptor = -3;

// Set while capture_has_ended opens the log only to look at it.
constinit bool probing_log = false;

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

bool out_of_reach(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

[[gnu::cold, gnu::noinline]] void warn_going_on_without_log(int err) {
  if (build_log_no_descriptor_warned || probing_log) return;
  build_log_no_descriptor_warned = 1;  // once per process: every call would find the same
  char line[4096 + 256];               // one write: the warnings of processes that start together must not mix
  snprintf(line, sizeof line, "[WARNING] capture: %s %s: %s; going on without its lines\n",
           out_of_descriptors(err) ? "no free descriptor to open the build log" : "cannot open the build log",
           build_log_path, error_text(err));
  write_stderr(line);
}

// Best effort: one record of the lost line beside the log, in a file the
// driver may have created and reserved room in ("<log>.lost"), so that its
// summary can name the processes a full disk ended. Never created here: on a
// full disk its first block could not be had either.
[[gnu::cold, gnu::noinline]] void note_lost_log(const char* line) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s.lost", build_log_path) >= static_cast<int>(sizeof path)) return;
  int fd = sys::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)sys::write(fd, line, text_len(line));
  sys::close(fd);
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
  std::size_t len = text_len(line);
  snprintf(line + len - 1, sizeof line - len + 1, " (pid %d, %s)\n", static_cast<int>(sys::getpid()),
           program_invocation_short_name);
  note_lost_log(line);
}

}  // namespace

const char* error_text(int err) {
  const char* t = strerrordesc_np(err);  // static text: no locale, no allocation
  return t ? t : "Unknown error";
}

namespace {

// The state after a failed open: the capture ended (silently), the log out of
// reach or no descriptor free (without lines, one warning), or disabled with
// its report.
[[gnu::cold, gnu::noinline]] void settle_failed_open(int err) {
  if (err == EACCES || err == EPERM) {
    // A log without write permission may be one whose capture has ended.
    struct stat st;
    if (sys::stat(build_log_path, &st) == 0) note_if_ended(st);
    if (capture_over) {
      build_log_fd = fd_no_descriptor;
      return;
    }
  }
  // An empty path (TOLMARIX_OUTPUT absent) is no log out of reach but none at all.
  if (out_of_descriptors(err) || (out_of_reach(err) && build_log_path[0])) {
    warn_going_on_without_log(err);
    build_log_fd = fd_no_descriptor;
    return;
  }
  write_stderr("[ERROR] capture (open bl): cannot write ");
  write_stderr(build_log_path);
  errno = err;
  build_log_disable();
}

}  // namespace

void build_log_open() {
  if (build_log_fd == -2 || build_log_fd == fd_no_descriptor || build_log_fd >= 0) return;
  if (capture_over) {
    build_log_fd = fd_no_descriptor;  // its lines go nowhere, silently
    return;
  }
  if (!build_log_path) {
    write_stderr("[ERROR] capture: not started from tolmarix-build\n");
    if (in_shared_child) _exit(4);  // no atexit handler may run on the caller's memory
    exit(4);
  }
  const pid_t self = build_log_pid();
  const bool owner = kept.fd >= 0 && kept.owner == self;
  if (kept.fd >= 0) {
    int err = errno;
    std::size_t len;
    bool same_path = text_hash(build_log_path, &len) == kept.path_hash && len == kept.path_len;
    bool ours = kept_still_ours();
    errno = err;
    if (ours && same_path && capture_over) {
      build_log_fd = fd_no_descriptor;
      return;
    }
    if (ours && same_path) {
      build_log_fd = kept.fd;
      call_owns_fd = false;
      build_log_len = 0;
      return;
    }
    // Another path (a new TOLMARIX_OUTPUT): ours is closed, then replaced.
    if (ours && owner) sys::close(kept.fd);
    if (owner) kept.fd = -1;
  }
  int fd;
  do {
    fd = sys::open(build_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) fd = move_high(fd);
  build_log_fd = fd < 0 ? -1 : fd;
  if (fd >= 0) keep_or_own(fd, self);
  if (fd >= 0 && capture_over) {
    build_log_fd = fd_no_descriptor;
    return;
  }
  if (fd < 0) {
    settle_failed_open(errno);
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
      drop_call_fd();
      build_log_fd = -2;
      errno = err;
      return 0;
    }
    if (written == 0) {
      // Disable first: the assertion's own append must not land here again.
      drop_call_fd();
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
    if (!write_build_log_directly(line_buf, build_log_len)) return 0;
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
    const char* nl = static_cast<const char*>(find_byte(start, '\n', len - pos));
    std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) + 1 : len - pos;
    if (build_log_len + chunk > line_cap && line_cap < build_log_line_max) {
      if (char* long_line = static_cast<char*>(large_buffer(long_line_slot))) {
        copy_bytes(long_line, line_buf, build_log_len);
        line_buf = long_line;
        line_cap = build_log_line_max;
      }
    }
    if (build_log_len + chunk > line_cap) {
      // Past the bound a line cannot go out whole: write what is pending,
      // then the rest as it stands.
      if (!build_log_flush()) return 0;
      return write_build_log_directly(start, len - pos);
    }
    copy_bytes(line_buf + build_log_len, start, chunk);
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

int build_log_write(const char* text) { return build_log_write_bytes(text, text_len(text)); }

void build_log_begin_record() { ++build_log_record_depth; }

void build_log_drop_records() { build_log_record_depth = 0; }

int build_log_end_record() {
  if (build_log_record_depth > 0) --build_log_record_depth;
  if (build_log_record_depth == 0 && build_log_fd >= 0 && build_log_len > 0 && line_buf[build_log_len - 1] == '\n')
    return build_log_flush();
  return build_log_fd == -2 ? 0 : 1;
}

void build_log_close() {
  build_log_record_depth = 0;
  if (build_log_fd < 0) {
    build_log_fd = -1;
    build_log_len = 0;
    use_static_line();
    return;
  }
  if (build_log_len > 0) (void)build_log_write("(no NL!)\n");  // completes the pending line
  drop_call_fd();
  build_log_fd = -1;
  build_log_len = 0;
  use_static_line();
}

void build_log_reset() {
  // The call's descriptor is forgotten, not closed; a kept one that no call
  // has taken stays for the next.
  if (build_log_fd >= 0 && build_log_fd == kept.fd && !call_owns_fd) kept.fd = -1;
  build_log_fd = -1;
  build_log_len = 0;
  build_log_record_depth = 0;
  build_log_call_pid = 0;
  call_owns_fd = false;
  use_static_line();
}

void build_log_begin_call(pid_t known_pid) {
  build_log_fd = -1;
  build_log_len = 0;
  build_log_record_depth = 0;
  call_owns_fd = false;
  build_log_call_pid = known_pid ? known_pid : sys::getpid();
  // Given back with the call's other blocks, after build_log_end_call.
  if (void* block = scratch_in_call() ? scratch_take(short_line_bytes) : nullptr) {
    line_buf = static_cast<char*>(block);
    line_cap = short_line_bytes;
  } else {
    use_static_line();
  }
}

void build_log_end_call() {
  build_log_record_depth = 0;
  if (build_log_fd >= 0) {
    if (build_log_len > 0) (void)build_log_write("(no NL!)\n");  // completes the pending line
    if (build_log_fd >= 0 && call_owns_fd) sys::close(build_log_fd);
  }
  call_owns_fd = false;
  build_log_fd = -1;
  build_log_len = 0;
  use_static_line();
}

void build_log_after_fork() {
  if (build_log_call_pid != 0) build_log_call_pid = 0;  // an untouched page stays shared
}

pid_t build_log_pid() { return build_log_call_pid ? build_log_call_pid : sys::getpid(); }

void build_log_disable() {
  int err = errno;
  write_stderr(": ");
  write_stderr(error_text(err));
  write_stderr("\n");
  drop_call_fd();
  build_log_fd = -2;
  errno = err;
}

bool capture_has_ended(bool will_log) {
  if (capture_over) return true;
  if (!build_log_path || !build_log_path[0]) return false;
  int err = errno;
  if (!will_log && kept.fd < 0) {
    // A call that writes no line opens nothing: one stat tells.
    struct stat st;
    if (sys::stat(build_log_path, &st) == 0) note_if_ended(st);
    errno = err;
    return capture_over != 0;
  }
  // Quietly: a log out of reach is reported by the first line that needs it.
  probing_log = true;
  build_log_open();
  probing_log = false;
  if (build_log_fd == fd_no_descriptor && !capture_over) build_log_fd = -1;
  errno = err;
  return capture_over != 0;
}

}  // namespace capture
