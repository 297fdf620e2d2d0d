// The Java command-line rewrite: options from the Java configuration, or the
// lines of the per-compiler argument file, inserted right after the compiler.
// May run in a vfork child about to exec: every block is scratch memory of
// the call (given back when the rewrite returns) or the caller's result
// block, each sized from the call and bounded.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "memory/memory.h"
#include "path/path.h"
#include "process/process.h"
#include "translator/translator.h"

namespace capture {
namespace {

constexpr std::size_t path_buffer_bytes = 4096;
// The translator writes a few option lines. A larger file is not one of its
// files and must not claim that much of the call's scratch memory.
constexpr std::size_t argfile_max_bytes = std::size_t{64} * 1024;
// Room the caller sets aside for the argument file's lines, which only this
// function gets to see; a file that needs more gets the size advice.
constexpr std::size_t argfile_result_allowance = std::size_t{16} * 1024;

constexpr const char java14_warning[] =
    "\n[WARNING] Build capture of compilations that use Java 1.4 tools is no longer supported.\n"
    "Please use a supported version of Java tools (1.5 or 1.6), or see documentation for\n"
    "tolmarix-emit-java for a way to manually specify the classfiles and source files to the "
    "analysis\nwithout relying on build capture.\n\n";

// What ph_take hands out for a request of n (n > 0).
constexpr std::size_t taken(std::size_t n) { return ((n - 1) & ~static_cast<std::size_t>(7)) + 8; }

// A block of what the call needs, never below the configured size.
std::size_t block_bytes(std::size_t need) {
  std::size_t floor = cmdline_block_bytes(cmdline_buf_size);
  return need > floor ? need : floor;
}

bool already_rewritten(const char* arg) {
  return strncmp(arg, "-Dtolmarix.", 11) == 0 || strncmp(arg, "-J-Dtolmarix.", 13) == 0;
}

std::size_t count_hashes(const char* text) {
  std::size_t count = 0;
  for (const char* p = text; *p; ++p) count += *p == '#';
  return count;
}

// Only the size advice uses it, so it wraps as 32-bit arithmetic.
std::uint32_t size_estimate(const char* config, std::size_t hashes, const char* argv0, std::size_t n) {
  auto len = [](const char* s) { return static_cast<std::uint32_t>(s ? strlen(s) : 0); };
  const char* slash = strrchr(bin_dir, '/');
  std::uint32_t bin_part = slash ? static_cast<std::uint32_t>(slash - bin_dir) : 1;  // "."
  return bin_part + len(emit_dir) + len(build_log_path) + len(config) + len(temp_dir) + len(argv0) +
         8 * static_cast<std::uint32_t>(hashes + n) + 17;
}

// The two "[ERROR]" lines; need is all that the failing block would have had
// to hold, so one raise of the buffer size is enough when it is within bounds.
char** size_failure(std::uint32_t estimate, std::size_t need) {
  std::uint32_t need32 = need > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(need);
  std::uint32_t advice = need32 > estimate ? need32 : estimate;
  char digits[16];
  snprintf(digits, sizeof digits, "%u", advice);
  log_or_abort("[ERROR] Current size of command line buffer (");
  log_int(cmdline_buf_size);
  log_or_abort(" bytes) is not enough to inject necessary java-specific arguments\n");
  log_or_abort("[ERROR] Use --java-cmd-line-buf-size option to set buffer size to at least ");
  log_or_abort(digits);
  log_or_abort(" bytes.\n");
  return nullptr;
}

void create_marker(const char* variable) {
  const char* path = cached_getenv(variable);
  if (!path || access(path, F_OK) == 0) return;
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);  // a failed creation is not worth a message
}

// Scan of the entries before the one for `resolved`. The end of the table
// also ends an entry and the list, so a text without its closing tokens (or
// without any '#') is read without ever passing the table.
struct entry_scan {
  char** match;  // the matching pathname's slot, or null
  bool template_seen;
};

entry_scan scan_entries(char** tokens, const char* resolved) {
  entry_scan scan{nullptr, false};
  char** t = tokens;
  if (!*t || !**t) return scan;
  for (;;) {
    if (strcmp(*t, resolved) == 0) {
      scan.match = t;
      return scan;
    }
    for (++t; *t && **t; ++t)
      if (strcmp(*t, "TEMPLATE") == 0) scan.template_seen = true;
    if (!*t) return scan;
    ++t;  // past the closing empty token: the next pathname
    if (!*t || !**t) return scan;
  }
}

// The result over `count` arguments stored one after the other from `first`
// (options in the split configuration, or lines cut in the file's text).
char** build_result(pseudoheap* heap, std::size_t n, char* const* argv, const char* first, std::size_t count,
                    std::uint32_t estimate) {
  std::size_t need = 8 * (n + count + 1);
  const char* p = first;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t len = strlen(p);
    need += taken(len + 1);
    p += len + 1;
  }
  if (need > static_cast<std::size_t>(heap->remaining)) return size_failure(estimate, need);

