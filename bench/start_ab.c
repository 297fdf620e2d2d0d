/* start_ab: the cost of one process start under several configurations,
 * interleaved exec by exec in one process so that a shared machine's drift
 * hits each alike. Each configuration is a file of NAME=VALUE lines (the
 * child's whole environment; "-" for an empty one) and a program; the
 * spawner itself runs bare, so only the started process's cost differs.
 *
 *   start_ab [-n N] [-w W] [-m MODE] NAME:ENVFILE:PROGRAM[:ARG...] ...
 *
 * The program gets its path as argv[0] and the ARGs after it (a compile
 * command for the translator, say; none may hold a colon).
 *
 * With -m (posix_spawn, fork_execve or vfork_execve) each configuration's
 * spawner is a worker process of its own, started with that environment (so
 * a preload library runs in the spawning side too) and asked for one exec at
 * a time over a pipe: the whole cost of an exec, still paired by round.
 *
 * Prints, per configuration, the median, the first and third quartiles of
 * the per-exec wall times (posix_spawn to the end of waitpid) in µs, and the
 * median paired difference to the first configuration: exec i of every
 * configuration runs in the same round, so the pairs share the same moment. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_CONFIGS 16

struct config {
    const char *name;
    const char *program;
    char **argv; /* program, its ARGs, NULL */
    char **envp;
    double *us;
    int to_worker, from_worker; /* -m: the worker's pipes */
};

enum mode { M_NONE, M_POSIX_SPAWN, M_FORK, M_VFORK };
static enum mode mode_named(const char *m) {
    if (strcmp(m, "posix_spawn") == 0) return M_POSIX_SPAWN;
    if (strcmp(m, "fork_execve") == 0) return M_FORK;
    if (strcmp(m, "vfork_execve") == 0) return M_VFORK;
    fprintf(stderr, "start_ab: unknown mode %s\n", m);
    exit(2);
}

static char **read_env(const char *file) {
    size_t cap = 64, n = 0;
    char **envp = malloc(cap * sizeof *envp);
    if (strcmp(file, "-") != 0) {
        FILE *f = fopen(file, "r");
        if (!f) {
            perror(file);
            exit(2);
        }
        char *line = NULL;
        size_t len = 0;
        ssize_t got;
        while ((got = getline(&line, &len, f)) > 0) {
            if (line[got - 1] == '\n') line[got - 1] = '\0';
            if (!line[0]) continue;
            if (n + 2 > cap) envp = realloc(envp, (cap *= 2) * sizeof *envp);
            envp[n++] = strdup(line);
        }
        free(line);
        fclose(f);
    }
    envp[n] = NULL;
    return envp;
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

extern char **environ;

/* One exec of argv[0] in the given mode, with envp; the wall time in µs. */
static double spawn_once(enum mode m, const char *name, char **argv, char **envp) {
    const char *program = argv[0];
    pid_t pid;
    int status;
    double t0 = now_us();
    if (m == M_FORK || m == M_VFORK) {
        pid = m == M_FORK ? fork() : vfork();
        if (pid == 0) {
            execve(program, argv, envp);
            _exit(127);
        }
        if (pid < 0) {
            perror("fork");
            exit(2);
        }
    } else if (posix_spawn(&pid, program, NULL, NULL, argv, envp) != 0) {
        perror(program);
        exit(2);
    }
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "start_ab: %s did not exit 0\n", name);
        exit(2);
    }
    return now_us() - t0;
}

static double run_once(const struct config *c) {
    if (c->to_worker < 0) return spawn_once(M_POSIX_SPAWN, c->name, c->argv, c->envp);
    double us;
    char go = 'g';
    if (write(c->to_worker, &go, 1) != 1 || read(c->from_worker, &us, sizeof us) != sizeof us) {
        fprintf(stderr, "start_ab: the worker of %s is gone\n", c->name);
        exit(2);
    }
    return us;
}

