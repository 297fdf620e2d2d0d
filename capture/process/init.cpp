// Start-up: the snapshot of the suite's variables, the process flags and the
// real functions. Runs as the load-time constructor before the program's own
// code, so it must leave errno and the descriptor table as it found them.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

extern char** environ;

namespace capture {

namespace {
// Start-up's rows fit here in the common case (a few hundred bytes), in the
// page the loader writes anyway: it opens the buffers' section, right after
// every small variable; longer ones move all rows to the large arena.
CAPTURE_START_ARENA constinit char snapshot_start_arena[snapshot_start_arena_bytes] = {};
CAPTURE_LARGE_BUFFER(snapshot_large_arena, snapshot_arena_bytes);
constinit std::size_t snapshot_arena_cap = snapshot_start_arena_bytes;
}  // namespace
constinit char* snapshot_arena = snapshot_start_arena;
constinit std::uint32_t snapshot_off[snapshot_row_count] = {};
constinit bool snapshot_cut[snapshot_row_count] = {};
constinit std::uint16_t snapshot_len[snapshot_row_count] = {};

constinit long errno_tp_offset = 0;
constinit int capture_debug = 0;
constinit int zero_verbosity = 0;
constinit int in_compiler = 0;
constinit int in_compiler_descendant = 0;
constinit int top_process_marked = 0;
constinit int top_process_cleared = 0;
constinit std::int32_t top_process_pid = 0;
constinit int capture_started = 0;
constinit const char* tolmarix_preload_value = nullptr;
constinit char** seen_marker_slot = nullptr;
constinit char** seen_marker_environ = nullptr;
constinit char** start_environ = nullptr;
constinit char** start_environ_end = nullptr;

namespace {

// Start-up calls no C library function in the common case (memory.h's
// helpers instead): each first call of one through the PLT costs a symbol
// lookup in every new process, more than the work itself on these short
// strings.
const char* after_equals(const char* s) {  // the text after the first '=', or the terminator
  while (*s && *s != '=') ++s;
  return *s ? s + 1 : s;
}

// Room each written row owns in the arena, and the arena's first free byte
// (byte 0 is the shared empty text). Start-up writes each row at most once,
// so it needs at most snapshot_row_count * snapshot_entry_bytes + 1 bytes;
// the rest is for rows rewritten later with longer texts.
constinit std::uint16_t snapshot_room[snapshot_row_count] = {};
constinit std::uint32_t snapshot_fill = 1;

struct row_name {
  const char* text;
  std::size_t len;
};
constexpr std::size_t next_of_len(std::size_t i) {
  for (std::size_t j = i + 1; j < snapshot_row_count; ++j)
    if (text_len(snapshot_names[j]) == text_len(snapshot_names[i])) return j;
  return snapshot_row_count;
}
constexpr row_name make_row(std::size_t i) { return {snapshot_names[i], text_len(snapshot_names[i])}; }
static_assert([] {
  for (std::size_t i = 0; i < snapshot_row_count; ++i)
    if (row_links.next_same_len[i] != next_of_len(i)) return false;
  return true;
}());
constinit const row_name rows[snapshot_row_count] = {
    make_row(0),  make_row(1),  make_row(2),  make_row(3),  make_row(4),  make_row(5),  make_row(6),  make_row(7),
    make_row(8),  make_row(9),  make_row(10), make_row(11), make_row(12), make_row(13), make_row(14), make_row(15),
    make_row(16), make_row(17), make_row(18), make_row(19), make_row(20), make_row(21), make_row(22), make_row(23),
    make_row(24), make_row(25), make_row(26), make_row(27), make_row(28)};

static_assert([] {
  for (const char* n : snapshot_names)
    if (text_len(n) > longest_row_name) return false;
  return true;
}());

// The whole live value of a variable whose row was cut, or the cut value.
const char* whole_value(std::size_t i) {
  if (!snapshot_cut[i]) return snapshot_value(i);
  const char* live = getenv(rows[i].text);
  return live ? live : snapshot_value(i);
}

// The rows start-up derives something from; each name stands in one row.
constexpr std::size_t row_ld_preload = snapshot_row_of("TOLMARIX_LD_PRELOAD");
constexpr std::size_t row_is_compiler = snapshot_row_of("TOLMARIX_IS_COMPILER");
constexpr std::size_t row_is_descendant = snapshot_row_of("TOLMARIX_IS_COMPILER_DESCENDANT");
constexpr std::size_t row_using_vfork = snapshot_row_of("TOLMARIX_USING_VFORK");
constexpr std::size_t row_top_process = snapshot_row_of("TOLMARIX_TOP_PROCESS");
constexpr std::size_t row_debug = snapshot_row_of("TOLMARIX_DEBUG");
constexpr std::size_t row_output = snapshot_row_of("TOLMARIX_OUTPUT");
constexpr std::size_t row_debug_deps = snapshot_row_of("TOLMARIX_DEBUG_DEPS");
constexpr std::size_t row_zero_verbosity = snapshot_row_of("TOLMARIX_ZERO_VERBOSITY");
static_assert(row_ld_preload < snapshot_row_count && row_is_compiler < snapshot_row_count &&
              row_is_descendant < snapshot_row_count && row_using_vfork < snapshot_row_count &&
              row_top_process < snapshot_row_count && row_debug < snapshot_row_count &&
              row_output < snapshot_row_count && row_debug_deps < snapshot_row_count &&
              row_zero_verbosity < snapshot_row_count);

void derive_flags(std::size_t i) {
  // An absent row's text is never read: its value is the empty text.
  bool present = snapshot_len[i] != 0 && snapshot_row_text(i)[0] != '\0';
  auto value_of = [&]() { return present ? snapshot_value(i) : ""; };
  switch (i) {
    case row_ld_preload:
      tolmarix_preload_value = whole_value(i);
      break;
    case row_is_compiler:
      if (value_of()[0] == '1') in_compiler = 1;
      break;
    case row_is_descendant:
      if (value_of()[0] == '1') in_compiler_descendant = 1;
      break;
    case row_using_vfork:
      if (value_of()[0] == '1') using_vfork = 1;
      break;
    case row_top_process: {
      const char* value = value_of();
      if (value[0] == '\0') {
        top_process_cleared = 1;
      } else if (value[0] == '1') {
        top_process_marked = 1;
        top_process_pid = sys::getpid();
      }
      break;
    }
    case row_debug:
    case row_debug_deps:
      if (present) capture_debug = 1;
      break;
    case row_output:
      build_log_path = whole_value(i);
      break;
    case row_zero_verbosity:
      if (present) zero_verbosity = 1;
      break;
    default:
      break;
  }
}

}  // namespace

void report_cut_row(std::size_t i, bool live) {
  if (this_call.cut_row_reported || !build_log_path) return;
  this_call.cut_row_reported = true;
  (void)build_log_write("[WARNING] capture: ");
  (void)build_log_write(rows[i].text);
  (void)build_log_write(live ? " was longer than 8191 characters at start-up; using its live value\n"
                             : " was longer than 8191 characters at start-up; its saved value is cut\n");
}

namespace {

// The rows move from the start arena to the large one, which is mapped then.
// The start arena is never written again, so a pointer into it that another
// thread still holds reads the same text.
void move_to_large_arena() {
  char* large = static_cast<char*>(large_buffer(snapshot_large_arena));
  if (!large) return;  // the rows that do not fit are read live
  char* old = snapshot_arena;
  copy_bytes(large, old, snapshot_fill);
  auto moved = [&](const char* p) { return p >= old && p < old + snapshot_arena_cap ? large + (p - old) : p; };
  tolmarix_preload_value = moved(tolmarix_preload_value);
  build_log_path = moved(build_log_path);
  snapshot_arena = large;
  snapshot_arena_cap = snapshot_arena_bytes;
}

// Whether need more bytes fit at the arena's free end, moving to the large
// arena when the start arena is full.
bool arena_has_room(std::size_t need) {
  if (snapshot_fill + need <= snapshot_arena_cap) return true;
  if (snapshot_arena_cap < snapshot_arena_bytes) move_to_large_arena();
  return snapshot_fill + need <= snapshot_arena_cap;
}

// A row written for the first time at the arena's free end (all of start-up),
// n characters of entry, copied a word at a time.
void append_new_row(std::size_t i, const char* entry, std::size_t n, bool cut) {
  char* text = snapshot_arena + snapshot_fill;
  copy_bytes(text, entry, n);
  text[n] = '\0';
  snapshot_cut[i] = cut;
  snapshot_len[i] = static_cast<std::uint16_t>(n);
  snapshot_off[i] = snapshot_fill;
  snapshot_room[i] = static_cast<std::uint16_t>(n + 1);
  snapshot_fill += static_cast<std::uint32_t>(n + 1);
}

// The written row with the lowest place above floor, or snapshot_row_count.
std::size_t next_row_above(std::uint32_t floor) {
  std::size_t next = snapshot_row_count;
  for (std::size_t r = 0; r < snapshot_row_count; ++r)
    if (snapshot_off[r] > floor && (next == snapshot_row_count || snapshot_off[r] < snapshot_off[next])) next = r;
  return next;
}

// Packs the written rows to the arena's start again, lowest place first so
// that no text is overwritten before it moves; pointers into moved texts
// follow them. Only rewrites after start-up can need it.
void pack_arena() {
  std::uint32_t fill = 1;
  for (std::size_t next = next_row_above(0); next != snapshot_row_count;) {
    const std::uint32_t from = snapshot_off[next];
    const std::size_t keep = text_len(snapshot_arena + from) + 1;
    move_bytes(snapshot_arena + fill, snapshot_arena + from, keep);
    snapshot_off[next] = fill;
    snapshot_room[next] = static_cast<std::uint16_t>(keep);
    fill += static_cast<std::uint32_t>(keep);
    next = next_row_above(from);
  }
  snapshot_fill = fill;
  auto in_arena = [](const char* p) { return p >= snapshot_arena && p < snapshot_arena + snapshot_arena_cap; };
  if (in_arena(tolmarix_preload_value)) tolmarix_preload_value = whole_value(row_ld_preload);
  if (in_arena(build_log_path)) build_log_path = whole_value(row_output);
}

}  // namespace

// Copies the whole NAME=value string into the row, cut at 8191 characters.
// Only the text and its terminator are written.
void set_snapshot_row(std::size_t i, const char* entry) {
  if (snapshot_off[i] == 0) {
    std::size_t n = text_len(entry);  // measured, then copied, a word at a time
    const bool cut = n > snapshot_entry_bytes - 1;
    if (cut) n = snapshot_entry_bytes - 1;
    if (arena_has_room(n + 1)) {
      append_new_row(i, entry, n, cut);
      return;
    }
  }
  std::size_t n = 0;
  while (n < snapshot_entry_bytes && entry[n]) ++n;
  const bool cut = n >= snapshot_entry_bytes;
  if (cut) n = snapshot_entry_bytes - 1;
  if (snapshot_off[i] == 0 || snapshot_room[i] < n + 1) {
    if (!arena_has_room(n + 1)) {
      snapshot_off[i] = 0;  // the row's old text is not kept
      pack_arena();
      if (snapshot_fill + n + 1 > snapshot_arena_cap) {
        // No room even so (the large arena could not be mapped): the row
        // stays empty and cut, so that readers take the live value.
        snapshot_len[i] = 0;
        snapshot_cut[i] = true;
        return;
      }
    }
    snapshot_off[i] = snapshot_fill;
    snapshot_room[i] = static_cast<std::uint16_t>(n + 1);
    snapshot_fill += static_cast<std::uint32_t>(n + 1);
  }
  char* text = snapshot_arena + snapshot_off[i];
  for (std::size_t k = 0; k < n; ++k) text[k] = entry[k];
  text[n] = '\0';
  snapshot_cut[i] = cut;
  snapshot_len[i] = static_cast<std::uint16_t>(n);
}

void clear_snapshot() {
  for (std::size_t r = 0; r < snapshot_row_count; ++r) {
    snapshot_off[r] = 0;
    snapshot_room[r] = 0;
    snapshot_len[r] = 0;
    snapshot_cut[r] = false;
  }
  snapshot_arena = snapshot_start_arena;  // the large one stays mapped for a later move
  snapshot_arena_cap = snapshot_start_arena_bytes;
  snapshot_arena[0] = '\0';
  snapshot_fill = 1;
}

void clear_snapshot_row(std::size_t row) {
  if (snapshot_off[row] != 0) snapshot_arena[snapshot_off[row]] = '\0';
  snapshot_len[row] = 0;
  snapshot_cut[row] = false;
}

const char* snapshot_value(std::size_t row) {
  const char* e = snapshot_row_text(row);
  if (snapshot_len[row] == 0) return e;  // the terminator, left unread
  // A row holds its own name: the value starts after it, unless a test wrote
  // another text there.
  const std::size_t n = rows[row].len;
  if (snapshot_len[row] > n && e[n] == '=') return e + n + 1;
  return after_equals(e);
}

void capture_init() {
  // tolmarix_preload_value is set with the flags below; it is never left null
  // in between, since another thread may be reading it.

  // One pass over the environment instead of one per row: only entries that
  // begin with "TOLMARIX" can name a row, and the first match per row wins.
  // Row names hold no '=', so the entry's first '=' ends the name it gives.
  bool seen[snapshot_row_count] = {};
  char** e = environ;
  for (; e && *e; ++e) {
    const char* entry = *e;
    const std::size_t n = suite_entry_name_len(entry);
    if (n == 0) continue;
    // What the call that started this process decided, found in this same
    // pass so that no process start scans twice.
    // The first one is ours: a call puts it before everything else.
    if (n == sizeof(seen_marker_name) - 1 && !seen_marker_slot && same_bytes(entry, seen_marker_name, n)) {
      seen_marker_slot = e;
      seen_marker_environ = environ;
    }
    if (n > longest_row_name) continue;
    for (std::size_t i = first_row_with_len(n); i < snapshot_row_count; i = next_row_with_len(i))
      if (!seen[i] && same_suite_name(entry, rows[i].text, n)) {
        seen[i] = true;
        set_snapshot_row(i, entry);
      }
  }
  start_environ = environ;
  start_environ_end = e;
  for (std::size_t i = 0; i < snapshot_row_count; ++i) derive_flags(i);

  // The rest may touch errno; the program must find it as it was. From here
  // on it is read beside the thread pointer, not through the C library.
  measure_errno_offset();
  const int saved_errno = errno;
  // execve is the one real function looked up now: a fork child whose parent
  // never called us (each command of a shell) would otherwise look it up in
  // every child, faulting in the lookup's pages each time. The others are
  // looked up at their first use (see real_execve), and vfork.S enters the
  // kernel's vfork itself.
  (void)real_execve();
  if (capture_debug && !top_process_cleared) (void)build_log_write("[CAPTURE] Tracking new build process\n");
  // Whatever start-up opened is closed again: the program must start with its
  // descriptors as they were (a closed standard output must not become our log).
  build_log_close();
  errno = saved_errno;
  capture_started = 1;
}

char* const* find_env_entry(const char* name, char* const* envp) {
  if (!envp) return nullptr;
  std::size_t n = text_len(name);
  for (char* const* e = envp; *e; ++e)
    if (same_prefix(*e, name, n) && (*e)[n] == '=') return e;
  return nullptr;
}

namespace {

// The first row from `first` on that is named `name` (n characters) and holds
// it, or snapshot_row_count. Names are compared in the table, so the rows of
// other variables, and empty rows, are never read.
std::size_t row_holding(std::size_t first, const char* name, std::size_t n) {
  for (std::size_t i = first; i < snapshot_row_count; ++i) {
    if (rows[i].len != n || snapshot_len[i] == 0 || !same_bytes(rows[i].text, name, n)) continue;
    const char* e = snapshot_row_text(i);  // n is a row name's length: both reads stay in the row
    if (same_bytes(e, name, n) && e[n] == '=') return i;
  }
  return snapshot_row_count;
}

const char* row_getenv(std::size_t i, const char* name, std::size_t n, bool* matched) {
  if (i == snapshot_row_count) {
    *matched = false;
    return nullptr;
  }
  *matched = true;
  const char* e = snapshot_row_text(i);
  if (!snapshot_cut[i]) return e + n + 1;
  const char* live = getenv(name);
  report_cut_row(i, live != nullptr);
  return live ? live : e + n + 1;
}

}  // namespace

const char* snapshot_getenv(const char* name, bool* matched) {
  std::size_t n = text_len(name);
  return row_getenv(row_holding(0, name, n), name, n, matched);
}

const char* snapshot_getenv_at(std::size_t row, const char* name, std::size_t len, bool* matched) {
  return row_getenv(row_holding(row, name, len), name, len, matched);
}

const char* cached_getenv(const char* name) {
  bool matched;
  const char* v = snapshot_getenv(name, &matched);
  return matched ? v : getenv(name);
}

bool cached_value_is_cut(const char* name) {
  std::size_t i = row_holding(0, name, text_len(name));
  return i != snapshot_row_count && snapshot_cut[i] && !getenv(name);
}

}  // namespace capture
