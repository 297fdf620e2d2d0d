// Disengaging listed programs: the list match, the scrubbed copy of the
// environment, and the PATH lookups that the match and the entry points share.
// Runs on the exec path (vfork children included): stack and static buffers
// only, and the caller's environment array and strings are only ever read.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"

namespace capture {

namespace {

constexpr std::size_t exec_path_bytes = 8192;
constexpr std::size_t realpath_bytes = PATH_MAX;
static_assert(realpath_bytes >= 4096, "realpath needs PATH_MAX bytes");

// Blanks and ':' both separate LD_PRELOAD items for the loader.
constexpr const char* preload_separators = " :";

CAPTURE_LARGE_BSS constinit char located_path[exec_path_bytes] = {};

// The path this library was loaded from, found once through the loader's own
// link map (dladdr copies nothing and takes no heap).
CAPTURE_LARGE_BSS constinit char own_path[PATH_MAX] = {};
constinit bool own_path_known = false;

void debug_line(const char* head, const char* value, const char* tail) {
  if (!capture_debug) return;
  log_or_abort(head);
  log_or_abort(value);
  log_or_abort(tail);
}

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// "NAME=" at the start of s.
bool names_variable(const char* s, const char* name) {
  std::size_t n = strlen(name);
  return strncmp(s, name, n) == 0 && s[n] == '=';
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
    if (memcmp(item + i, pattern, pn) == 0) return true;
  return false;
}

// An LD_PRELOAD item is ours when it contains one of the paths of
// TOLMARIX_LD_PRELOAD or the path this library was loaded from.
bool is_our_item(const char* item, std::size_t n) {
  bool ours = false;
  for_each_path(tolmarix_preload_value, [&](const char* path, std::size_t pn) {
    ours = ours || item_contains(item, n, path, pn);
  });
  const char* self = capture_library_path();
  return ours || item_contains(item, n, self, strlen(self));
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
      if (out) memmove(out + len, p, keep);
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

bool is_preload_entry(const char* s) {
  return starts_with(s, "LD_PRELOAD=") || starts_with(s, "SBOX_PRELOAD=");
}

}  // namespace

const char* capture_library_path() {
  if (!own_path_known) {
    own_path_known = true;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&capture_library_path), &info) && info.dli_fname)
      bounded_copy(own_path, info.dli_fname, sizeof own_path);
  }
  return own_path;
}

const char* search_path_list(char* fallback, std::size_t size) {
  const char* path = getenv("PATH");
  if (path) return path;
  // The C library's own default, which never puts the current directory first.
  std::size_t n = confstr(_CS_PATH, fallback, size);
  if (n == 0 || n > size) bounded_copy(fallback, "/bin:/usr/bin", size);
  return fallback;
}

bool build_candidate(char* out, std::size_t size, const char* dir, std::size_t dir_len,
                     const char* file) {
  std::size_t file_len = strlen(file);
  std::size_t need = (dir_len ? dir_len + 1 : 0) + file_len + 1;
  if (need > size) return false;
  char* p = out;
  if (dir_len) {
    memcpy(p, dir, dir_len);
    p += dir_len;
    *p++ = '/';
  }
  memcpy(p, file, file_len + 1);
  return true;
}

// A directory named like a compiler must never count as one.
bool is_executable_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

int should_disengage(const char* path, int kind) {
  if (!path || !disengage_exes) return 0;
  debug_line("disengage orig file:                  '", path, "'\n");
  const bool has_slash = strchr(path, '/') != nullptr;
  const char* expansion = nullptr;  // PATH expansion, kept once it succeeded
  char resolved[realpath_bytes];
  for (const char* const* e = disengage_exes; *e; ++e) {
    const char* entry = *e;
    const char* s = nullptr;
    bool use_path = true;  // compare against path itself, or realpath of it
    if (entry[0] != '/') {
      s = file_name_of(path);
      use_path = false;
    } else if (kind == 2 && !has_slash) {
      if (!expansion) {
        expansion = locate_executable(path);
        debug_line("disengage PATH expansion:             '", expansion ? expansion : "<NULL>",
                   "'\n");
      }
      if (expansion) {
        use_path = false;
        if (expansion[0] == '/') {
          s = expansion;
        } else {
          resolved[0] = '\0';
          char* r = realpath(expansion, resolved);
          resolved[sizeof resolved - 1] = '\0';
          debug_line("disengage ABS expansion:              '", resolved, "'\n");
          if (!r) continue;
          s = resolved;
        }
      }
    }
    if (use_path) {
      if (path[0] == '/') {
        s = path;
      } else {
        resolved[0] = '\0';
        char* r = realpath(path, resolved);
        resolved[sizeof resolved - 1] = '\0';
        debug_line("disengage ABS expansion:              '", resolved, "'\n");
        if (!r) continue;
        s = resolved;
      }
    }
    // The line keeps the variable's name as the log has always spelt it.
    debug_line("disengage TOLMARIX_DISENAGE_EXES val: '", entry, "'\n");
    debug_line("disengage exec comparison string:     '", s, "'\n");
    if (strcmp(entry, s) == 0) {
      if (capture_debug) log_or_abort("disengage MATCH!\n\n");
      return 1;
    }
    if (capture_debug) log_or_abort("disengage no match\n\n");
  }
  return 0;
}

