// The translator run: start tolmarix-translate on the compile's command line
// in a child that shares this process's memory until it execs (clone with
// CLONE_VM | CLONE_VFORK, on a stack of its own), wait for it and log how it
// ended. A copy of the whole process (fork) costs a page-table copy and a
// page fault for every page either side writes afterwards, on every compile.
// Because the child writes this memory, it takes nothing from the heap: its
// strings and arrays are in one block mapped by the parent beforehand and
// unmapped after; the log state it leaves is reset by the parent.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"
#include "translator/translator.h"

namespace capture {

namespace {

constexpr char translate_name[] = "/tolmarix-translate";
constexpr int waitpid_status_unset = 123456;

// Any LD_PRELOAD* variable (LD_PRELOAD_32 and the like too): the translator
// runs without the library. The first byte inline: most entries fail there.
bool is_preload_family_entry(const char* entry) {
  return entry[0] == 'L' && same_prefix(entry, preload_prefix, preload_prefix_len - 1);
}

// A seen marker is for a process that loads the library, never the translator.
bool is_seen_marker_entry(const char* entry) {
  return entry[0] == 'T' && same_prefix(entry, seen_marker_name, sizeof(seen_marker_name) - 1) &&
         entry[sizeof(seen_marker_name) - 1] == '=';
}

// A missing TOLMARIX_BIN ends like a failed exec of the translator would.
[[noreturn]] void fail_no_bin_dir() {
  write_stderr_and_log("[ERROR] capture: failed to exec tolmarix-translate: TOLMARIX_BIN is not set\n");
  capture_abort();
}

// What the child needs, set aside by the parent: the child shares the parent's
// memory, so it must not allocate (an mmap of its own would outlive it in the
// parent).
struct translator_room {
  char* const* argv;
  char* const* envp;
  char** new_argv;  // argc + 2 slots
  char** new_envp;  // env_slots slots
  std::size_t env_slots;
  char* path;  // path_bytes
  std::size_t path_bytes;
  char* cwd;  // cwd_bytes (pathconf's answer), or null
  std::size_t cwd_bytes;
  sigset_t caller_mask;  // the signal mask to exec the translator with
};

char* translator_path(const translator_room& room) {
  const char* bin = cached_getenv("TOLMARIX_BIN");
  if (bin == nullptr) fail_no_bin_dir();
  std::size_t bin_len = text_len(bin);
  CAPTURE_CHECK_MSG(bin_len + sizeof(translate_name) <= room.path_bytes, "tolmarix_translate");
  copy_bytes(room.path, bin, bin_len);
  copy_bytes(room.path + bin_len, translate_name, sizeof(translate_name));
  return room.path;
}

void log_working_directory(const translator_room& room) {
  if (room.cwd == nullptr) return;
  if (getcwd(room.cwd, room.cwd_bytes) != nullptr) {
    write_pid_prefix();
    log_or_abort("CWD: ");
    log_or_abort(room.cwd);
    log_or_abort("\n");
  }
}

// Fills the room's array (as large as child_envp): the source without any
// LD_PRELOAD* entry, then the non-empty snapshot rows. The source's share is
// bounded while it is copied so that the snapshot rows and the terminator
// always fit; what is dropped is reported once.
char** build_translator_env(char* const* envp, const translator_room& room) {
  char* const* source = envp != nullptr ? envp : environ;
  long new_env_size = (source != nullptr ? argv_count(source) : 0) + long{snapshot_row_count};

  // The snapshot entries handed on: a row cut at start-up only as its whole
  // live value, never as if the cut text were whole.
  const char* rows[snapshot_row_count];
  std::size_t snapshot_used = 0;
  for (std::size_t row = 0; row < snapshot_row_count; ++row) {
    if (snapshot_len[row] == 0) continue;  // an empty row's page stays untouched
    const char* entry = snapshot_row_text(row);
    if (entry[0] == '\0' || is_preload_family_entry(entry)) continue;
    if (snapshot_cut[row]) {
      const char* live = getenv(snapshot_names[row]);
      if (!live) continue;
      entry = live - text_len(snapshot_names[row]) - 1;  // environ holds NAME=value in one string
    }
    rows[snapshot_used++] = entry;
  }
  // Bounded by the array the caller set aside: environ is shared with the
  // caller's other threads, and may have grown since it was counted.
  const std::size_t array_slots = room.env_slots;
  const std::size_t source_room = array_slots - 1 - snapshot_used;

  char** new_envp = room.new_envp;
  char** ptr = new_envp;
  std::int32_t dropped = 0;
  for (char* const* e = source; e != nullptr && *e != nullptr; ++e) {
    if (is_preload_family_entry(*e) || is_seen_marker_entry(*e)) continue;
    if (static_cast<std::size_t>(ptr - new_envp) < source_room)
      *ptr++ = *e;
    else
      ++dropped;
  }
  for (std::size_t k = 0; k < snapshot_used; ++k) *ptr++ = const_cast<char*>(rows[k]);
  *ptr++ = nullptr;
  CAPTURE_CHECK_MSG(static_cast<std::size_t>(ptr - new_envp) <= room.env_slots, "ptr - new_envp <= env_slots");
  CAPTURE_CHECK_MSG(ptr - new_envp <= new_env_size, "ptr - new_envp <= new_env_size");

  if (dropped > 0) {
    log_or_abort("[WARNING] capture: environment too large for tolmarix-translate, dropped ");
    log_int(dropped);
    log_or_abort(" entries\n");
  }
  return new_envp;
}

[[noreturn]] void exec_translator(const translator_room& room) {
  char* tolmarix_translate = translator_path(room);

  // A null vector counts as empty: the translator then gets only its path.
  char* const* argv = room.argv;
  int nargs = argv_count(argv);
  char** new_argv = room.new_argv;
  char** p = new_argv;
  *p++ = tolmarix_translate;
  for (char* const* a = argv; a != nullptr && *a != nullptr; ++a) *p++ = *a;
  *p++ = nullptr;
  CAPTURE_CHECK_MSG(p - new_argv == nargs + 1, "p - new_argv == nargs+1");

  if (!zero_verbosity) {
    log_working_directory(room);
    log_command_line("COMPILING", new_argv);
  }

  char** new_envp = build_translator_env(room.envp, room);

  build_log_close();  // nothing of ours stays open in the translator
  pthread_sigmask(SIG_SETMASK, &room.caller_mask, nullptr);
  orig_execve(tolmarix_translate, new_argv, new_envp);  // resolved by run_translator, before the clone
  int exec_errno = errno;
  write_stderr_and_log("[ERROR] capture: failed to exec ");
  errno = exec_errno;
  fatal_error(tolmarix_translate);
}

// The child: everything blocked since before the clone, so no handler of the
// program runs here on the parent's memory; handlers go back to the default
// (the child has its own table) before anything is unblocked.
int translator_child(void* arg) {
  const translator_room& room = *static_cast<const translator_room*>(arg);
  in_shared_child = 1;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    (void)sigaction(sig, &sa, nullptr);
  }
  build_log_reset();
  exec_translator(room);
}

constexpr std::size_t translator_stack_bytes = std::size_t{128} * 1024;

std::size_t round_up(std::size_t n) { return (n + 15) & ~static_cast<std::size_t>(15); }

// The child's block: its stack, then the vectors and strings it fills. Ends
// the process when no memory can be mapped (a compile must not run untranslated).
struct translator_block {
  void* base;
  std::size_t total;
};

translator_block map_translator_block(translator_room* room) {
  char* const* source = room->envp != nullptr ? room->envp : environ;
  const std::size_t env_count = source != nullptr ? static_cast<std::size_t>(argv_count(source)) : 1;
  room->env_slots = env_count + snapshot_row_count;  // sized from need: the translator sees every entry
  const char* bin = cached_getenv("TOLMARIX_BIN");
  room->path_bytes = (bin != nullptr ? text_len(bin) : 0) + sizeof(translate_name);
  long cwd_size = zero_verbosity ? 0 : pathconf(".", _PC_PATH_MAX);
  room->cwd_bytes = cwd_size > 0 ? static_cast<std::size_t>(cwd_size) : 0;
  const std::size_t argv_bytes = round_up((static_cast<std::size_t>(argv_count(room->argv)) + 1) * sizeof(char*));
  const std::size_t env_bytes = round_up(room->env_slots * sizeof(char*));
  const std::size_t total =
      translator_stack_bytes + argv_bytes + env_bytes + round_up(room->path_bytes) + round_up(room->cwd_bytes);
  void* block = sys::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) {
    int map_errno = errno;
    build_log_reset();
    errno = map_errno;
    fatal_error("[ERROR] capture: fork");
  }
#if defined(__SANITIZE_ADDRESS__)
  // The address may have held an earlier block whose stack frames left their
  // redzones in the shadow (the unit tests' sanitized build).
  __asan_unpoison_memory_region(block, total);
#endif
  // A guard page under the child's stack: an overflow faults instead of
  // writing whatever lies below in this process.
  (void)sys::mprotect(block, 4096, PROT_NONE);
  char* b = static_cast<char*>(block) + translator_stack_bytes;
  room->new_argv = reinterpret_cast<char**>(b);
  b += argv_bytes;
  room->new_envp = reinterpret_cast<char**>(b);
  b += env_bytes;
  room->path = b;
  b += round_up(room->path_bytes);
  room->cwd = room->cwd_bytes != 0 ? b : nullptr;
  return {block, total};
}

