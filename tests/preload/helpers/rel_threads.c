/* rel_threads: many threads of one process going through the capture library
 * at once. Each child's standard output goes to OUTDIR/t<thread>-<i>, and
 * argv[1] of each child is that same tag, so a test can match every child
 * and every translator run to one call.
 *   rel_threads spawn THREADS N OUTDIR PROGRAM       posix_spawn from each thread
 *   rel_threads forkexecvp THREADS N OUTDIR FILE     fork, then execvp in the child
 *   rel_threads vforkexecve THREADS N OUTDIR PROGRAM vfork, then execve in the child
 *   rel_threads fork_inside THREADS N OUTDIR PROGRAM THREADS spawner threads keep
 *       calling posix_spawn while one more thread forks N times; each fork child
 *       execs PROGRAM with execv (through the library) and must get through.
 *   rel_threads exec_in_handler 1 0 OUTDIR PROGRAM  one thread keeps calling
 *       posix_spawn; a timer's signal handler execs PROGRAM (argv[1]
 *       "from-handler", output in OUTDIR/handler), most likely while the thread
 *       is inside the library. The process becomes PROGRAM.
 * Prints "OK <calls whose child exited 0>" and "FAILED <others>", exit 0. No
 * timing of its own: a deadlock is caught by the test's time-out. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static const char *mode, *outdir, *program;
static int per_thread;
static atomic_int ok_count, failed_count, stop_spawning;

static int wait_child(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void count(int code, const char *tag)
{
	if (code == 0) {
		atomic_fetch_add(&ok_count, 1);
	} else {
		atomic_fetch_add(&failed_count, 1);
		fprintf(stderr, "rel_threads: %s ended with %d\n", tag, code);
	}
}

static int spawn_one(const char *tag, const char *out)
{
	posix_spawn_file_actions_t fa;
	char *argv[] = {(char *)"dump_child", (char *)tag, NULL};
	pid_t pid;
	int r;

	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	r = posix_spawn(&pid, program, &fa, NULL, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	if (r != 0) {
		fprintf(stderr, "rel_threads: posix_spawn %s: %s\n", tag, strerror(r));
		return -1;
	}
	return wait_child(pid);
}

static int fork_exec_one(const char *tag, const char *out, int use_execvp)
{
	char *argv[] = {(char *)"dump_child", (char *)tag, NULL};
	pid_t pid = fork();

	if (pid < 0) {
		fprintf(stderr, "rel_threads: fork: %s\n", strerror(errno));
		return -1;
	}
	if (pid == 0) {
		int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd >= 0 && fd != 1) {
			dup2(fd, 1);
			close(fd);
		}
		if (use_execvp)
			execvp(program, argv);
		else
			execv(program, argv);
		_exit(127);
	}
	return wait_child(pid);
}

/* The child runs on this thread's stack and in the process's memory until
 * it execs; only system calls before the exec. */
static int vfork_exec_one(const char *tag, const char *out)
{
	char *argv[] = {(char *)"dump_child", (char *)tag, NULL};
	pid_t pid = vfork();

	if (pid < 0) {
		fprintf(stderr, "rel_threads: fork: %s\n", strerror(errno));
		return -1;
	}
	if (pid == 0) {
		int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd >= 0 && fd != 1) {
			dup2(fd, 1);
			close(fd);
		}
		execve(program, argv, environ);
		_exit(127);
	}
	return wait_child(pid);
}

static void *worker(void *arg)
{
	int t = (int)(long)arg, i;
	char tag[64], out[4096];

	for (i = 0; i < per_thread; i++) {
		snprintf(tag, sizeof tag, "t%d-%d", t, i);
		snprintf(out, sizeof out, "%s/%s", outdir, tag);
		if (!strcmp(mode, "forkexecvp"))
			count(fork_exec_one(tag, out, 1), tag);
		else if (!strcmp(mode, "vforkexecve"))
			count(vfork_exec_one(tag, out), tag);
		else
			count(spawn_one(tag, out), tag);
	}
	return NULL;
}

/* fork_inside: spawners run until the forking thread is done. */
static void *spawner(void *arg)
{
	int t = (int)(long)arg, i = 0;
	char tag[64], out[4096];

	snprintf(out, sizeof out, "%s/spawner-%d", outdir, t);
	while (!atomic_load(&stop_spawning)) {
		snprintf(tag, sizeof tag, "s%d-%d", t, i++);
		if (spawn_one(tag, out) != 0)
			atomic_fetch_add(&failed_count, 1);
	}
	return NULL;
}

static void *forker(void *arg)
{
	int i;
	char tag[64], out[4096];

	(void)arg;
	for (i = 0; i < per_thread; i++) {
		snprintf(tag, sizeof tag, "f-%d", i);
		snprintf(out, sizeof out, "%s/%s", outdir, tag);
		count(fork_exec_one(tag, out, 0), tag);
	}
	atomic_store(&stop_spawning, 1);
	return NULL;
}

static char handler_out[4096];

static void exec_from_handler(int sig)
{
	char *argv[] = {(char *)"dump_child", (char *)"from-handler", NULL};
	int fd = open(handler_out, O_WRONLY | O_CREAT | O_TRUNC, 0644);

	(void)sig;
	if (fd >= 0 && fd != 1) {
		dup2(fd, 1);
		close(fd);
	}
	execv(program, argv);
	_exit(127);
}

int main(int argc, char **argv)
{
	int threads, t;
	pthread_t ids[64], fork_thread;

	if (argc != 6)
		return 2;
	mode = argv[1];
	threads = atoi(argv[2]);
	per_thread = atoi(argv[3]);
	outdir = argv[4];
	program = argv[5];
	if (threads < 1 || threads > 64)
		return 2;
	if (!strcmp(mode, "exec_in_handler")) {
		struct itimerval tv = {{0, 0}, {0, 20000}};
		char out[4096];
		int i = 0;

		snprintf(handler_out, sizeof handler_out, "%s/handler", outdir);
		snprintf(out, sizeof out, "%s/spawned", outdir);
		signal(SIGALRM, exec_from_handler);
		setitimer(ITIMER_REAL, &tv, NULL);
		for (;;) {
			char tag[64];
			snprintf(tag, sizeof tag, "h-%d", i++);
			if (spawn_one(tag, out) != 0)
				return 1;
		}
	}
	if (!strcmp(mode, "fork_inside")) {
		for (t = 0; t < threads; t++)
			pthread_create(&ids[t], NULL, spawner, (void *)(long)t);
		pthread_create(&fork_thread, NULL, forker, NULL);
		pthread_join(fork_thread, NULL);
	} else {
		for (t = 0; t < threads; t++)
			pthread_create(&ids[t], NULL, worker, (void *)(long)t);
	}
	for (t = 0; t < threads; t++)
		pthread_join(ids[t], NULL);
	printf("OK %d\nFAILED %d\n", atomic_load(&ok_count), atomic_load(&failed_count));
	return 0;
}
