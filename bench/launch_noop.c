// A compiler stand-in that runs its translator itself, as the library does in
// a spawned compiler's constructor, without the library: posix_spawn of
// $BENCH_TRANSLATOR on [translator, this argv...], a wait, exit 0. Against
// noop.c it gives what a nested process start costs on this machine, which
// is not the cost of that start from a long-lived process.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  const char* translator = getenv("BENCH_TRANSLATOR");
  if (!translator) return 2;
  char* args[argc + 2];
  args[0] = (char*)translator;
  for (int i = 0; i < argc; ++i) args[i + 1] = argv[i];
  args[argc + 1] = NULL;
  pid_t pid;
  int status;
  if (posix_spawn(&pid, translator, NULL, NULL, args, environ) != 0) return 3;
  if (waitpid(pid, &status, 0) != pid) return 4;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
}
