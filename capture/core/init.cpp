// Start-up: the snapshot of the suite's variables, the process flags and the
// real functions. Runs as the load-time constructor before the program's own
// code, so it must leave errno and the descriptor table as it found them.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "log/log.h"

extern char** environ;

namespace capture {

constinit char env_snapshot[snapshot_row_count][snapshot_entry_bytes] = {};
constinit bool snapshot_cut[snapshot_row_count] = {};

constinit int capture_debug = 0;
constinit int zero_verbosity = 0;
constinit int in_compiler = 0;
constinit int in_compiler_descendant = 0;
constinit int top_process_marked = 0;
constinit int top_process_cleared = 0;
constinit std::int32_t top_process_pid = 0;
constinit const char* build_log_path = nullptr;
constinit const char* tolmarix_preload_value = nullptr;

namespace {

constexpr std::size_t name_len(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

struct row_name {
  const char* text;
  std::size_t len;
};
constexpr row_name make_row(std::size_t i) { return {snapshot_names[i], name_len(snapshot_names[i])}; }
constinit const row_name rows[snapshot_row_count] = {
    make_row(0),  make_row(1),  make_row(2),  make_row(3),  make_row(4),  make_row(5),
    make_row(6),  make_row(7),  make_row(8),  make_row(9),  make_row(10), make_row(11),
    make_row(12), make_row(13), make_row(14), make_row(15), make_row(16), make_row(17),
    make_row(18), make_row(19), make_row(20), make_row(21), make_row(22), make_row(23),
    make_row(24), make_row(25), make_row(26), make_row(27), make_row(28)};

bool entry_names(const char* entry, const row_name& r) {
  return strncmp(entry, r.text, r.len) == 0 && entry[r.len] == '=';
}

// Copies the whole NAME=value string into the row, cut at 8191 characters.
// Only the text and its terminator are written: the rest of the row is never
// read, so zero-filling 8 KiB per row on every process start would be waste.
void copy_row(std::size_t i, const char* entry) {
  std::size_t n = strnlen(entry, snapshot_entry_bytes);
  if (n >= snapshot_entry_bytes) {
    memcpy(env_snapshot[i], entry, snapshot_entry_bytes - 1);
    env_snapshot[i][snapshot_entry_bytes - 1] = '\0';
    snapshot_cut[i] = true;
  } else {
    memcpy(env_snapshot[i], entry, n + 1);
    snapshot_cut[i] = false;
  }
}

// The whole live value of a variable whose row was cut, or the cut value.
const char* whole_value(std::size_t i) {
  if (!snapshot_cut[i]) return snapshot_value(i);
  const char* live = getenv(rows[i].text);
  return live ? live : snapshot_value(i);
}

void report_cut_row(std::size_t i, bool live) {
  if (this_call.cut_row_reported || !build_log_path) return;
  this_call.cut_row_reported = true;
  (void)build_log_write("[WARNING] capture: ");
  (void)build_log_write(rows[i].text);
  (void)build_log_write(live ? " was longer than 8191 characters at start-up; using its live value\n"
                             : " was longer than 8191 characters at start-up; its saved value is cut\n");
}

void derive_flags(std::size_t i) {
  const char* name = rows[i].text;
  const char* value = snapshot_value(i);
  bool present = env_snapshot[i][0] != '\0';
  if (strcmp(name, "TOLMARIX_LD_PRELOAD") == 0) {
    tolmarix_preload_value = whole_value(i);
    return;
  }
  if (strcmp(name, "TOLMARIX_IS_COMPILER") == 0) {
    if (value[0] == '1') in_compiler = 1;
  } else if (strcmp(name, "TOLMARIX_IS_COMPILER_DESCENDANT") == 0) {
    if (value[0] == '1') in_compiler_descendant = 1;
  } else if (strcmp(name, "TOLMARIX_USING_VFORK") == 0) {
    if (value[0] == '1') using_vfork = 1;
  } else if (strcmp(name, "TOLMARIX_TOP_PROCESS") == 0) {
    if (value[0] == '\0') {
      top_process_cleared = 1;
    } else if (value[0] == '1') {
      top_process_marked = 1;
      top_process_pid = static_cast<std::int32_t>(getpid());
    }
  } else if (strcmp(name, "TOLMARIX_DEBUG") == 0) {
    if (present) capture_debug = 1;
  } else if (strcmp(name, "TOLMARIX_OUTPUT") == 0) {
    build_log_path = whole_value(i);
  } else if (strcmp(name, "TOLMARIX_DEBUG_DEPS") == 0) {
    if (present) capture_debug = 1;
  } else if (strcmp(name, "TOLMARIX_ZERO_VERBOSITY") == 0) {
    if (present) zero_verbosity = 1;
  }
}

}  // namespace

const char* snapshot_value(std::size_t row) {
  const char* e = env_snapshot[row];
  const char* eq = strchr(e, '=');
  return eq ? eq + 1 : e + strlen(e);
}

void capture_init() {
  int saved_errno = errno;
  // tolmarix_preload_value is set with the flags below; it is never left null
  // in between, since another thread may be reading it.

  // One pass over the environment instead of one per row: only entries that
  // begin with "TOLMARIX" can name a row, and the first match per row wins.
  bool seen[snapshot_row_count] = {};
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, "TOLMARIX", 8) != 0) continue;
    for (std::size_t i = 0; i < snapshot_row_count; ++i)
      if (!seen[i] && entry_names(*e, rows[i])) {
        seen[i] = true;
        copy_row(i, *e);
      }
  }
  for (std::size_t i = 0; i < snapshot_row_count; ++i) derive_flags(i);

  resolve_real_function("execv", reinterpret_cast<void**>(&orig_execv));
  resolve_real_function("execvp", reinterpret_cast<void**>(&orig_execvp));
  resolve_real_function("execve", reinterpret_cast<void**>(&orig_execve));
  resolve_real_function("posix_spawn", reinterpret_cast<void**>(&orig_posix_spawn));
  resolve_real_function("posix_spawnp", reinterpret_cast<void**>(&orig_posix_spawnp));
  resolve_real_function("vfork", reinterpret_cast<void**>(&orig_vfork));
  call_lock_register_atfork();

  if (capture_debug && !top_process_cleared) (void)build_log_write("[CAPTURE] Tracking new build process\n");
  // Whatever start-up opened is closed again: the program must start with its
  // descriptors as they were (a closed standard output must not become our log).
  build_log_close();
  errno = saved_errno;
}

char* const* find_env_entry(const char* name, char* const* envp) {
  if (!envp) return nullptr;
  std::size_t n = strlen(name);
  for (char* const* e = envp; *e; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return e;
  return nullptr;
}

const char* snapshot_getenv(const char* name, bool* matched) {
  std::size_t n = strlen(name);
  for (std::size_t i = 0; i < snapshot_row_count; ++i) {
    const char* e = env_snapshot[i];
    if (strncmp(e, name, n) != 0 || e[n] != '=') continue;
    *matched = true;
    if (!snapshot_cut[i]) return e + n + 1;
    const char* live = getenv(name);
    report_cut_row(i, live != nullptr);
    return live ? live : e + n + 1;
  }
  *matched = false;
  return nullptr;
}

const char* cached_getenv(const char* name) {
  bool matched;
  const char* v = snapshot_getenv(name, &matched);
  return matched ? v : getenv(name);
}

bool cached_value_is_cut(const char* name) {
  std::size_t n = strlen(name);
  for (std::size_t i = 0; i < snapshot_row_count; ++i) {
    const char* e = env_snapshot[i];
    if (strncmp(e, name, n) == 0 && e[n] == '=') return snapshot_cut[i] && !getenv(name);
  }
  return false;
}

}  // namespace capture
