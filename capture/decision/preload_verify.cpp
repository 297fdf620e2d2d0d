// Verification of LD_PRELOAD values: does a value still name the capture
// library, and which bogus capture-library paths must not be handed on. The
// caller's strings are never written: paths are cut in a copy taken from the
// call's pseudoheap, and the sizing scan (no heap) only measures and reports.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

namespace {

constexpr char bogus_name[] = "libcapture-linux64-.so";
constexpr char bogus_deps_name[] = "libcapture-deps-linux64-.so";

// The token [p, p + n) has one of the two bogus file names. Tested on the
// range itself: a scratch copy per token would size a block by the value.
bool is_bogus_range(const char* p, std::size_t n) {
  // From the end: only the file name is compared.
  const char* name = p + n;
  while (name > p && name[-1] != '/') --name;
  std::size_t len = static_cast<std::size_t>(p + n - name);
  return (len == sizeof bogus_name - 1 && same_bytes(name, bogus_name, len)) ||
         (len == sizeof bogus_deps_name - 1 && same_bytes(name, bogus_deps_name, len));
}

struct strip_outcome {
  int found;         // a token equals expected
  int stripped;      // bogus tokens dropped
  std::size_t kept;  // length of the value without them
};

// Walks the tokens of value; keep(text, n, offset) receives each kept run in
// order, offset being where it lands in the cut value. Separators stay, so
// 'a B c' with B bogus gives 'a  c'. Expected may be null (nothing is found).
template <typename Keep>
strip_outcome walk_value(const char* value, const char* expected, char separator_char, Keep keep) {
  strip_outcome r = {0, 0, 0};
  const std::size_t expected_len = expected ? text_len(expected) : 0;
  const char* p = value;
  while (*p) {
    std::size_t n = 0;
    if (*p == separator_char) {
      while (p[n] == separator_char && p[n]) ++n;
    } else {
      n = static_cast<std::size_t>(char_or_end(p, separator_char) - p);
      if (expected && n == expected_len && same_bytes(p, expected, n)) r.found = 1;
      if (is_bogus_range(p, n)) {
        ++r.stripped;
        p += n;
        continue;
      }
    }
    keep(p, n, r.kept);
    r.kept += n;
    p += n;
  }
  return r;
}

strip_outcome measure_value(const char* value, const char* expected, char separator_char) {
  call_state& c = this_call;
  if (c.measured_value == value && c.measured_separator == separator_char &&
      (!expected || c.measured_expected == expected))
    return {expected ? c.measured_found : 0, c.measured_stripped, c.measured_kept};
  strip_outcome r = walk_value(value, expected, separator_char, [](const char*, std::size_t, std::size_t) {});
  c.measured_value = value;
  c.measured_expected = expected;
  c.measured_separator = separator_char;
  c.measured_found = r.found;
  c.measured_stripped = r.stripped;
  c.measured_kept = r.kept;
  return r;
}

// Cuts in place: a kept run only ever moves left, so it never overtakes the
// text still to be read.
strip_outcome cut_value(char* value, const char* expected, char separator_char) {
  if (this_call.measured_value == value) this_call.measured_value = nullptr;  // its text changes
  strip_outcome r = walk_value(value, expected, separator_char, [value](const char* p, std::size_t n, std::size_t at) {
    if (value + at != p) move_bytes(value + at, p, n);
  });
  value[r.kept] = '\0';
  return r;
}

void log_bytes_or_abort(const char* text, std::size_t n) {
  if (!build_log_write_bytes(text, n)) capture_abort();
}

// The caller's entry as the cut would leave it, written without cutting.
void log_entry_without_bogus_paths(const char* env_str, const char* value, char separator_char) {
  log_bytes_or_abort(env_str, static_cast<std::size_t>(value - env_str));
  (void)walk_value(value, nullptr, separator_char,
                   [](const char* p, std::size_t n, std::size_t) { log_bytes_or_abort(p, n); });
}

// The two traces, out of line: their buffers must not sit in the frame of
// every verification (the common exec path runs on whatever stack it is given).
[[gnu::cold, gnu::noinline]] void trace_stripped(const char* env_str, const char* eq) {
  char line[4096];
  snprintf(line, sizeof line,
           "[CAPTURE] [pid=%d] Env. var. value verification: stripped bogus libcapture paths "
           "from %.*s\n",
           static_cast<int>(sys::getpid()), static_cast<int>(eq - env_str), env_str);
  (void)build_log_write(line);  // trace only
}

[[gnu::cold, gnu::noinline]] void trace_bogus_expected(const char* expected) {
  char line[4096];
  snprintf(line, sizeof line,
           "[CAPTURE] [pid=%d] Env. var. value verification: ignoring bogus libcapture path "
           "\"%s\"; will not attempt to reattach it\n",
           static_cast<int>(sys::getpid()), expected);
  (void)build_log_write(line);  // trace only
}

// verify_envstr_value, with the cut either done in env_str (cut) or only
// measured and reported (the caller's string, which stays as it is).
int verify(char* env_str, const char* expected, const char* separator, bool cut) {
  if (!expected) {
    log_or_abort("Null string passed to verify_envstr_value\n");
    log_or_abort("Attempting to rewrite: ");
    log_or_abort(env_str);
    log_or_abort(" \n");
    return 0;
  }
  const char separator_char = separator[0];
  char* eq = find_char(env_str, '=');
  strip_outcome r = {0, 0, 0};
  if (!eq) {
    log_or_abort("Invalid env_str in verify_envstr_value: ");
    log_or_abort(env_str);
    log_or_abort(" \n");
  } else {
    r = cut ? cut_value(eq + 1, expected, separator_char) : measure_value(eq + 1, expected, separator_char);
  }

  // Every scan of a call sees the same caller string, so only the first reports.
  if (r.stripped > 0 && !this_call.stripped_reported) {
    this_call.stripped_reported = true;
    trace_stripped(env_str, eq);
  }

  if (is_bogus_libcapture_path(expected)) {
    trace_bogus_expected(expected);
    return 1;
  }
  if (r.found) return 1;

  if (capture_debug) {
    log_or_abort("Env. var. value verification: expected \"");
    log_or_abort(expected);
    log_or_abort("\" but got \"");
    if (cut || r.stripped == 0)
      log_or_abort(env_str);
    else
      log_entry_without_bogus_paths(env_str, eq + 1, separator_char);
    log_or_abort("\"\n");
  }
  return 0;
}

}  // namespace