  auto** result = static_cast<char**>(ph_take(heap, 8 * (n + count + 1)));
  CAPTURE_CHECK(result != nullptr);
  std::size_t out = 0;
  result[out++] = argv[0];
  p = first;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t len = strlen(p);
    auto* copy = static_cast<char*>(ph_take(heap, len + 1));
    CAPTURE_CHECK(copy != nullptr);
    memcpy(copy, p, len + 1);
    result[out++] = copy;
    p += len + 1;
  }
  for (std::size_t i = 1; i < n; ++i) result[out++] = argv[i];
  result[out] = nullptr;
  return result;
}

char** reject_argument_file(const char* name, const char* reason, int fd) {
  if (fd >= 0) close(fd);
  log_or_abort("[CAPTURE] ERROR: Not using argument file ");
  log_or_abort(name);
  log_or_abort(": ");
  log_or_abort(reason);
  log_or_abort("\n");
  return nullptr;
}

// Null when the opened file may be used. The name is predictable, so only a
// file that nobody but its owner (the user or root) can have written counts.
const char* unsafe_reason(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != getuid() && st.st_uid != 0) return "it is not owned by the user or root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "it is writable by group or others";
  if (static_cast<std::uintmax_t>(st.st_size) > argfile_max_bytes) return "it is larger than 65536 bytes";
  return nullptr;
}
static_assert(argfile_max_bytes == 65536, "the message above names the bound");

// Content only: when a newer file is renamed over the name, the one we hold
// is unlinked, which changes its ctime but not a byte of it.
bool same_content_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// No memory could be mapped for the rewrite's blocks: the compile runs
// unchanged, as for any rewrite that cannot be done.
char** no_memory() {
  log_or_abort("[ERROR] capture: no memory for the Java command-line rewrite; the compile runs unchanged\n");
  return nullptr;
}

void log_file_error(const char* what, const char* name, const char* tail) {
  log_or_abort(what);
  log_or_abort(name);
  log_or_abort(tail);
}

}  // namespace

std::size_t java_result_block_bytes(int argc, char* const* argv) {
  (void)argv;  // only the count matters: the result points at the caller's strings
  std::size_t n = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
  // Configured options: each non-empty token, copied, with its pointer.
  std::size_t options = 0;
  if (java_config) {
    std::size_t len = 0;
    for (const char* p = java_config; *p; ++p) {
      if (*p != '#') {
        ++len;
        continue;
      }
      if (len) options += taken(len + 1) + 8;
      len = 0;
    }
  }
  std::size_t inserted = options > argfile_result_allowance ? options : argfile_result_allowance;
  std::size_t bytes = block_bytes(8 * (n + 1) + inserted);
  return bytes > cmdline_block_max_bytes ? cmdline_block_max_bytes : bytes;
}

namespace {

// The settings a rewrite cannot go without; a build that lacks them was not
// started by the driver, and a Java compile must not run uncaptured.
void require_java_settings() {
  const char* missing = !bin_dir          ? "TOLMARIX_BIN"
                        : !emit_dir       ? "TOLMARIX_EMIT"
                        : !build_log_path ? "TOLMARIX_OUTPUT"
                                          : nullptr;
  if (!missing) return;
  char message[96];
  snprintf(message, sizeof message, "[CAPTURE] Error: Environment variable %s is not defined\n", missing);
  write_stderr_and_log(message);
  capture_abort();
}

// Cuts the copy of the configuration at each '#' into tokens (the table has
// one slot per '#' and the null); text after the last '#' belongs to no token.
void split_tokens(char* copy, char** tokens) {
  std::size_t count = 0;
  char* start = copy;
  for (char* p = copy; *p; ++p) {
    if (*p != '#') continue;
    *p = '\0';
    tokens[count++] = start;
    start = p + 1;
  }
  tokens[count] = nullptr;
}

// The options of a matching entry, up to JAVA14_DISABLED (which warns and
// stops the list). Null when the entry gives nothing and a template decides.
char** rewrite_from_entry(pseudoheap* heap, std::size_t n, char* const* argv, const entry_scan& scan,
                          std::uint32_t estimate, bool* decided) {
  *decided = true;
  char** first = scan.match + 1;
  std::size_t gathered = 0;
  bool java14 = false;
  for (char** t = first; *t && **t; ++t) {
    if (strcmp(*t, "JAVA14_DISABLED") == 0) {
      java14 = true;  // the options after it are not looked at
      break;
    }
    ++gathered;
  }
  if (java14) {
    log_or_abort(java14_warning);
    create_marker("TOLMARIX_JAVA14_WARNING_FILE");
  }
  if (gathered) return build_result(heap, n, argv, *first, gathered, estimate);
  if (java14 && !scan.template_seen) return build_result(heap, n, argv, "", 0, estimate);
  *decided = false;
  return nullptr;
}

// Opens the argument file for reading and judges what was opened; -1 (with
// its log line) when it must not be used. *st: the opened file's state.
int open_argument_file(const char* name, struct stat* st) {
  struct stat by_name;
  if (stat(name, &by_name) != 0) {
    log_file_error("[CAPTURE] ERROR: Cannot stat file ", name, " \n");
    return -1;
  }
  // O_NONBLOCK: a FIFO planted at the name must not hang the build.
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return reject_argument_file(name, "it is a symbolic link", -1), -1;
    log_file_error("[CAPTURE] ERROR: Cannot open file ", name, " for reading\n");
    return -1;
  }
  // Everything below judges the file that was opened, not whatever the name
  // denotes by now.
  if (fstat(fd, st) != 0) {
    close(fd);
    log_file_error("[CAPTURE] ERROR: Cannot stat file ", name, " \n");
    return -1;
  }
  if (const char* reason = unsafe_reason(*st)) return reject_argument_file(name, reason, fd), -1;
  return fd;
}

