// The decision for a process whose exec no intercepted call saw (execl and
// its kin, fexecve, a raw system call, a static launcher): is it a compile
// that must be translated in its own process? Every such process pays for
// this, so the site-compiler patterns are first matched straight from the
// start-up row, and the settings are read only when one matched.
#include <string.h>

#include "config/config.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

namespace {

constexpr std::size_t row_site_cc = snapshot_row_of("TOLMARIX_SITE_CC");
static_assert(row_site_cc < snapshot_row_count);

// Whether name matches a pattern of the ';'-separated list as the parsed
// list would (each pattern cut at its first ".exe"), without parsing it and
// without a C library call (the first call of each costs a symbol lookup).
bool list_matches(const char* list, const char* name) {
  char pattern[256];  // a small frame: the start-up stack may not reach further yet
  const char* p = list;
  for (;;) {
    const char* end = p;
    while (*end && *end != ';') ++end;
    const std::size_t len = static_cast<std::size_t>(end - p);
    // Most patterns fail on their first byte: no copy for those.
    const bool may_match = len == 0 ? name[0] == '\0' : (p[0] == '*' || p[0] == '?' || p[0] == name[0]);
    if (may_match) {
      if (len >= sizeof pattern) return true;  // the parsed list decides
      std::size_t k = 0;
      for (; k < len; ++k) {
        if (p[k] == '.' && k + 4 <= len && p[k + 1] == 'e' && p[k + 2] == 'x' && p[k + 3] == 'e') break;
        pattern[k] = p[k];
      }
      pattern[k] = '\0';
      if (wildcard_match(pattern, name) == 0) return true;
    }
    if (!*end) return false;
    p = end + 1;
  }
}

}  // namespace

bool may_be_site_compiler(const char* argv0) {
  if (!argv0 || snapshot_len[row_site_cc] == 0) return false;
  const char* text = snapshot_row_text(row_site_cc);
  constexpr std::size_t name_len = text_len("TOLMARIX_SITE_CC");
  if (!text[0]) return false;
  // A row cut at start-up: the whole live list decides.
  const char* list = snapshot_cut[row_site_cc] ? cached_getenv("TOLMARIX_SITE_CC") : text + name_len + 1;
  return list && list_matches(list, file_name_of(argv0));
}

start_action classify_unseen_start(const char* argv0, const char* execfn) {
  // From here on as an intercepted call decides.
  load_capture_config();
  if (capture_has_ended(capture_debug || !zero_verbosity))
    return start_action::none;  // a process its capture outlived translates nothing
  bool is_java = false;
  if (!argv0 || !match_site_compiler(argv0, site_compilers, &is_java)) return start_action::none;
  if (should_disengage(execfn, program_naming::path)) return start_action::none;
  if (capture_debug) log_or_abort("[CAPTURE] Compiler started by an exec that was not intercepted\n");
  if (is_java && java_config) return start_action::java_rewrite;
  if (cached_getenv("TOLMARIX_NO_TRANSLATE")) return start_action::none;
  return start_action::translate;
}

}  // namespace capture
