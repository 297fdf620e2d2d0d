// The process layer: the start-up snapshot of the suite's variables, the
// process flags derived from it, the real functions behind the interposed
// names, the call lock and what one intercepted call remembers. Everything
// here runs in every process of a build, vfork children included: no heap, no
// C++ runtime.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "memory/memory.h"

// The real-function seam. C linkage because exports/vfork.S reads two of them;
// a unit test points them at fakes.
extern "C" {
using execv_fn = int (*)(const char*, char* const*);
using execve_fn = int (*)(const char*, char* const*, char* const*);
using posix_spawn_fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                               char* const*, char* const*);
using vfork_fn = pid_t (*)();

extern execv_fn orig_execv;
extern execv_fn orig_execvp;
extern execve_fn orig_execve;
extern posix_spawn_fn orig_posix_spawn;
extern posix_spawn_fn orig_posix_spawnp;
extern vfork_fn orig_vfork;
extern int using_vfork;
}

namespace capture {

// ---- init.cpp: the start-up snapshot -------------------------------------

constexpr std::size_t snapshot_row_count = 29;
constexpr std::size_t snapshot_entry_bytes = 8192;

// Row names in table order; lookups take the first match, so order matters.
// TOLMARIX_SITE_CC has two rows (the 17th and 19th), both filled with the same
// entry: the table keeps the suite's 29-row layout, and what walks every row
// meets the variable twice (a child whose environment lacks it gets it back
// at both places). Lookups find the first.
inline constexpr const char* snapshot_names[snapshot_row_count] = {
    "TOLMARIX_BIN",
    "TOLMARIX_COMPILER_PATH_MISMATCH_FILE",
    "TOLMARIX_DEBUG",
    "TOLMARIX_ZERO_VERBOSITY",
    "TOLMARIX_DEBUG_DEPS",
    "TOLMARIX_DISABLED_SYSCALLS",
    "TOLMARIX_EMIT",
    "TOLMARIX_EMIT_DB_JAVA",
    "TOLMARIX_JAVA_CONFIG",
    "TOLMARIX_OUTPUT",
    "TOLMARIX_OUTPUT_ENCODING",
    "TOLMARIX_BUILD_INVOCATION_ID",
    "TOLMARIX_TEMP",
    "TOLMARIX_COMMON_TEMP",
    "TOLMARIX_NO_TRANSLATE",
    "TOLMARIX_NO_EMIT",
    "TOLMARIX_SITE_CC",
    "TOLMARIX_PATHLESS_CONFIGS_FILE",
    "TOLMARIX_SITE_CC",
    "TOLMARIX_START_CWD",
    "TOLMARIX_TOP_CONFIG",
    "TOLMARIX_DISENGAGE_EXES",
    "TOLMARIX_TOP_PROCESS",
    "TOLMARIX_IS_COMPILER",
    "TOLMARIX_IS_COMPILER_DESCENDANT",
    "TOLMARIX_USING_VFORK",
    "TOLMARIX_LD_PRELOAD",
    "TOLMARIXLKTMPDIR",
    "TOLMARIX_DISABLE_LOCK_REDIRECTION",
};

// Row entries: "NAME=value" as the environment held it at load, at most 8191
// characters and terminated; the empty text when the variable was absent.
// The texts stand one after another in one arena, so that a process start
// writes one or two pages for all its rows instead of one page per row (each
// first touch of a page is a page fault in every new process). A row's text
// is snapshot_row_text(row); snapshot_off is 0 for a row never written, and
// the arena's first byte stays the empty text for all of those.
// Start-up fills a small arena in the load image; rows that do not fit move
// all rows to one of snapshot_arena_bytes, mapped then (see large_buffer).
constexpr std::size_t snapshot_arena_bytes = 2 * snapshot_row_count * snapshot_entry_bytes;
constexpr std::size_t snapshot_start_arena_bytes = 4096;
extern char* snapshot_arena;
extern std::uint32_t snapshot_off[snapshot_row_count];
inline char* snapshot_row_text(std::size_t row) { return snapshot_arena + snapshot_off[row]; }
// Set when the row's string was longer than 8191 characters and was cut.
extern bool snapshot_cut[snapshot_row_count];
// Presence index: 0 when the row is empty, so that a reader skips it without
// reading the arena; otherwise the length set_snapshot_row stored. Readers
// still check the row's text when it is not 0: a test may clear a row by
// writing its text directly.
extern std::uint16_t snapshot_len[snapshot_row_count];

// Empties every row and gives the arena back (start-up state).
void clear_snapshot();
// Empties one row; its place stays for a later set_snapshot_row.
void clear_snapshot_row(std::size_t row);

// Writes entry (NAME=value) into the row as start-up does: cut at 8191
// characters (snapshot_cut set), snapshot_len kept. The only way rows are filled.
// A row rewritten with a text that fits its old place keeps that place.
void set_snapshot_row(std::size_t row, const char* entry);

// The first row named `name`, or snapshot_row_count; usable in constant
// expressions, so that a known variable's row costs nothing to find.
constexpr std::size_t snapshot_row_of(const char* name) {
  for (std::size_t i = 0; i < snapshot_row_count; ++i) {
    const char* a = snapshot_names[i];
    const char* b = name;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return i;
  }
  return snapshot_row_count;
}

// The rows whose names are n characters long, in table order: start with
// first_row_with_len(n), go on with next_row_with_len(row), stop at
// snapshot_row_count. An entry's name is compared only with those rows.
// Inline: every suite entry of every call walks them.
constexpr std::size_t longest_row_name = 63;
struct rows_by_len {
  std::uint8_t first[longest_row_name + 1];        // by name length
  std::uint8_t next_same_len[snapshot_row_count];  // by row
};
constexpr rows_by_len make_rows_by_len() {
  auto len = [](const char* t) {
    std::size_t n = 0;
    while (t[n]) ++n;
    return n;
  };
  rows_by_len t{};
  for (std::size_t n = 0; n <= longest_row_name; ++n) t.first[n] = static_cast<std::uint8_t>(snapshot_row_count);
  for (std::size_t i = snapshot_row_count; i-- > 0;) {
    const std::size_t n = len(snapshot_names[i]);
    t.next_same_len[i] = n <= longest_row_name ? t.first[n] : static_cast<std::uint8_t>(snapshot_row_count);
    if (n <= longest_row_name) t.first[n] = static_cast<std::uint8_t>(i);
  }
  return t;
}
inline constexpr rows_by_len row_links = make_rows_by_len();
inline std::size_t first_row_with_len(std::size_t n) {
  return n <= longest_row_name ? row_links.first[n] : snapshot_row_count;
}
inline std::size_t next_row_with_len(std::size_t row) { return row_links.next_same_len[row]; }

// The length of the name of a suite entry ("TOLMARIX..." up to its first
// '='), or 0 when entry is not one. Byte by byte and inline: most entries of
// a large environment fail at the first byte, without a call.
inline constexpr char suite_prefix[] = "TOLMARIX";
constexpr std::size_t suite_prefix_len = sizeof suite_prefix - 1;
inline std::size_t suite_entry_name_len(const char* entry) {
  std::size_t n = 0;
  while (n < suite_prefix_len && entry[n] == suite_prefix[n]) ++n;
  if (n < suite_prefix_len) return 0;
  const char* end = name_end(entry + n);
  return *end ? static_cast<std::size_t>(end - entry) : 0;
}
// True when the n-character name at entry equals name (of length n), the
// common "TOLMARIX" prefix being known already.
inline bool same_suite_name(const char* entry, const char* name, std::size_t n) {
  return same_bytes(entry + suite_prefix_len, name + suite_prefix_len, n - suite_prefix_len);
}

// The "longer than 8191 characters" warning for a cut row, once per call;
// live: the live environment still holds the whole value.
void report_cut_row(std::size_t row, bool live);

// The value of a row: the text after its first '=', or the empty string at the
// entry's terminator when the row is empty. Never null.
const char* snapshot_value(std::size_t row);

// Process flags: 0 at load, only ever set to 1.
extern int capture_debug;
extern int zero_verbosity;
extern int in_compiler;
extern int in_compiler_descendant;
extern int top_process_marked;
extern int top_process_cleared;
extern std::int32_t top_process_pid;

// Value of TOLMARIX_LD_PRELOAD at load; the empty text when absent.
extern const char* tolmarix_preload_value;

// The entry an intercepted call adds to the environment of the program it
// starts (decision/seen_marker.cpp writes it): what the call decided, so that
// the started process knows its exec was seen, and, for a moved translation,
// what the translator needs of the caller. Start-up finds it in its one pass
// (the slot, in the environ array recorded beside it) and takes it out of
// environ again, so that getenv and an exec that nobody sees never find it.
inline constexpr char seen_marker_name[] = "TOLMARIX_EXEC_SEEN";
extern char** seen_marker_slot;
extern char** seen_marker_environ;
// The terminating null of environ as start-up's pass found it: the kernel's
// auxiliary vector follows it when environ is still the one on the stack.
extern char** start_environ;
extern char** start_environ_end;

// The load-time start-up. Also called by an exec entry point whose own real
// function pointer is still null. Leaves errno as it found it.
void capture_init();

// The element of envp (null allowed) that holds variable `name`, or null.
char* const* find_env_entry(const char* name, char* const* envp);

// Snapshot first, then the live environment. A row that was cut at 8191
// characters is not used while the live environment still holds the whole
// variable (see init.cpp).
const char* cached_getenv(const char* name);
// The snapshot half of cached_getenv: *matched tells whether a row answered.
const char* snapshot_getenv(const char* name, bool* matched);
// snapshot_getenv for a name known beforehand: row is snapshot_row_of(name)
// (snapshot_row_count when no row has that name), len its length.
const char* snapshot_getenv_at(std::size_t row, const char* name, std::size_t len, bool* matched);
// True when cached_getenv(name) gives a row that was cut and that the live
// environment no longer holds whole (a list parsed from it would be cut).
bool cached_value_is_cut(const char* name);

// dlsym(RTLD_NEXT, name) into *out; aborts with its message when a required
// function is missing (posix_spawn and posix_spawnp are optional).
void resolve_real_function(const char* name, void** out);
// Resolves every real function still null (one already set, a test's fake,
// stays).
void resolve_real_functions();
// The real function behind one name, looked up at its first use in the
// process (or in the parent it was forked from), not at start-up: most
// processes of a build never exec, and each lookup costs as much as the rest
// of start-up. posix_spawn and posix_spawnp may be null (not in this C library).
execve_fn real_execve();
execv_fn real_execv();
execv_fn real_execvp();
posix_spawn_fn real_posix_spawn();
posix_spawn_fn real_posix_spawnp();
// Set once capture_init has run.
extern int capture_started;
// The debug line for an optional C library function that is missing.
void note_missing_function(const char* name);

// ---- call_state.cpp: what one intercepted call remembers -------------------

// Facts that must be reported at most once per intercepted call, and the
// last LD_PRELOAD value measured: a call sizes its heap, copies and verifies
// the same caller string several times, and the answer cannot change within
// the call (the caller's strings are never written).
struct call_state {
  bool cut_row_reported;          // the "cut snapshot row" line
  bool stripped_reported;         // the "stripped bogus libcapture paths" line
  const char* measured_value;     // null: nothing measured yet
  const char* measured_expected;  // what measured_found was looked for
  char measured_separator;
  int measured_found;
  int measured_stripped;
  std::size_t measured_kept;
  const void* viewed_envp;  // the caller array the sizing viewed for the build to reuse
};
extern constinit thread_local call_state this_call;

// Start of every intercepted call: the log's call state afresh (build_log_begin_call)
// and a fresh call_state.
void begin_intercepted_call();

// ---- call_lock.cpp: one thread at a time on the intercepted path -----------

// False when this thread already holds the lock (re-entered from a signal
// handler); pass the result to call_lock_release.
bool call_lock_acquire();
// The process id the last call_lock_acquire of this thread read, or 0: in a
// single-threaded process the caller is the main thread, whose thread id is
// the process id, so one system call serves the lock and the call's log.
pid_t call_lock_pid();
void call_lock_release(bool held);
// Registers the fork handler that frees the lock in a child; idempotent, and
// done by call_lock_acquire before the lock is first taken.
void call_lock_register_atfork();
// Lets other threads in while this call waits (for the translator, an exec
// attempt); the build log must be closed first. True when the lock was let
// go: hand that to call_lock_resume, which takes it back.
bool call_lock_pause();
void call_lock_resume(bool paused);

}  // namespace capture
