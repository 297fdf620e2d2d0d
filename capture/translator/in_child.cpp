// The started process's half of a moved translation: a compile started with
// posix_spawn or posix_spawnp (or exec'd while the build's vfork is real) has
// its translator run here, by our constructor, before the compiler's own code.
// The translator still ends before the compile starts, but the spawning
// process (make, ninja) is not held up while it runs. It gets the environment
// it would have had in the caller: the caller's entries with the caller's
// marker values, then the caller's start-up rows.
#include <errno.h>
#include <sys/mman.h>

#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

namespace {

constexpr std::size_t marker_count = seen_marker_carried;
constexpr std::size_t marker_text_bytes = 48;  // NAME=value of a marker with a carried value, terminated
static_assert(text_len("TOLMARIX_IS_COMPILER_DESCENDANT") + 1 + carried_value_max + 1 <= marker_text_bytes);

std::size_t marker_row(std::size_t k) {
  constexpr std::size_t rows[marker_count] = {snapshot_row_of(marker_names[0]), snapshot_row_of(marker_names[1]),
                                              snapshot_row_of(marker_names[2])};
  return rows[k];
}

char* marker_text(char* out, std::size_t k, const carried_value& v) {
  const std::size_t n = text_len(marker_names[k]);
  copy_bytes(out, marker_names[k], n);
  out[n] = '=';
  copy_bytes(out + n + 1, v.text, v.len);
  out[n + 1 + v.len] = '\0';
  return out;
}

bool names_marker(const char* entry, std::size_t k) {
  const std::size_t n = text_len(marker_names[k]);
  return same_prefix(entry, marker_names[k], n) && entry[n] == '=';
}

// This process's own rows again, as start-up read them (the first entry of
// each name).
void restore_own_rows(char** env) {
  for (std::size_t k = 0; k < marker_count; ++k) {
    char* const* e = find_env_entry(marker_names[k], env);
    if (e)
      set_snapshot_row(marker_row(k), *e);
    else
      clear_snapshot_row(marker_row(k));
  }
}

// The translator run with the caller's view: the restored rows at the front
// of this environment are the caller's start-up rows (which the translator
// gets after the entries anyway), the first entry of each marker gets the
// caller's value back, and the marker rows are the caller's while it runs.
void run_with_caller_view(char* const* argv, const seen_marker& m) {
  char** env = environ;
  const std::size_t count = static_cast<std::size_t>(argv_count(env)) - 1;
  // Slot 0 held the marker, which start-up left as the used one.
  const std::size_t lead = count > 0 && same_prefix(env[0], seen_marker_name, sizeof(seen_marker_name) - 1) ? 1 : 0;
  const std::size_t skip = lead + m.restored < count ? lead + m.restored : count;
  const std::size_t slots = count - skip + 1;
  const std::size_t bytes = slots * sizeof(char*) + 2 * marker_count * marker_text_bytes;
  void* block = sys::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    run_translator(argv, nullptr);  // this process's view is better than none
    return;
  }
  auto** source = static_cast<char**>(block);
  char* texts = static_cast<char*>(block) + slots * sizeof(char*);
  bool replaced[marker_count] = {};
  std::size_t out = 0;
  for (std::size_t i = skip; i < count; ++i) {
    char* entry = env[i];
    for (std::size_t k = 0; k < marker_count; ++k)
      if (!replaced[k] && m.entry_value[k].present && names_marker(entry, k)) {
        replaced[k] = true;
        entry = marker_text(texts + k * marker_text_bytes, k, m.entry_value[k]);
      }
    source[out++] = entry;
  }
  source[out] = nullptr;
  for (std::size_t k = 0; k < marker_count; ++k) {
    if (m.row_value[k].present)
      set_snapshot_row(marker_row(k), marker_text(texts + (marker_count + k) * marker_text_bytes, k, m.row_value[k]));
    else
      clear_snapshot_row(marker_row(k));
  }
  run_translator(argv, source);
  restore_own_rows(env);
  sys::munmap(block, bytes);
}

}  // namespace

namespace {

// A script's interpreter got [interpreter, its argument, the script's path,
// the caller's argv[1]...]: the translator gets the caller's vector again,
// its argv[0] from the marker. Null when this process's argv is not of that
// shape (then it is used as it is).
char** caller_argv_of_script(char* const* argv, const seen_marker& m, void** block, std::size_t* bytes) {
  const std::size_t words = m.interpreter_words;
  const std::size_t count = static_cast<std::size_t>(argv_count(argv)) - 1;
  if (!m.argv0.present || count < words) return nullptr;
  const std::size_t slots = count - words + 2;
  *bytes = slots * sizeof(char*) + m.argv0.len + 1;
  *block = sys::mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (*block == MAP_FAILED) return nullptr;
  auto** v = static_cast<char**>(*block);
  char* argv0 = static_cast<char*>(*block) + slots * sizeof(char*);
  copy_bytes(argv0, m.argv0.text, m.argv0.len);
  argv0[m.argv0.len] = '\0';
  std::size_t k = 0;
  v[k++] = argv0;
  for (std::size_t i = words; i < count; ++i) v[k++] = argv[i];
  v[k] = nullptr;
  return v;
}

}  // namespace

void run_moved_translation(char* const* argv, const seen_marker& m) {
  int saved_errno = errno;
  (void)real_execve();  // the translator's child execs with it and must not look it up
  void* argv_block = nullptr;
  std::size_t argv_bytes = 0;
  char* const* caller_argv = argv;
  if (m.interpreter_words)
    if (char** v = caller_argv_of_script(argv, m, &argv_block, &argv_bytes)) caller_argv = v;
  if (m.carried)
    run_with_caller_view(caller_argv, m);
  else
    run_translator(caller_argv, nullptr);
  if (argv_block) sys::munmap(argv_block, argv_bytes);
  build_log_close();
  errno = saved_errno;
}

}  // namespace capture
