// The started process's half of a moved translation: a compile started with
// posix_spawn or posix_spawnp (or exec'd while the build's vfork is real) has
// its translator run here, by our constructor, before the compiler's own code.
// The translator still ends before the compile starts, but the spawning
// process (make, ninja) is not held up while it runs.
#include <errno.h>
#include <string.h>

#include "decision/decision.h"
#include "log/log.h"
#include "process/process.h"
#include "translator/translator.h"

extern char** environ;

namespace capture {

void run_translator_if_asked(char* const* argv) {
  char** e = environ;
  if (!translate_in_child_slot || !e) return;
  std::size_t i;
  if (e == translate_in_child_environ && strcmp(*translate_in_child_slot, translate_in_child_entry) == 0) {
    i = static_cast<std::size_t>(translate_in_child_slot - e);
  } else {
    // Another constructor changed the environment since start-up: look again.
    for (i = 0; e[i] && strcmp(e[i], translate_in_child_entry) != 0; ++i) {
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
