// Disengaging listed programs: the list match and the scrubbed copy of the
// environment.
// Runs on the exec path (vfork children included): no heap, only static
// buffers and the call's scratch blocks, and the caller's environment array
// and strings are only ever read.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "path/path.h"
#include "process/process.h"

namespace capture {

namespace {

constexpr std::size_t realpath_bytes = PATH_MAX;
static_assert(realpath_bytes >= 4096, "realpath needs PATH_MAX bytes");

// Blanks and ':' both separate LD_PRELOAD items for the loader.
constexpr const char* preload_separators = " :";

void debug_line(const char* head, const char* value, const char* tail) {
  if (!capture_debug) return;
  log_or_abort(head);
  log_or_abort(value);
  log_or_abort(tail);
}

bool starts_with(const char* s, const char* prefix) { return same_prefix(s, prefix, text_len(prefix)); }

// "NAME=" at the start of s.
bool names_variable(const char* s, const char* name) {
  std::size_t n = text_len(name);
  return same_prefix(s, name, n) && s[n] == '=';
}

// Calls f(item, length) for each path of a list separated by blanks or ':'.
template <typename F>
void for_each_path(const char* list, F f) {
  if (!list) return;
  const char* p = list;
  while (*p) {
    std::size_t n = strcspn(p, preload_separators);
    if (n > 0) f(p, n);
    p += n;
    if (*p) ++p;
  }
}

bool item_contains(const char* item, std::size_t n, const char* pattern, std::size_t pn) {
  if (pn == 0 || pn > n) return false;
  for (std::size_t i = 0; i + pn <= n; ++i)
    if (same_bytes(item + i, pattern, pn)) return true;
  return false;
}

// An LD_PRELOAD item is ours when it contains one of the paths of
// TOLMARIX_LD_PRELOAD or the path this library was loaded from.
bool is_our_item(const char* item, std::size_t n) {
  bool ours = false;
  for_each_path(tolmarix_preload_value,
                [&](const char* path, std::size_t pn) { ours = ours || item_contains(item, n, path, pn); });
  const char* self = capture_library_path();
  return ours || item_contains(item, n, self, text_len(self));
}

bool have_patterns() {
  bool any = false;
  for_each_path(tolmarix_preload_value, [&](const char*, std::size_t) { any = true; });
  return any || capture_library_path()[0] != '\0';
}

// The walk of remove_matching_items over a value: an item that `removed`
// accepts goes with the separator after it; a removed last item takes the
// separator before it. Writes the result to out (which may be value itself,
// the writes never overtake the reads) or, with out null, only measures it.
template <typename Removed>
std::size_t filter_items(const char* value, char* out, const char* separators, Removed removed) {
  std::size_t len = 0;
  const char* p = value;
  while (true) {
    std::size_t n = strcspn(p, separators);
    bool last = p[n] == '\0';
    if (n == 0 || !removed(p, n)) {  // an empty item never holds a pattern
      std::size_t keep = last ? n : n + 1;
      if (out) move_bytes(out + len, p, keep);
      len += keep;
    } else if (last && len > 0) {
      --len;  // every kept item before ends in its separator
    }
    if (last) break;
    p += n + 1;
  }
  if (out) out[len] = '\0';
  return len;
}

std::size_t scrubbed_preload_length(const char* value, char* out) {
  return filter_items(value, out, preload_separators, is_our_item);
}

// The loader's list and the one a build sandbox keeps for it: both name us.
bool is_preload_or_sandbox_entry(const char* s) { return is_preload_entry(s) || starts_with(s, "SBOX_PRELOAD="); }

}  // namespace

namespace {

// realpath of path into resolved (traced), or null.
const char* absolute_expansion(const char* path, char* resolved) {
  resolved[0] = '\0';
  char* r = realpath(path, resolved);
  resolved[realpath_bytes - 1] = '\0';
  debug_line("disengage ABS expansion:              '", resolved, "'\n");
  return r ? resolved : nullptr;
}

// What one list entry is compared with: the file name for a bare entry; for
// an absolute one, the program's absolute path (a searched bare name by its
// PATH expansion, looked up once per call in *expansion). Null: this entry
// cannot match.
const char* comparison_text(const char* entry, const char* path, program_naming naming, const char** expansion,
                            char* resolved) {
  if (entry[0] != '/') return file_name_of(path);
  if (naming == program_naming::searched_file && !find_char(path, '/')) {
    if (!*expansion) {
      *expansion = locate_executable(path);
      debug_line("disengage PATH expansion:             '", *expansion ? *expansion : "<NULL>", "'\n");
    }
    if (*expansion) return (*expansion)[0] == '/' ? *expansion : absolute_expansion(*expansion, resolved);
  }
  return path[0] == '/' ? path : absolute_expansion(path, resolved);
}

}  // namespace

bool should_disengage(const char* path, program_naming naming) {
  if (!path || !disengage_exes) return false;
  debug_line("disengage orig file:                  '", path, "'\n");
  const char* expansion = nullptr;  // PATH expansion, kept once it succeeded
  scratch_scope scope;
  auto* resolved = static_cast<char*>(scratch_take(realpath_bytes));
  if (!resolved) return false;  // no memory: the program runs captured, as if unlisted
  for (const char* const* e = disengage_exes; *e; ++e) {
    const char* entry = *e;
    const char* s = comparison_text(entry, path, naming, &expansion, resolved);
    if (!s) continue;
    // The misspelt name is the log's own: readers of old logs match it.
    debug_line("disengage TOLMARIX_DISENAGE_EXES val: '", entry, "'\n");
    debug_line("disengage exec comparison string:     '", s, "'\n");
    if (same_text(entry, s)) {
      if (capture_debug) log_or_abort("disengage MATCH!\n\n");
      return true;
    }
    if (capture_debug) log_or_abort("disengage no match\n\n");
  }
  return false;
}

bool remove_matching_items(const char* pattern, char* env_string, const char* separator) {
  if (!env_string || !separator || !pattern || !*pattern) return false;
  char* value = find_char(env_string, '=');
  if (!value) return false;
  ++value;
  std::size_t pn = text_len(pattern);
  auto contains = [&](const char* item, std::size_t n) { return item_contains(item, n, pattern, pn); };
  return filter_items(value, value, separator, contains) == 0;
}

bool is_capture_entry(const char* env_string) {
  if (!env_string) return false;
  if (starts_with(env_string, "TOLMARIX_")) {
    for (const char* name : snapshot_names) {
      if (same_text(name, "TOLMARIX_DISENGAGE_EXES")) continue;
      if (names_variable(env_string, name)) return !same_text(name, "TOLMARIX_TOP_CONFIG");
    }
    return names_variable(env_string, seen_marker_name) || names_variable(env_string, "TOLMARIX_BUILD_COMMAND") ||
           names_variable(env_string, "TOLMARIX_PREV_XML_CATALOG_FILES");
  }
  if (is_preload_or_sandbox_entry(env_string)) {
    if (!have_patterns()) return false;
    return scrubbed_preload_length(find_char(env_string, '=') + 1, nullptr) == 0;
  }
  return false;
}

namespace {
std::size_t scrub_slots(std::size_t count) { return count + 1; }
}  // namespace

std::size_t scrub_room_needed(char* const* env) {
  if (!env) return 0;
  std::size_t room = 0;
  std::size_t count = 0;
  for (char* const* e = env; e && *e; ++e, ++count)
    if (is_preload_or_sandbox_entry(*e)) room += ph_rounded(text_len(*e) + 1);
  // The scrubbed array is the call's own (another thread may exec at once).
  return room + scrub_slots(count) * sizeof(char*);
}

char** scrub_capture_env(char* const* env, pseudoheap* heap) {
  if (!env) return nullptr;
  std::size_t count = 0;
  while (env[count]) ++count;
  std::size_t slots = scrub_slots(count);
  char** out = heap ? static_cast<char**>(ph_take(heap, slots * sizeof(char*))) : nullptr;
  if (!out) {
    out = child_envp;  // last resort when the caller gave no room
    slots = child_env_slots;
  }
  std::size_t kept = 0;
  std::size_t dropped = 0;
  for (char* const* e = env; *e; ++e) {
    char* entry = *e;
    if (is_capture_entry(entry)) continue;
    if (is_preload_or_sandbox_entry(entry)) {
      const char* value = find_char(entry, '=') + 1;
      std::size_t kept_len = scrubbed_preload_length(value, nullptr);
      if (kept_len != text_len(value)) {
        std::size_t name_len = static_cast<std::size_t>(value - entry);
        char* copy = heap ? static_cast<char*>(ph_take(heap, name_len + kept_len + 1)) : nullptr;
        // Without room for the edited copy the whole entry goes: the library
        // must not stay loaded without its settings.
        if (!copy) continue;
        copy_bytes(copy, entry, name_len);
        (void)scrubbed_preload_length(value, copy + name_len);
        entry = copy;
      }
    }
    if (kept + 1 >= slots) {
      ++dropped;  // the last slot stays for the null
      continue;
    }
    out[kept++] = entry;
  }
  out[kept] = nullptr;
  report_child_env_full(dropped);  // a warning must not stop the listed program
  return out;
}

void drop_suite_entries(char** env) {
  if (!env) return;
  char** out = env;
  for (char** e = env; *e; ++e)
    if (!starts_with(*e, "TOLMARIX")) *out++ = *e;
  *out = nullptr;
}

}  // namespace capture