// Starts the translator's child on the block; returns once it has exec'd or died.
pid_t start_translator(translator_room* room, const translator_block& block) {
  // Everything blocked across the clone: a signal must not run the program's
  // handler in the child, on this process's memory.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &room->caller_mask);
  pid_t pid = clone(translator_child, static_cast<char*>(block.base) + translator_stack_bytes,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, room);
  int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &room->caller_mask, nullptr);
  sys::munmap(block.base, block.total);
  // The child wrote the log state in this memory; its descriptor was its own.
  after_shared_child();
  if (pid == -1) {
    errno = clone_errno;
    fatal_error("[ERROR] capture: fork");
  }
  return pid;
}

// Waits for the translator with the call lock paused; false when the child
// was lost (already reported).
bool wait_for_translator(pid_t pid, int* status) {
  // Other threads go on while the translator runs; the log is closed, so no
  // buffered state is shared across the pause.
  bool paused = call_lock_pause();
  while (sys::waitpid(pid, status, 0) != pid) {
    if (errno == EINTR) {
      if (capture_debug) {
        call_lock_resume(paused);
        if (paused) build_log_reset();
        log_or_abort("waitpid returned EINTR (status=");
        log_int(*status);
        log_or_abort("), restarting it\n");
        build_log_close();
        paused = call_lock_pause();
      }
      continue;
    }
    int wait_errno = errno;
    call_lock_resume(paused);
    if (paused) build_log_reset();
    errno = wait_errno;
    if (errno == ECHILD) {
      log_or_abort("[WARNING] waitpid claims child pid ");
      log_int(pid);
      log_or_abort(" does not exist, so I don't know what happened to tolmarix-translate (bug 5669)\n");
      return false;
    }
    fatal_error("[ERROR] capture: waitpid");
  }
  call_lock_resume(paused);
  if (paused) build_log_reset();
  return true;
}

void report_translator_status(int status) {
  int low_bits = status & 0x7f;
  if (low_bits == 0) {
    int code = (status >> 8) & 0xff;
    if (code == 0) {
      if (capture_debug) log_or_abort("tolmarix-translate finished successfully\n");
    } else {
      log_or_abort("tolmarix-translate exited with non-zero status: ");
      log_int(code);
      log_or_abort("\n");
    }
  } else if (low_bits != 0x7f) {
    log_or_abort("tolmarix-translate died by signal: ");
    log_int(low_bits);
    log_or_abort("\n");
  } else {
    log_or_abort("tolmarix-translate died in a mysterious fashion indeed!\n");
  }
}

}  // namespace

void run_translator(char* const* argv, char* const* envp) {
  int saved_errno = errno;
  // The child, on a small stack and this process's memory, must find it resolved.
  (void)real_execve();
  build_log_close();
  translator_room room = {};
  room.argv = argv;
  room.envp = envp;
  const translator_block block = map_translator_block(&room);
  pid_t pid = start_translator(&room, block);
  int status = waitpid_status_unset;
  if (wait_for_translator(pid, &status)) report_translator_status(status);
  errno = saved_errno;
}

}  // namespace capture
