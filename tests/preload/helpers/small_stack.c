/* small_stack: exec and spawn calls made where stack is scarce.
 *   small_stack handler KIB CALL -- ARGV...
 *       a SIGUSR1 handler on an alternate signal stack of KIB KiB (a guard
 *       page below it) makes CALL: execv (prints "RESULT -<errno>" when it
 *       returns), posix_spawn (prints "RESULT <r>", then "CHILD <status>"),
 *       warm_posix_spawn (the same after one spawn outside the handler, so
 *       that no symbol is bound lazily in the measured call), or none; then "STACK_USED <bytes>", the deepest byte of the
 *       alternate stack that was written (2.9 KiB for the signal frame alone
 *       on the machine this was written on).
 *   small_stack thread KIB VARS PRELOAD_BYTES -- ARGV...
 *       a thread with a KIB KiB stack calls posix_spawn of ARGV with the
 *       environment plus VARS variables of 16 characters and, when
 *       PRELOAD_BYTES is not 0, an LD_PRELOAD entry that long (the library's
 *       own path, named again and again); prints "RESULT <r>" and
 *       "CHILD <status>".
 *   small_stack nomem KIB CALL -- ARGV...
 *       the address space limited to what is mapped now plus KIB KiB, then
 *       CALL (posix_spawn or execv) of ARGV; prints "RESULT <r or -1>
 *       <errno>" when the call returns, "CHILD <status>" after a spawn.
 *   small_stack vfork N VARS -- ARGV...
 *       N times vfork, then execv of ARGV in the child with VARS extra
 *       variables in environ; prints "MAPS <lines> <bytes>" of its own
 *       /proc/self/maps after the first and after the last call. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static char **call_argv;
static const char *call;
static char *alt;
static size_t alt_bytes;

static void report_child(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	printf("CHILD %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

static int handler_result = -1;
static pid_t handler_child = -1;

/* Nothing deep here beyond the call itself: the report is printed by main. */
static void on_usr1(int sig)
{
	(void)sig;
	if (!strcmp(call, "none")) { /* the signal frame and this handler alone */
		handler_result = 1;
		return;
	}
	if (!strcmp(call, "execv")) {
		execv(call_argv[0], call_argv);
		handler_result = -errno; /* a failed exec returns here: main reports it */
		return;
	}
	handler_result = posix_spawn(&handler_child, call_argv[0], NULL, NULL, call_argv, environ);
}

/* One spawn before the measured one: every symbol it uses is bound by then,
 * so the measured call shows its own frames without the dynamic linker's. */
static void warm_up(void)
{
	pid_t pid;

	if (posix_spawn(&pid, call_argv[0], NULL, NULL, call_argv, environ) == 0)
		waitpid(pid, NULL, 0);
}

static int handler_mode(size_t kib)
{
	struct sigaction sa;
	stack_t ss;
	char *map;
	size_t i;

	alt_bytes = kib * 1024;
	map = mmap(NULL, alt_bytes + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED || mprotect(map, 4096, PROT_NONE) != 0)
		return 2;
	alt = map + 4096;
	memset(alt, 0xa5, alt_bytes);
	ss.ss_sp = alt;
	ss.ss_size = alt_bytes;
	ss.ss_flags = 0;
	if (sigaltstack(&ss, NULL) != 0)
		return 2;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_ONSTACK;
	sigaction(SIGUSR1, &sa, NULL);
	if (!strcmp(call, "warm_posix_spawn")) {
		warm_up();
		call = "posix_spawn";
	}
	fflush(stdout);
	raise(SIGUSR1);
	for (i = 0; i < alt_bytes && (unsigned char)alt[i] == 0xa5; i++)
		;
	printf("RESULT %d\n", handler_result);
	if (handler_result == 0)
		report_child(handler_child);
	printf("STACK_USED %zu\n", alt_bytes - i);
	return 0;
}

static char **spawn_env;

static void *spawn_thread(void *arg)
{
	pid_t pid;
	int r;

	(void)arg;
	r = posix_spawn(&pid, call_argv[0], NULL, NULL, call_argv, spawn_env);
	printf("RESULT %d\n", r);
	if (r == 0)
		report_child(pid);
	return NULL;
}

