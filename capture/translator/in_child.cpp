// A compile started with posix_spawn or posix_spawnp has its translator run
// inside the spawned process, by our constructor, before the compiler's own
// code: the translator still ends before the compile starts, but the spawning
// process (make, ninja) is not held up while it runs. So has a compile exec'd
// while the build's vfork is real: a vfork child's parent stays suspended
// until the exec, and must not wait for the translator as well. Only for a dynamically
// linked ELF file that will load this library; anything else is translated in
// the spawning process as before.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

constinit thread_local bool translation_may_move = false;
constinit thread_local bool translation_moved = false;

namespace {

constexpr char marker_entry[] = "TOLMARIX_TRANSLATE_IN_CHILD=1";
static_assert(sizeof(marker_entry) == sizeof(translate_in_child_name) + 2, "the marker is NAME=1");

// The loader will run our constructor there: an ELF file with an interpreter
// (a script's interpreter would see its own argv, not the compile's) and no
// set-id bit (the loader ignores LD_PRELOAD for those).
bool loads_this_library(const char* path) {
  if (!tolmarix_preload_value || !*tolmarix_preload_value) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  alignas(Elf64_Ehdr) unsigned char head[4096];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & (S_ISUID | S_ISGID)))
    n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n < static_cast<ssize_t>(sizeof(Elf64_Ehdr))) return false;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(head);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_machine != EM_X86_64 || (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) ||
      eh->e_phentsize != sizeof(Elf64_Phdr))
    return false;
  std::size_t end = eh->e_phoff + static_cast<std::size_t>(eh->e_phnum) * sizeof(Elf64_Phdr);
  if (eh->e_phoff == 0 || end > static_cast<std::size_t>(n)) return false;
  for (std::size_t i = 0; i < eh->e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, head + eh->e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

bool translator_can_run_in_child(const char* path) { return translation_may_move && loads_this_library(path); }

void finish_moved_translation(char** child_env, char* const* caller_envp, char* const* argv,
                              char* const* translator_envp) {
  if (!translation_moved) return;
  translation_moved = false;
  std::size_t count = 0;
  while (caller_envp && caller_envp[count]) ++count;
  std::size_t slots = child_env == child_envp ? child_env_slots : child_env_array_slots(count);
  if (!add_translate_in_child_marker(child_env, slots)) run_translator(argv, translator_envp);
}

void drop_translate_in_child_marker(char** env) {
  if (!env) return;
  std::size_t n = 0;
  while (env[n]) ++n;
  if (n > 0 && env[n - 1] == marker_entry) env[n - 1] = nullptr;  // it is always added last
}

bool add_translate_in_child_marker(char** env, std::size_t slots) {
  std::size_t n = 0;
  while (env[n]) ++n;
  if (n + 1 >= slots) return false;
  env[n] = const_cast<char*>(marker_entry);  // static text, never written
  env[n + 1] = nullptr;
  return true;
}

void run_translator_if_asked(char* const* argv) {
  char** e = environ;
  if (!translate_in_child_slot || !e) return;
  std::size_t i;
  if (e == translate_in_child_environ && strcmp(*translate_in_child_slot, marker_entry) == 0) {
    i = static_cast<std::size_t>(translate_in_child_slot - e);
  } else {
    // Another constructor changed the environment since start-up: look again.
    for (i = 0; e[i] && strcmp(e[i], marker_entry) != 0; ++i) {
    }
    if (!e[i]) return;
  }
  translate_in_child_slot = nullptr;
  int saved_errno = errno;
  // The marker is ours: the compiler and its descendants never see it.
  for (; e[i]; ++i) e[i] = e[i + 1];
  resolve_real_functions();  // the translator is started with the real execve
  run_translator(argv, nullptr);
  build_log_close();
  errno = saved_errno;
}

}  // namespace capture