// Reads the whole opened file into text (size + 1 bytes) and closes it; false
// (with its log line) when it cannot be read or changed meanwhile.
bool read_argument_file(int fd, const char* name, const struct stat& before, char* text) {
  const std::size_t size = static_cast<std::size_t>(before.st_size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, text + got, size - got);
    if (r < 0) {
      close(fd);
      log_file_error("[CAPTURE] ERROR: Cannot read from file ", name, " \n");
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // The translator renames a finished file into place and never writes it
  // again, so a file still being written cannot be one of its files: it must
  // end where fstat said and be unchanged after the read.
  char probe;
  ssize_t extra = read(fd, &probe, 1);
  struct stat after;
  bool stable = got == size && extra == 0 && fstat(fd, &after) == 0 && same_content_state(before, after);
  if (!stable) return reject_argument_file(name, "it changed while it was read", fd), false;
  close(fd);
  text[got] = '\0';
  return true;
}

// Lines: each '\n' ends one; a non-empty rest is one more; the text ends at
// its first NUL. Cut in place, so the arguments lie one after the other.
std::size_t cut_lines(char* text) {
  std::size_t len = strlen(text);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] != '\n') continue;
    text[i] = '\0';
    ++lines;
  }
  if (len && text[len - 1] != '\0') ++lines;
  return lines;
}

// The configuration cut at each '#' into tokens: a copy with its table, in a
// block of the call's scratch. Null after the size advice or the no-memory line.
char** config_tokens(const char* config, std::size_t hashes, std::uint32_t estimate) {
  const std::size_t config_len = strlen(config);
  const std::size_t table_need = taken(config_len + 1) + 8 * (hashes + 1);
  if (table_need > cmdline_block_max_bytes) return size_failure(estimate, table_need);
  const std::size_t table_bytes = block_bytes(table_need);
  pseudoheap table_heap;
  ph_init(&table_heap, scratch_take(table_bytes), static_cast<std::int32_t>(table_bytes));
  auto* copy = static_cast<char*>(ph_take(&table_heap, config_len + 1));
  auto** tokens = static_cast<char**>(ph_take(&table_heap, 8 * (hashes + 1)));
  if (!copy || !tokens) return no_memory();
  memcpy(copy, config, config_len + 1);
  split_tokens(copy, tokens);
  return tokens;
}

// No entry names the compiler and no template covers it: the compile runs
// with nothing inserted, and the mismatch marker file says so.
char** path_mismatch(pseudoheap* result_heap, std::size_t n, char* const* argv, const char* resolved,
                     std::uint32_t estimate) {
  log_or_abort("[WARNING]: Ignoring Java compile: pathname matches no configured pathname:\n");
  log_or_abort(resolved);
  log_or_abort(" \n");
  create_marker("TOLMARIX_COMPILER_PATH_MISMATCH_FILE");
  return build_result(result_heap, n, argv, "", 0, estimate);
}