int verify_envstr_value(char* env_str, const char* expected, const char* separator) {
  return verify(env_str, expected, separator, true);
}

int strip_bogus_libcapture_paths(char* value, const char* expected, const char* separator, int* stripped_count) {
  strip_outcome r = cut_value(value, expected, separator[0]);
  *stripped_count = r.stripped;
  return r.found;
}

char* next_token(char* text, char separator_char, char* previous, std::size_t* length) {
  if (!text) {
    *length = 0;
    return nullptr;
  }
  char* p = previous ? previous + *length : text;
  while (*p == separator_char && *p) ++p;
  if (!*p) {
    *length = 0;
    return nullptr;
  }
  std::size_t n = 0;
  while (p[n] && p[n] != separator_char) ++n;
  *length = n;
  return p;
}

int is_bogus_libcapture_path(const char* path) { return is_bogus_range(path, text_len(path)) ? 1 : 0; }

int verify_preload_entry(char* entry, pseudoheap* heap, char** text) {
  *text = entry;
  if (!heap || preload_entry_copy_bytes(entry) == 0) return verify(entry, tolmarix_preload_value, " ", false);
  std::size_t bytes = text_len(entry) + 1;
  auto* preload_copy = static_cast<char*>(ph_take(heap, bytes));
  CAPTURE_CHECK(preload_copy);  // the entry point sized the heap with preload_copy_room
  copy_bytes(preload_copy, entry, bytes);
  *text = preload_copy;
  return verify_envstr_value(preload_copy, tolmarix_preload_value, " ");
}

void find_preload_entry(char* const* envp, preload_scan* scan, pseudoheap* heap) {
  scan->child_entry = nullptr;
  scan->caller_slot = nullptr;
  if (!envp) return;
  for (char* const* e = envp; *e; ++e) {
    if (!is_preload_entry(*e)) continue;
    scan->caller_slot = const_cast<char**>(e);  // never written through
    char* text;
    if (verify_preload_entry(*e, heap, &text)) scan->child_entry = text;
  }
}

std::size_t preload_entry_copy_bytes(const char* entry) {
  const char* eq = find_char(entry, '=');
  if (!eq || measure_value(eq + 1, nullptr, ' ').stripped == 0) return 0;
  return text_len(entry) + 1;
}

std::size_t preload_entry_length(const char* entry) {
  const char* eq = find_char(entry, '=');
  if (!eq) return text_len(entry);
  return static_cast<std::size_t>(eq + 1 - entry) + measure_value(eq + 1, nullptr, ' ').kept;
}

}  // namespace capture