/* A worker: one exec per byte read from fd 0, its time written to fd 1. */
static int worker(enum mode m, char **program_argv) {
    char go;
    while (read(0, &go, 1) == 1) {
        double us = spawn_once(m, "worker", program_argv, environ);
        if (write(1, &us, sizeof us) != sizeof us) return 2;
    }
    return 0;
}

static void start_worker(struct config *c, const char *self, const char *mode) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) {
        perror("pipe");
        exit(2);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    size_t words = 0;
    while (c->argv[words]) words++;
    char **argv = calloc(words + 4, sizeof *argv);
    argv[0] = (char *)self;
    argv[1] = "-W";
    argv[2] = (char *)mode;
    memcpy(argv + 3, c->argv, (words + 1) * sizeof *argv);
    pid_t pid;
    if (posix_spawn(&pid, self, &fa, NULL, argv, c->envp) != 0) {
        perror(self);
        exit(2);
    }
    free(argv);
    close(to[0]);
    close(from[1]);
    c->to_worker = to[1];
    c->from_worker = from[0];
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double quantile(double *v, int n, double q) {
    qsort(v, (size_t)n, sizeof *v, cmp_double);
    return v[(int)(q * (n - 1))];
}

int main(int argc, char **argv) {
    int n = 5000, warmup = 50, opt;
    const char *mode = NULL;
    if (argc >= 4 && strcmp(argv[1], "-W") == 0) return worker(mode_named(argv[2]), argv + 3);
    while ((opt = getopt(argc, argv, "n:w:m:")) != -1) {
        if (opt == 'n') n = atoi(optarg);
        else if (opt == 'w') warmup = atoi(optarg);
        else if (opt == 'm') mode = optarg;
        else return 2;
    }
    if (mode) mode_named(mode);
    struct config configs[MAX_CONFIGS];
    int k = 0;
    for (int i = optind; i < argc && k < MAX_CONFIGS; i++, k++) {
        char *spec = strdup(argv[i]);
        char *env = strchr(spec, ':');
        char *prog = env ? strchr(env + 1, ':') : NULL;
        if (!prog) {
            fprintf(stderr, "start_ab: NAME:ENVFILE:PROGRAM[:ARG...], not %s\n", argv[i]);
            return 2;
        }
        *env++ = '\0';
        *prog++ = '\0';
        size_t words = 2;
        for (const char *p = prog; *p; p++) words += *p == ':';
        char **args = calloc(words, sizeof *args);
        size_t w = 0;
        for (char *p = prog; p; p = strchr(p, ':') ? strchr(p, ':') + 1 : NULL) args[w++] = p;
        for (size_t a = 1; a < w; a++) args[a][-1] = '\0';
        configs[k] = (struct config){spec, prog, args, read_env(env), calloc((size_t)n, sizeof(double)), -1, -1};
        if (mode) start_worker(&configs[k], "/proc/self/exe", mode);
    }
    if (k == 0) return 2;
    for (int i = 0; i < warmup; i++)
        for (int c = 0; c < k; c++) run_once(&configs[c]);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < k; c++) {
            /* Rotate the order each round so no configuration always follows the same one. */
            int j = (c + i) % k;
            configs[j].us[i] = run_once(&configs[j]);
        }
    double *diff = malloc((size_t)n * sizeof *diff);
    printf("%-16s %9s %9s %9s %11s\n", "config", "median", "q1", "q3", "paired-diff");
    for (int c = 0; c < k; c++) {
        for (int i = 0; i < n; i++) diff[i] = configs[c].us[i] - configs[0].us[i];
        double d = quantile(diff, n, 0.5);
        double *v = configs[c].us;
        double q1 = quantile(v, n, 0.25), med = quantile(v, n, 0.5), q3 = quantile(v, n, 0.75);
        printf("%-16s %9.1f %9.1f %9.1f %11.1f\n", configs[c].name, med, q1, q3, d);
    }
    return 0;
}
