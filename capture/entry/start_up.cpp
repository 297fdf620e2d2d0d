// What the constructor does once the snapshot is taken: act on the seen
// marker the starting call left (a moved translation, a compiler descendant),
// or, when no intercepted call saw this exec, translate a compile here, in
// its own process, before its code runs. A program that is not a compiler
// pays for a marker lookup and one hash, or for one pass over the patterns.
#include <elf.h>
#include <errno.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include "config/config.h"
#include "decision/decision.h"
#include "entry/entry.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

namespace {

// The file the kernel executed, as the exec named it. The auxiliary vector
// follows the environment's null on the start-up stack, which the pass of
// start-up walked already; a changed environ needs the C library.
const char* file_executed_at_start(char** envp) {
  if (envp && envp == start_environ && start_environ_end) {
    const auto* av = reinterpret_cast<const unsigned long*>(start_environ_end + 1);
    for (; av[0] != AT_NULL; av += 2)
      if (av[0] == AT_EXECFN) return reinterpret_cast<const char*>(av[1]);
    return nullptr;
  }
  return reinterpret_cast<const char*>(getauxval(AT_EXECFN));
}

bool is_seen_marker(const char* entry) {
  std::size_t n = 0;
  while (n < text_len(seen_marker_name) && entry[n] == seen_marker_name[n]) ++n;  // no C library call at start-up
  return n == text_len(seen_marker_name) && entry[n] == '=';
}

// What this process hands on in its own environment once it has read its
// marker: a marker that says nothing but that a process with the library
// ran here, so that a program this process starts without an intercepted
// call (execl, fexecve, a raw system call) judges itself, while a program
// that no process with the library started (the build's first, or one
// started from a shell where the variables were set by hand) finds none.
// Writable, as the kernel's strings are: a shell may edit its environment in place.
constinit char used_seen_entry[] = "TOLMARIX_EXEC_SEEN=x";
constexpr std::size_t row_site_cc = snapshot_row_of("TOLMARIX_SITE_CC");

// Reads the marker and leaves the used one in its slot: the array keeps its
// length, so its null and the auxiliary vector after it stay where the
// kernel put them. A runtime that reads the kernel's array itself (Go does)
// sees the same slot while environ is that array; when another constructor
// has moved environ, the kernel's slot is changed as well.
bool take_seen_marker(seen_marker* m) {
  char** e = environ;
  if (!seen_marker_slot || !e || !*e) return false;
  char** slot = seen_marker_slot;
  if (e != seen_marker_environ || !is_seen_marker(*slot)) {
    // Another constructor changed the environment since start-up: look again.
    for (slot = e; *slot && !is_seen_marker(*slot); ++slot) {
    }
    if (!*slot) return false;
  }
  seen_marker_slot = nullptr;
  char* const text = *slot;
  parse_seen_marker(text, m);
  *slot = used_seen_entry;
  if (e != start_environ && start_environ)
    for (char** k = start_environ; k < start_environ_end; ++k)
      if (*k == text) *k = used_seen_entry;
  return true;
}

// environ and then extra (static texts), in a new array of mapped memory
// (the start-up of this process, not a build's exec path: it may map); null
// when nothing can be mapped. With marker_first, extra is a seen marker for
// the program this process starts itself: it goes first, where start-up
// looks, and environ's used marker stays out.
char** environ_with(const char* const* extra, std::size_t n_extra, bool marker_first = false) {
  const std::size_t count = static_cast<std::size_t>(argv_count(environ)) - 1;
  const std::size_t bytes = (count + n_extra + 1) * sizeof(char*);
  void* block = sys::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  auto** env = static_cast<char**>(block);
  std::size_t n = 0;
  if (marker_first)
    for (std::size_t k = 0; k < n_extra; ++k) env[n++] = const_cast<char*>(extra[k]);
  for (std::size_t k = 0; k < count; ++k)
    if (!marker_first || !is_seen_marker(environ[k])) env[n++] = environ[k];
  if (!marker_first)
    for (std::size_t k = 0; k < n_extra; ++k) env[n++] = const_cast<char*>(extra[k]);
  env[n] = nullptr;
  return env;
}

constexpr char compiler_on[] = "TOLMARIX_IS_COMPILER=1";
constexpr char descendant_on[] = "TOLMARIX_IS_COMPILER_DESCENDANT=1";

// This process is a translated compile: its flags, and its own environment,
// so that whatever it starts, seen or not, is its descendant. A marker entry
// is rewritten in place, a missing one added in a new array.
void mark_translated() {
  in_compiler = 1;
  in_compiler_descendant = 1;
  const char* entries[] = {compiler_on, descendant_on};
  const char* missing[2];
  std::size_t n_missing = 0;
  for (const char* want : entries) {
    const std::size_t name_len = static_cast<std::size_t>(find_char(want, '=') - want);
    char name[64];
    copy_bytes(name, want, name_len);
    name[name_len] = '\0';
    char* const* slot = find_env_entry(name, environ);
    if (slot)
      *const_cast<char**>(slot) = const_cast<char*>(want);  // environ is this process's own array
    else
      missing[n_missing++] = want;
  }
  if (n_missing == 0) return;
  char** env = environ_with(missing, n_missing);
  if (!env) return;  // the flags still mark what this process starts
  environ = env;     // kept for the life of the process
}

// The one line for a rewritten Java compile that could not be started.
void log_java_not_rewritten(char* const* argv) {
  log_or_abort("[WARNING] capture: Java compile not rewritten (the rewritten command could not be started): ");
  for (char* const* a = argv; a && *a; ++a) {
    if (a != argv) log_or_abort(" ");
    log_or_abort(*a);
  }
  log_or_abort("\n");
}

// A Java compile nobody saw: the same rewrite as a seen one, by starting this
// program again on the rewritten command line, with a marker that says so.
void rewrite_java_here(char* const* argv, const char* execfn) {
  if (!java_rewrite_allowed()) return;
  // fexecve and execveat run a descriptor (/dev/fd/3), which an O_CLOEXEC
  // descriptor no longer names once the exec is done: the executable's link
  // names the same file.
  const bool by_descriptor =
      execfn && (same_prefix(execfn, "/dev/fd/", 8) || same_prefix(execfn, "/proc/self/fd/", 14));
  const char* self = execfn && !by_descriptor ? execfn : "/proc/self/exe";
  std::size_t jbytes = java_block_bytes(argv);
  pseudoheap jheap;
  ph_init(&jheap, CAPTURE_STACK_BLOCK(jbytes), static_cast<std::int32_t>(jbytes));
  char** rewritten = inject_java_args(&jheap, argv_count(argv), argv, nullptr, self);
  if (!rewritten || argv_count(rewritten) == argv_count(argv)) return;  // nothing to insert

  // The new image leaves the rewritten compile alone: the marker says so.
  static constexpr const char* java_seen[] = {"TOLMARIX_EXEC_SEEN=j"};
  if (char** env = environ_with(java_seen, 1, true)) {
    build_log_close();
    real_execve()(self, rewritten, env);  // the array stays mapped: it is only this one
  }
  log_java_not_rewritten(argv);
}

// No process with the library started this one: it is where the capture
// begins (the driver's first process, or a program started from a shell that
// set the variables by hand), and, like the build's top process, it
// translates nothing of its own. The used marker goes into its environment,
// so that what it starts without an intercepted call is judged as started
// inside the build.
void act_as_first_process() {
  if (snapshot_len[row_site_cc] == 0) return;  // nothing could be translated below it either
  const char* used[] = {used_seen_entry};
  if (char** env = environ_with(used, 1)) environ = env;  // kept for the life of the process
}

void act_on_unseen_start(char** argv, const char* execfn) {
  if (!argv || !may_be_site_compiler(argv[0])) return;
  int saved_errno = errno;
  begin_intercepted_call();
  switch (classify_unseen_start(argv[0], execfn)) {
    case start_action::none:
      break;
    case start_action::translate:
      run_translator(argv, nullptr);
      mark_translated();
      break;
    case start_action::java_rewrite:
      rewrite_java_here(argv, execfn);
      break;
  }
  build_log_close();
  errno = saved_errno;
}

}  // namespace

void start_up_check(char** argv, char** envp) {
  const char* execfn = file_executed_at_start(envp);  // while environ is still the kernel's array
  seen_marker m;
  const bool seen = take_seen_marker(&m);
  if (seen && m.kind == seen_kind::translate) {
    run_moved_translation(argv, m);
    in_compiler = 1;
    in_compiler_descendant = 1;
    return;
  }
  if (seen && m.kind == seen_kind::descendant) {
    // Whatever the environment's markers say, what this process starts is a descendant.
    in_compiler_descendant = 1;
    return;
  }
  if (in_compiler || in_compiler_descendant) return;
  if (!seen) {
    act_as_first_process();
    return;
  }
  if (m.kind == seen_kind::java) {
    // Rewritten already: what this compile starts (the real javac behind a
    // wrapper, a launcher's own re-exec) is its descendant.
    in_compiler_descendant = 1;
    return;
  }
  // A plain marker counts only for the file it was made for: one a static
  // launcher passed on was made for the launcher.
  if (m.kind == seen_kind::plain && m.has_hash && execfn && m.hash == path_hash(execfn)) return;
  act_on_unseen_start(argv, execfn);
}

}  // namespace capture
