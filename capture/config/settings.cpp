// The per-call settings, reread at the start of every intercepted call so
// that each decision sees the current values. Pointers point into the
// snapshot or the live environment; nothing is copied or freed.
#include <stdlib.h>
#include <string.h>

#include "config/config.h"
#include "core/core.h"
#include "log/log.h"

namespace capture {

constinit const char* const* site_compilers = nullptr;
constinit const char* const* disengage_exes = nullptr;
constinit const char* bin_dir = nullptr;
constinit const char* emit_dir = nullptr;
constinit const char* java_config = nullptr;
constinit const char* temp_dir = nullptr;
constinit std::int32_t cmdline_buf_size = 4096;

namespace {

// The number at the start of the value as strtol reads it, low 32 bits, times
// 1024 for a trailing k or K; computed wide so the product cannot overflow.
std::int32_t parse_buf_size(const char* v) {
  long n = strtol(v, nullptr, 10);
  std::int64_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  std::size_t len = strlen(v);
  if (len > 0 && (v[len - 1] == 'k' || v[len - 1] == 'K')) r *= 1024;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r)));
}

}  // namespace

void load_capture_config() {
  const char* cc = cached_getenv("TOLMARIX_SITE_CC");
  if (!cc) {
    write_stderr_and_log("[ERROR] capture: TOLMARIX_SITE_CC not set; must use tolmarix-build\n");
    abort();
  }
  const char* reason = nullptr;
  site_compilers = parse_site_compilers(cc, &reason);
  if (!site_compilers) {
    write_stderr_and_log("[ERROR] capture: ");
    write_stderr_and_log(reason);
    write_stderr_and_log("\n");
    abort();
  }

  const char* dis = cached_getenv("TOLMARIX_DISENGAGE_EXES");
  if (dis) {
    // A list saved cut at start-up is too long, whatever length is left.
    if (cached_value_is_cut("TOLMARIX_DISENGAGE_EXES")) {
      disengage_exes = nullptr;
      reason = "$TOLMARIX_DISENGAGE_EXES string too long";
    } else {
      disengage_exes = parse_disengage_exes(dis, &reason);
    }
    if (!disengage_exes) {
      write_stderr_and_log("[WARNING] capture: ");
      write_stderr_and_log(reason);
      write_stderr_and_log("\n");
    }
  }

  if (cached_getenv("TOLMARIX_DEBUG")) capture_debug = 1;
  bin_dir = cached_getenv("TOLMARIX_BIN");
  emit_dir = cached_getenv("TOLMARIX_EMIT");
  java_config = cached_getenv("TOLMARIX_JAVA_CONFIG");
  build_log_path = cached_getenv("TOLMARIX_OUTPUT");
  temp_dir = cached_getenv("TOLMARIX_TEMP");

  const char* size = cached_getenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE");
  if (!size) return;
  cmdline_buf_size = parse_buf_size(size);
  log_or_abort("\n[CAPTURE] Overriding default size of command line buffer (");
  write_debug_int(4096);
  log_or_abort(" bytes)\n");
  log_or_abort("[CAPTURE] New buffer size is ");
  write_debug_int(cmdline_buf_size);
  log_or_abort(" bytes\n\n");
}

}  // namespace capture
