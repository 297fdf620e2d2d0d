// Whole-process spawn benchmark: starts a program (default /bin/true, with
// any arguments after the options) N times through each of posix_spawn,
// fork+execve, vfork+execve and fork+execvp, waiting for each child, and
// prints the mean wall time per exec. Every exec
// is checked: a child that does not exit 0 makes the run fail, so a broken
// preload library cannot look fast.
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum mode { M_POSIX_SPAWN, M_FORK_EXECVE, M_VFORK_EXECVE, M_EXECVP, M_COUNT };
static const char* const mode_names[M_COUNT] = {"posix_spawn", "fork_execve", "vfork_execve", "execvp"};

static const char* program = "/bin/true";
static const char* search_name = NULL;  // the program's file name unless -s says otherwise
static char** extra_args;                // after the options: a compile's arguments, say
static int extra_count;
static char** child_env;                 // what the children get: environ, or its -c form

// -c: the children get every BENCH_CHILD_X=v of environ as X=v, in its place,
// so that a preload library and its variables reach the children only: the
// spawning side then runs without it, and the run measures the child's start.
static const char child_prefix[] = "BENCH_CHILD_";
static char** children_only_env(void) {
  size_t count = 0;
  while (environ[count]) ++count;
  char** env = calloc(count + 1, sizeof *env);
  if (!env) abort();
  for (size_t i = 0; i < count; ++i) {
    char* e = environ[i];
    env[i] = strncmp(e, child_prefix, sizeof child_prefix - 1) == 0 ? e + sizeof child_prefix - 1 : e;
  }
  return env;
}

// CPU time of this process and its waited-for children, user plus system.
static double cpu_us(void) {
  struct rusage self, kids;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  double s = self.ru_utime.tv_sec + self.ru_stime.tv_sec + kids.ru_utime.tv_sec + kids.ru_stime.tv_sec;
  double us = self.ru_utime.tv_usec + self.ru_stime.tv_usec + kids.ru_utime.tv_usec + kids.ru_stime.tv_usec;
  return s * 1e6 + us;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One exec of the program, waited for; 0 when the child exited 0.
static int run_once(enum mode m) {
  // Built once per exec like a caller would; argv[0] is the path, or the name searched.
  char* argv[extra_count + 2];
  char* pargv[extra_count + 2];
  argv[0] = (char*)program;
  pargv[0] = (char*)search_name;
  for (int i = 0; i < extra_count; ++i) argv[i + 1] = pargv[i + 1] = extra_args[i];
  argv[extra_count + 1] = pargv[extra_count + 1] = NULL;
  pid_t pid = -1;
  switch (m) {
    case M_POSIX_SPAWN: {
      int rc = posix_spawn(&pid, program, NULL, NULL, argv, child_env);
      if (rc != 0) {
        fprintf(stderr, "spawn_bench: posix_spawn: %s\n", strerror(rc));
        return -1;
      }
      break;
    }
    case M_FORK_EXECVE:
      pid = fork();
      if (pid == 0) {
        execve(program, argv, child_env);
        _exit(127);
      }
      break;
    case M_VFORK_EXECVE:
      pid = vfork();
      if (pid == 0) {
        execve(program, argv, child_env);
        _exit(127);
      }
      break;
    case M_EXECVP:
      pid = fork();
      if (pid == 0) {
        environ = child_env;
        execvp(search_name, pargv);
        _exit(127);
      }
      break;
    default:
      return -1;
  }
  if (pid < 0) {
    perror("spawn_bench: fork");
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      perror("spawn_bench: waitpid");
      return -1;
    }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void usage(void) {
  fprintf(stderr,
          "usage: spawn_bench [-c] [-n N] [-w WARMUP] [-m MODE[,MODE...]] [-p PROGRAM] [-s NAME] [--] [ARG...]\n"
          "  -c          children get each BENCH_CHILD_X=v as X=v (a preload in the children only)\n"
          "  -n N        execs per mode (default 2000)\n"
          "  -w WARMUP   uncounted execs per mode first (default 20)\n"
          "  -m MODES    comma-separated: posix_spawn,fork_execve,vfork_execve,execvp (default all)\n"
          "  -p PROGRAM  program for the path modes (default /bin/true)\n"
          "  -s NAME     name execvp searches along PATH (default: PROGRAM's file name)\n"
          "  ARG...      arguments after argv[0] (default none)\n"
          "Prints one line per mode: MODE <name> N <n> US_PER_EXEC <mean wall microseconds>\n"
          "  CPU_US_PER_EXEC <mean user+system microseconds of this process and its children>\n");
}

int main(int argc, char** argv) {
  long n = 2000, warmup = 20;
  int want[M_COUNT] = {1, 1, 1, 1};
  int opt, children_only = 0;
  while ((opt = getopt(argc, argv, "cn:w:m:p:s:h")) != -1) {
    switch (opt) {
      case 'c':
        children_only = 1;
        break;
      case 'n':
        n = strtol(optarg, NULL, 10);
        break;
      case 'w':
        warmup = strtol(optarg, NULL, 10);
        break;
      case 'm': {
        memset(want, 0, sizeof want);
        char* list = strdup(optarg);
        for (char* tok = strtok(list, ","); tok; tok = strtok(NULL, ",")) {
          int found = 0;
          for (int i = 0; i < M_COUNT; ++i)
            if (strcmp(tok, mode_names[i]) == 0) want[i] = found = 1;
          if (!found) {
            fprintf(stderr, "spawn_bench: unknown mode %s\n", tok);
            return 2;
          }
        }
        free(list);
        break;
      }
      case 'p':
        program = optarg;
        break;
      case 's':
        search_name = optarg;
        break;
      default:
        usage();
        return opt == 'h' ? 0 : 2;
    }
  }
  if (n < 1 || warmup < 0) {
    usage();
    return 2;
  }
  if (!search_name) {
    const char* slash = strrchr(program, '/');
    search_name = slash ? slash + 1 : program;
  }
  child_env = children_only ? children_only_env() : environ;
  extra_args = argv + optind;
  extra_count = argc - optind;
  int failed = 0;
  for (int m = 0; m < M_COUNT; ++m) {
    if (!want[m]) continue;
    for (long i = 0; i < warmup; ++i) failed |= run_once((enum mode)m);
    double c0 = cpu_us(), t0 = now_us();
    for (long i = 0; i < n; ++i) failed |= run_once((enum mode)m);
    double t1 = now_us(), c1 = cpu_us();
    printf("MODE %s N %ld US_PER_EXEC %.2f CPU_US_PER_EXEC %.2f\n", mode_names[m], n, (t1 - t0) / n,
           (c1 - c0) / n);
    fflush(stdout);
  }
  if (failed) {
    fprintf(stderr, "spawn_bench: at least one exec failed or its child did not exit 0\n");
    return 1;
  }
  return 0;
}
