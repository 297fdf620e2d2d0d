/* start_ab: the cost of one process start under several configurations,
 * interleaved exec by exec in one process so that a shared machine's drift
 * hits each alike. Each configuration is a file of NAME=VALUE lines (the
 * child's whole environment; "-" for an empty one) and a program; the
 * spawner itself runs bare, so only the started process's cost differs.
 *
 *   start_ab [-n N] [-w W] NAME:ENVFILE:PROGRAM[:ARG...] ...
 *
 * Prints, per configuration, the median, the first and third quartiles of
 * the per-exec wall times (posix_spawn to the end of waitpid) in µs, and the
 * median paired difference to the first configuration: exec i of every
 * configuration runs in the same round, so the pairs share the same moment.
 * The program gets its path as argv[0] and the ARGs after it (a compile
 * command for the translator, say; none may hold a colon). */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_CONFIGS 16

struct config {
    const char *name;
    const char *program;
    char **argv;
    char **envp;
    double *us;
};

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

static double run_once(const struct config *c) {
    pid_t pid;
    int status;
    double t0 = now_us();
    if (posix_spawn(&pid, c->program, NULL, NULL, c->argv, c->envp) != 0) {
        perror(c->program);
        exit(2);
    }
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "start_ab: %s did not exit 0\n", c->name);
        exit(2);
    }
    return now_us() - t0;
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
    while ((opt = getopt(argc, argv, "n:w:")) != -1) {
        if (opt == 'n') n = atoi(optarg);
        else if (opt == 'w') warmup = atoi(optarg);
        else return 2;
    }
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
        configs[k] = (struct config){spec, prog, args, read_env(env), calloc((size_t)n, sizeof(double))};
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