int remove_matching_items(const char* pattern, char* env_string, const char* separator) {
  if (!env_string || !separator || !pattern || !*pattern) return 0;
  char* value = strchr(env_string, '=');
  if (!value) return 0;
  ++value;
  std::size_t pn = strlen(pattern);
  auto contains = [&](const char* item, std::size_t n) { return item_contains(item, n, pattern, pn); };
  return filter_items(value, value, separator, contains) == 0 ? 1 : 0;
}

int is_capture_entry(const char* env_string) {
  if (!env_string) return 0;
  if (starts_with(env_string, "TOLMARIX_")) {
    for (const char* name : snapshot_names) {
      if (strcmp(name, "TOLMARIX_DISENGAGE_EXES") == 0) continue;
      if (names_variable(env_string, name)) return strcmp(name, "TOLMARIX_TOP_CONFIG") == 0 ? 0 : 1;
    }
    if (names_variable(env_string, "TOLMARIX_BUILD_COMMAND")) return 1;
    if (names_variable(env_string, "TOLMARIX_PREV_XML_CATALOG_FILES")) return 1;
    return 0;
  }
  if (is_preload_entry(env_string)) {
    if (!have_patterns()) return 0;
    return scrubbed_preload_length(strchr(env_string, '=') + 1, nullptr) == 0 ? 1 : 0;
  }
  return 0;
}

namespace {
std::size_t scrub_slots(std::size_t count) { return count + 1 < child_env_slots ? count + 1 : child_env_slots; }
}  // namespace

std::size_t scrub_room_needed(char* const* env) {
  if (!env) return 0;
  std::size_t room = 0;
  std::size_t count = 0;
  for (char* const* e = env; e && *e; ++e, ++count)
    if (is_preload_entry(*e)) room += ((strlen(*e) + 1 + 7) & ~static_cast<std::size_t>(7));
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
    if (is_preload_entry(entry)) {
      const char* value = strchr(entry, '=') + 1;
      std::size_t kept_len = scrubbed_preload_length(value, nullptr);
      if (kept_len != strlen(value)) {
        std::size_t name_len = static_cast<std::size_t>(value - entry);
        char* copy = heap ? static_cast<char*>(ph_take(heap, name_len + kept_len + 1)) : nullptr;
        // Without room for the edited copy the whole entry goes: the library
        // must not stay loaded without its settings.
        if (!copy) continue;
        memcpy(copy, entry, name_len);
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
  if (dropped) {
    char line[256];
    snprintf(line, sizeof line,
             "[WARNING] capture: child environment full; %zu of the caller's entries were dropped\n",
             dropped);
    (void)build_log_write(line);  // a warning must not stop the listed program
  }
  return out;
}

char* get_executable_path(const char* command, char* out) {
  if (strchr(command, '/')) {
    debug_line("get_executable_path: File is relative or absolute: '", command, "'\n");
    if (strlen(command) >= exec_path_bytes) return nullptr;
    bounded_copy(out, command, exec_path_bytes);
    return is_executable_file(out) ? out : nullptr;
  }
  char fallback[256];
  const char* list = search_path_list(fallback, sizeof fallback);
  debug_line("\n\nget_executable_path: PATH is: '", list, "'\n\n");
  // The list is walked where it lies: a long PATH is searched to its end and
  // only a candidate that does not fit the buffer is passed over.
  if (*list) {
    const char* p = list;
    while (true) {
      const char* end = strchrnul(p, ':');
      if (build_candidate(out, exec_path_bytes, p, static_cast<std::size_t>(end - p), command)) {
        debug_line("get_executable_path: Checking: '", out, "'\n");
        if (is_executable_file(out)) {
          debug_line("get_executable_path: Found executable: '", out, "'\n");
          return out;
        }
      }
      if (!*end) break;
      p = end + 1;
    }
  }
  log_or_abort("Capture Error: Executable not found. '");
  log_or_abort(command);
  log_or_abort("'\n");
  return nullptr;
}

char* locate_executable(const char* command) { return get_executable_path(command, located_path); }

char* resolve_full_path(const char* command, char* resolved) {
  if (!strchr(command, '/')) {
    command = locate_executable(command);
    if (!command) return nullptr;
  }
  return realpath(command, resolved);
}

}  // namespace capture