/* environ plus `vars` variables, and an LD_PRELOAD entry of preload_bytes. */
static char **grown_env(long vars, long preload_bytes)
{
	size_t n = 0, i, k = 0;
	char **env;

	while (environ[n])
		n++;
	env = calloc(n + vars + 2, sizeof *env);
	for (i = 0; i < n; i++)
		if (!preload_bytes || strncmp(environ[i], "LD_PRELOAD=", 11) != 0)
			env[k++] = environ[i];
	for (i = 0; i < (size_t)vars; i++) {
		env[k] = malloc(48);
		snprintf(env[k++], 48, "SMALL_STACK_%04zu=value", i);
	}
	if (preload_bytes) {
		const char *lib = getenv("TOLMARIX_LD_PRELOAD");
		char *e = malloc(preload_bytes + 1);
		size_t len;

		size_t lib_len = lib ? strlen(lib) : 0;

		snprintf(e, preload_bytes + 1, "LD_PRELOAD=%s", lib ? lib : "");
		len = strlen(e);
		/* the library named again and again: the loader takes it once */
		while (lib_len && len + 1 + lib_len <= (size_t)preload_bytes) {
			e[len++] = ':';
			memcpy(e + len, lib, lib_len);
			len += lib_len;
		}
		e[len] = '\0';
		env[k++] = e;
	}
	env[k] = NULL;
	return env;
}

static void print_maps(void)
{
	FILE *f = fopen("/proc/self/maps", "r");
	unsigned long lo, hi, bytes = 0;
	int lines = 0;
	char line[512];

	while (f && fgets(line, sizeof line, f)) {
		if (sscanf(line, "%lx-%lx", &lo, &hi) == 2)
			bytes += hi - lo;
		lines++;
	}
	if (f)
		fclose(f);
	printf("MAPS %d %lu\n", lines, bytes);
}

static unsigned long mapped_bytes(void)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	unsigned long kib = 0;

	while (f && fgets(line, sizeof line, f))
		if (sscanf(line, "VmSize: %lu", &kib) == 1)
			break;
	if (f)
		fclose(f);
	return kib * 1024;
}

static int nomem_mode(unsigned long kib, const char *what)
{
	struct rlimit lim;
	pid_t pid;
	int r, e;

	lim.rlim_cur = lim.rlim_max = mapped_bytes() + kib * 1024;
	if (setrlimit(RLIMIT_AS, &lim) != 0)
		return 2;
	fflush(stdout);
	if (!strcmp(what, "execv")) {
		r = execv(call_argv[0], call_argv);
		e = errno;
	} else {
		r = posix_spawn(&pid, call_argv[0], NULL, NULL, call_argv, environ);
		e = r;
	}
	printf("RESULT %d %s\n", r, strerror(e));
	if (r == 0)
		report_child(pid);
	return 0;
}

int main(int argc, char **argv)
{
	int dash;

	for (dash = 1; dash < argc && strcmp(argv[dash], "--") != 0; dash++)
		;
	if (dash + 1 >= argc || argc < 3)
		return 2;
	call_argv = &argv[dash + 1];
	if (!strcmp(argv[1], "handler") && dash == 4) {
		call = argv[3];
		return handler_mode(strtoul(argv[2], NULL, 10));
	}
	if (!strcmp(argv[1], "thread") && dash == 5) {
		pthread_attr_t attr;
		pthread_t t;

		spawn_env = grown_env(atol(argv[3]), atol(argv[4]));
		pthread_attr_init(&attr);
		if (pthread_attr_setstacksize(&attr, strtoul(argv[2], NULL, 10) * 1024) != 0)
			return 2;
		fflush(stdout);
		if (pthread_create(&t, &attr, spawn_thread, NULL) != 0)
			return 2;
		pthread_join(t, NULL);
		return 0;
	}
	if (!strcmp(argv[1], "nomem") && dash == 4)
		return nomem_mode(strtoul(argv[2], NULL, 10), argv[3]);
	if (!strcmp(argv[1], "vfork") && dash == 4) {
		long n = atol(argv[2]), i;

		environ = grown_env(atol(argv[3]), 0);
		for (i = 0; i < n; i++) {
			pid_t pid = vfork();
			if (pid == 0) {
				execv(call_argv[0], call_argv);
				_exit(127);
			}
			int status;
			waitpid(pid, &status, 0);
			if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
				printf("FAILED %d\n", status);
				return 1;
			}
			if (i == 0)
				print_maps();
		}
		print_maps();
		return 0;
	}
	return 2;
}
