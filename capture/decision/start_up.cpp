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
// list would (each pattern cut at its first ".exe"), without parsing it.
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
      memcpy(pattern, p, len);
      pattern[len] = '\0';
      if (char* exe = strstr(pattern, ".exe")) *exe = '\0';
      if (wildcard_match(pattern, name) == 0) return true;
    }
    if (!*end) return false;
    p = end + 1;
  }
}

}  // namespace

start_action classify_unseen_start(const char* argv0, const char* execfn) {
  if (!argv0) return start_action::none;
  bool matched;
  const char* list = snapshot_getenv_at(row_site_cc, "TOLMARIX_SITE_CC", text_len("TOLMARIX_SITE_CC"), &matched);
  if (!matched || !list_matches(list, file_name_of(argv0))) return start_action::none;

  // A site compiler: from here on as an intercepted call decides.
  load_capture_config();
  bool is_java = false;
  if (!match_site_compiler(argv0, site_compilers, &is_java)) return start_action::none;
  if (should_disengage(execfn, program_naming::path)) return start_action::none;
  if (capture_debug) log_or_abort("[CAPTURE] Compiler started by an exec that was not intercepted\n");
  if (is_java && java_config) return start_action::java_rewrite;
  if (cached_getenv("TOLMARIX_NO_TRANSLATE")) return start_action::none;
  return start_action::translate;
}

}  // namespace capture