// TOLMARIX_TEMP/<argv[0]'s file name>__<resolved, '/' made '_'>.cmdline, in a
// block of the call's scratch that text_heap then hands out, with room for
// the translator's vector (n + 3 slots) after the name. Null after its log
// line. Rewrites resolved in place.
char* argument_file_name(pseudoheap* text_heap, char* base_buffer, char* resolved, std::size_t n,
                         std::uint32_t estimate) {
  if (!temp_dir) {
    log_or_abort(
        "[CAPTURE] ERROR: Environment variable TOLMARIX_TEMP is not defined; "
        "cannot use the Java argument file\n");
    return nullptr;
  }
  for (char* p = resolved; *p; ++p)
    if (*p == '/') *p = '_';
  const char* base = basename(base_buffer);
  const std::size_t name_len = strlen(base) + strlen(temp_dir) + strlen(resolved) + 12;
  const std::size_t text_need = taken(name_len) + 8 * (n + 3);
  if (text_need > cmdline_block_max_bytes) return size_failure(estimate, text_need), nullptr;
  const std::size_t text_bytes = block_bytes(text_need);
  ph_init(text_heap, scratch_take(text_bytes), static_cast<std::int32_t>(text_bytes));
  auto* name = static_cast<char*>(ph_take(text_heap, name_len));
  if (!name) return no_memory(), nullptr;
  snprintf(name, name_len, "%s/%s__%s.cmdline", temp_dir, base, resolved);
  return name;
}

// Runs the translator for this compile: to write the argument file when it
// is not there yet (only the file it leaves counts); otherwise the compile is
// a compile of its own, which the translator records on its own command line.
void run_translator_for_argument_file(pseudoheap* text_heap, char* name, std::size_t n, char* const* argv,
                                      char* const* envp) {
  if (access(name, F_OK) == 0) {
    run_translator(argv, envp);
    return;
  }
  auto** vec = static_cast<char**>(ph_take(text_heap, 8 * (n + 3)));
  CAPTURE_CHECK(vec != nullptr);
  vec[0] = const_cast<char*>("--inject-capture-argfile");
  vec[1] = name;
  for (std::size_t i = 0; i < n; ++i) vec[2 + i] = argv[i];
  vec[n + 2] = nullptr;
  run_translator(vec, envp);
}

// The argument file's lines inserted after the compiler, once the opened file
// passed its checks and was read whole; null after its log line.
char** argument_file_result(pseudoheap* result_heap, const char* name, std::size_t n, char* const* argv,
                            std::uint32_t estimate) {
  struct stat st;
  int fd = open_argument_file(name, &st);
  if (fd < 0) return nullptr;
  auto* text = static_cast<char*>(scratch_take(static_cast<std::size_t>(st.st_size) + 1));
  if (!text) {
    close(fd);
    return no_memory();
  }
  if (!read_argument_file(fd, name, st, text)) return nullptr;
  return build_result(result_heap, n, argv, text, cut_lines(text), estimate);
}

}  // namespace

char** inject_java_args(pseudoheap* result_heap, int argc, char* const* argv, char* const* envp, const char* program) {
  if (!argv || argc < 2 || !argv[0]) return nullptr;  // nothing to put options behind
  scratch_scope scope;  // the blocks below are given back on return; the result is in result_heap
  const std::size_t n = static_cast<std::size_t>(argc - 1);
  if (n >= 3 && already_rewritten(argv[2])) return nullptr;
  if (n >= 4 && already_rewritten(argv[3])) return nullptr;
  require_java_settings();

  const char* config = java_config ? java_config : "";
  const std::size_t hashes = count_hashes(config);
  const std::uint32_t estimate = size_estimate(config, hashes, argv[0], n);
  char** tokens = config_tokens(config, hashes, estimate);
  if (!tokens) return nullptr;
  auto* base_buffer = static_cast<char*>(scratch_take(path_buffer_bytes));
  auto* resolved = static_cast<char*>(scratch_take(path_buffer_bytes));
  if (!base_buffer || !resolved) return no_memory();
  bounded_copy(base_buffer, argv[0], path_buffer_bytes);
  // The entry is chosen by the file that is executed, which argv[0] need not name.
  const char* target = program ? program : argv[0];
  if (!resolve_full_path(target, resolved)) {
    log_file_error("[CAPTURE] Cannot resolve full path to binary ", target, "\n");
    return nullptr;
  }

  const entry_scan scan = scan_entries(tokens, resolved);
  if (scan.match) {
    bool decided;
    char** result = rewrite_from_entry(result_heap, n, argv, scan, estimate, &decided);
    if (decided) return result;
  }
  if (!scan.template_seen) return path_mismatch(result_heap, n, argv, resolved, estimate);

  pseudoheap text_heap;
  char* name = argument_file_name(&text_heap, base_buffer, resolved, n, estimate);
  if (!name) return nullptr;
  run_translator_for_argument_file(&text_heap, name, n, argv, envp);
  return argument_file_result(result_heap, name, n, argv, estimate);
}

}  // namespace capture
