// The per-call settings, reread at the start of every intercepted call so
// that each decision sees the current values. Pointers point into the
// snapshot or the live environment; nothing is copied or freed.
#include <stdlib.h>
#include <string.h>

#include "config/config.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

extern char** environ;

namespace capture {

constinit const char* const* site_compilers = nullptr;
constinit const char* const* disengage_exes = nullptr;
constinit const char* bin_dir = nullptr;
constinit const char* emit_dir = nullptr;
constinit const char* java_config = nullptr;
constinit const char* temp_dir = nullptr;
constinit std::int32_t cmdline_buf_size = 4096;

namespace {

// The variables read on every call. Those absent from the snapshot are read
// live; one pass over the environment finds them all, instead of a getenv
// scan of a possibly huge environment per variable.
enum setting { site_cc, disengage, debug, bin, emit, java, output, temp, buf_size, setting_count };
constexpr const char* setting_names[setting_count] = {
    "TOLMARIX_SITE_CC", "TOLMARIX_DISENGAGE_EXES", "TOLMARIX_DEBUG",
    "TOLMARIX_BIN",     "TOLMARIX_EMIT",           "TOLMARIX_JAVA_CONFIG",
    "TOLMARIX_OUTPUT",  "TOLMARIX_TEMP",           "TOLMARIX_JAVA_CMD_LINE_BUF_SIZE"};

// Each setting's first snapshot row (snapshot_row_count: none) and name
// length, found at compile time rather than by a search per call.
struct setting_key {
  std::size_t row;
  std::size_t len;
};
constexpr setting_key key_of(int i) { return {snapshot_row_of(setting_names[i]), text_len(setting_names[i])}; }
static_assert(setting_count == 9, "one key per setting");
constexpr setting_key setting_keys[setting_count] = {key_of(0), key_of(1), key_of(2), key_of(3), key_of(4),
                                                     key_of(5), key_of(6), key_of(7), key_of(8)};

struct settings_view {
  const char* value[setting_count];
};

// Where each setting stands in the live environment, from the last walk of
// it. A process calls us again and again with the same environ (make, a
// shell), and a walk of a large environment per call costs more than all the
// rest of the call; so the walk is redone only when environ may have
// changed: another array, another length or last entry (setenv appends,
// unsetenv shifts), or another string in a slot where a setting stood
// (setenv of an existing name replaces the slot's string). A program that
// writes a setting's entry into some other slot of environ by hand is not
// seen until one of those changes.
struct live_settings {
  char** env;  // the environ walked; null: no walk yet
  std::size_t count;
  char* last;                        // env[count - 1], null when count is 0
  char** slot[setting_count];        // where the setting's entry stood, or null
  const char* entry[setting_count];  // that entry
};
constinit live_settings live = {};
constinit bool live_walked = false;

bool live_unchanged() {
  char** env = environ;
  if (!live_walked || env != live.env) return false;
  if (!env) return true;
  if (env[live.count] != nullptr || (live.count > 0 && env[live.count - 1] != live.last)) return false;
  for (int i = 0; i < setting_count; ++i)
    if (live.slot[i] && *live.slot[i] != live.entry[i]) return false;
  return true;
}

void walk_live() {
  live = {};
  live.env = environ;
  live_walked = true;
  std::size_t n = 0;
  for (char** e = environ; e && *e; ++e, ++n) {
    // Compared only with the settings whose names are as long as theirs.
    const char* text = *e;
    const std::size_t len = suite_entry_name_len(text);
    if (len == 0) continue;
    for (int i = 0; i < setting_count; ++i) {
      if (setting_keys[i].len != len || live.slot[i]) continue;
      if (same_suite_name(text, setting_names[i], len)) {
        live.slot[i] = e;
        live.entry[i] = text;
      }
    }
  }
  live.count = n;
  live.last = n > 0 ? environ[n - 1] : nullptr;
}

// cached_getenv for every setting at once: the same answers.
void read_settings(settings_view* v) {
  bool need_live = false;
  bool from_snapshot[setting_count];
  for (int i = 0; i < setting_count; ++i) {
    const setting_key& k = setting_keys[i];
    v->value[i] = snapshot_getenv_at(k.row, setting_names[i], k.len, &from_snapshot[i]);
    if (!from_snapshot[i]) need_live = true;
  }
  if (!need_live) return;
  if (!live_unchanged()) walk_live();
  for (int i = 0; i < setting_count; ++i)
    if (!from_snapshot[i] && live.slot[i]) v->value[i] = live.entry[i] + setting_keys[i].len + 1;
}

// The number at the start of the value as strtol reads it, low 32 bits, times
// 1024 for a trailing k or K; computed wide so the product cannot overflow.
std::int32_t parse_buf_size(const char* v) {
  long n = strtol(v, nullptr, 10);
  std::int64_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
  std::size_t len = text_len(v);
  if (len > 0 && (v[len - 1] == 'k' || v[len - 1] == 'K')) r *= 1024;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r)));
}

}  // namespace

void load_capture_config() {
  settings_view v;
  read_settings(&v);
  const char* cc = v.value[site_cc];
  // Without a usable site-compiler list no compile can be recognised: going
  // on would run the build uncaptured and report it as captured.
  if (!cc) {
    write_stderr_and_log("[ERROR] capture: TOLMARIX_SITE_CC not set; must use tolmarix-build\n");
    capture_abort();
  }
  const char* reason = nullptr;
  site_compilers = parse_site_compilers(cc, &reason);
  if (!site_compilers) {
    write_stderr_and_log("[ERROR] capture: ");
    write_stderr_and_log(reason);
    write_stderr_and_log("\n");
    capture_abort();
  }

  const char* dis = v.value[disengage];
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

  if (v.value[debug]) capture_debug = 1;
  bin_dir = v.value[bin];
  emit_dir = v.value[emit];
  java_config = v.value[java];
  build_log_path = v.value[output];
  temp_dir = v.value[temp];

  const char* size = v.value[buf_size];
  if (!size) return;
  cmdline_buf_size = parse_buf_size(size);
  log_or_abort("\n[CAPTURE] Overriding default size of command line buffer (");
  log_int(4096);
  log_or_abort(" bytes)\n");
  log_or_abort("[CAPTURE] New buffer size is ");
  log_int(cmdline_buf_size);
  log_or_abort(" bytes\n\n");
}

}  // namespace capture
