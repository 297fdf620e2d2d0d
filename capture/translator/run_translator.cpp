// The translator run: fork, exec tolmarix-translate on the compile's command
// line in the child, wait for it in the parent and log how it ended. The parent
// may be a vfork child of the build, so its side takes no heap; only the forked
// child (a private copy of everything) uses malloc and child_envp.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "translator/translator.h"

namespace capture {

namespace {

constexpr char translate_name[] = "/tolmarix-translate";
constexpr int waitpid_status_unset = 123456;

// The first byte inline: most entries of a large environment fail there.
bool is_preload_entry(const char* entry) { return entry[0] == 'L' && strncmp(entry, "LD_PRELOAD", 10) == 0; }

// The mended case of a missing TOLMARIX_BIN ends like a failed exec.
[[noreturn]] void fail_no_bin_dir() {
  write_stderr_and_log("[ERROR] capture: failed to exec tolmarix-translate: TOLMARIX_BIN is not set\n");
  abort();
}

char* translator_path() {
  const char* bin = cached_getenv("TOLMARIX_BIN");
  if (bin == nullptr) fail_no_bin_dir();
  std::size_t bin_len = strlen(bin);
  char* path = static_cast<char*>(malloc(bin_len + sizeof(translate_name)));
  CAPTURE_CHECK_MSG(path != nullptr, "tolmarix_translate");
  memcpy(path, bin, bin_len);
  memcpy(path + bin_len, translate_name, sizeof(translate_name));
  return path;
}

void log_working_directory() {
  long size = pathconf(".", _PC_PATH_MAX);
  if (size <= 0) return;
  char* dir = static_cast<char*>(malloc(static_cast<std::size_t>(size)));
  if (dir == nullptr) return;
  if (getcwd(dir, static_cast<std::size_t>(size)) != nullptr) {
    write_pid_prefix();
    log_or_abort("CWD: ");
    log_or_abort(dir);
    log_or_abort("\n");
  }
  free(dir);
}

// Fills child_envp (this process's private copy): the source without any
// LD_PRELOAD* entry, then the non-empty snapshot rows. The source's share is
// bounded while it is copied so that the snapshot rows and the terminator
// always fit; what is dropped is reported once.
char** build_translator_env(char* const* envp) {
  char* const* source = envp != nullptr ? envp : environ;
  long new_env_size = (source != nullptr ? argv_count(source) : 0) + long{snapshot_row_count};

  // The snapshot entries handed on: a row cut at start-up only as its whole
  // live value, never as if the cut text were whole.
  const char* rows[snapshot_row_count];
  std::size_t snapshot_used = 0;
  for (std::size_t row = 0; row < snapshot_row_count; ++row) {
    if (snapshot_len[row] == 0) continue;  // an empty row's page stays untouched
    const char* entry = snapshot_row_text(row);
    if (entry[0] == '\0' || is_preload_entry(entry)) continue;
    if (snapshot_cut[row]) {
      const char* live = getenv(snapshot_names[row]);
      if (!live) continue;
      entry = live - strlen(snapshot_names[row]) - 1;  // environ holds NAME=value in one string
    }
    rows[snapshot_used++] = entry;
  }
  const std::size_t source_room = child_env_slots - 1 - snapshot_used;

  char** new_envp = child_envp;
  char** ptr = new_envp;
  std::int32_t dropped = 0;
  for (char* const* e = source; e != nullptr && *e != nullptr; ++e) {
    if (is_preload_entry(*e)) continue;
    if (static_cast<std::size_t>(ptr - new_envp) < source_room)
      *ptr++ = *e;
    else
      ++dropped;
  }
  for (std::size_t k = 0; k < snapshot_used; ++k) *ptr++ = const_cast<char*>(rows[k]);
  *ptr++ = nullptr;
  CAPTURE_CHECK_MSG(ptr - new_envp <= new_env_size, "ptr - new_envp <= new_env_size");

  if (dropped > 0) {
    log_or_abort("[WARNING] capture: environment too large for tolmarix-translate, dropped ");
    write_debug_int(dropped);
    log_or_abort(" entries\n");
  }
  return new_envp;
}

}  // namespace

void exec_translator(char* const* argv, char* const* envp) {
  char* tolmarix_translate = translator_path();

  // A null vector counts as empty: the translator then gets only its path.
  int nargs = argv_count(argv);
  char** new_argv = static_cast<char**>(malloc((static_cast<std::size_t>(nargs) + 1) * sizeof(char*)));
  CAPTURE_CHECK_MSG(new_argv != nullptr, "new_argv");
  char** p = new_argv;
  *p++ = tolmarix_translate;
  for (char* const* a = argv; a != nullptr && *a != nullptr; ++a) *p++ = *a;
  *p++ = nullptr;
  CAPTURE_CHECK_MSG(p - new_argv == nargs + 1, "p - new_argv == nargs+1");

  if (!zero_verbosity) {
    log_working_directory();
    log_command_line("COMPILING", new_argv);
  }

  char** new_envp = build_translator_env(envp);

  orig_execve(tolmarix_translate, new_argv, new_envp);
  int exec_errno = errno;
  write_stderr_and_log("[ERROR] capture: failed to exec ");
  errno = exec_errno;
  fatal_error(tolmarix_translate);
}

void run_translator(char* const* argv, char* const* envp) {
  int saved_errno = errno;
  build_log_close();
  // Other threads go on meanwhile: the program's own fork handlers may need
  // them, and a multi-threaded spawner's compiles overlap. The log is closed,
  // so no buffered state is shared across the pause.
  bool paused = call_lock_pause();
  pid_t pid = fork();
  if (pid == -1) {
    int fork_errno = errno;
    call_lock_resume(paused);
    build_log_reset();
    errno = fork_errno;
    fatal_error("[ERROR] capture: fork");
  }
  if (pid == 0) {
    build_log_reset();
    exec_translator(argv, envp);
  }

  int status = waitpid_status_unset;
  // The parent's reset waits until the lock is ours again: while paused, the
  // log state belongs to whichever thread holds the lock.
  if (!paused) build_log_reset();
  while (waitpid(pid, &status, 0) != pid) {
    if (errno == EINTR) {
      if (capture_debug) {
        call_lock_resume(paused);
        if (paused) build_log_reset();
        log_or_abort("waitpid returned EINTR (status=");
        write_debug_int(status);
        log_or_abort("), restarting it\n");
        build_log_close();
        paused = call_lock_pause();
      }
      continue;
    }
    int wait_errno = errno;
    call_lock_resume(paused);
    if (paused) build_log_reset();
    paused = false;
    errno = wait_errno;
    if (errno == ECHILD) {
      log_or_abort("[WARNING] waitpid claims child pid ");
      write_debug_int(pid);
      log_or_abort(" does not exist, so I don't know what happened to tolmarix-translate (bug 5669)\n");
      errno = saved_errno;
      return;
    }
    fatal_error("[ERROR] capture: waitpid");
  }
  call_lock_resume(paused);
  if (paused) build_log_reset();

  int low_bits = status & 0x7f;
  if (low_bits == 0) {
    int code = (status >> 8) & 0xff;
    if (code == 0) {
      if (capture_debug) log_or_abort("tolmarix-translate finished successfully\n");
    } else {
      log_or_abort("tolmarix-translate exited with non-zero status: ");
      write_debug_int(code);
      log_or_abort("\n");
    }
  } else if (low_bits != 0x7f) {
    log_or_abort("tolmarix-translate died by signal: ");
    write_debug_int(low_bits);
    log_or_abort("\n");
  } else {
    log_or_abort("tolmarix-translate died in a mysterious fashion indeed!\n");
  }
  errno = saved_errno;
}

}  // namespace capture
