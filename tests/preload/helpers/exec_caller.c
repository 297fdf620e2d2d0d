/* exec_caller: performs one exec or spawn call chosen on its command line and
 * reports the outcome on stdout, so preload tests can drive every entry point
 * of the capture library from a real process.
 *   exec_caller MODE [--path P] [--null-env] [--set K=V] [--unset K]
 *               [--null-argv] [--empty-argv] [--ro-env] [--check-env] -- ARGV...
 * Exec modes print "RESULT -1 ERRNO <name>" when the call returns (exit 99);
 * spawn modes print "RESULT <0|name>" then "CHILD <code>" or
 * "CHILD SIGNAL <n>"; fork modes print only the CHILD line. */
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Drives one process-starting call from a command line and turns its outcome into text. Options
   are applied to this process's own environ as they are parsed, then main settles the program
   path, argument vector and environment pointer and branches on the mode. copy_env serves two
   ends: a write-protected environment to make the call with, and a snapshot that report_env
   compares with environ once the call has returned. Spawn and fork modes share print_wait for the
   child's fate. */
extern char **environ;

static const char *errno_name(int e)
{
	/* Codes without a name are formatted here in decimal, so such a result lasts only until the
	   next unnamed code. */
	static char other[32];

	switch (e) {
	case 0: return "0";
	case EPERM: return "EPERM";
	case ENOENT: return "ENOENT";
	case ESRCH: return "ESRCH";
	case EINTR: return "EINTR";
	case EIO: return "EIO";
	case ENXIO: return "ENXIO";
	case E2BIG: return "E2BIG";
	case ENOEXEC: return "ENOEXEC";
	case EBADF: return "EBADF";
	case ECHILD: return "ECHILD";
	case EAGAIN: return "EAGAIN";
	case ENOMEM: return "ENOMEM";
	case EACCES: return "EACCES";
	case EFAULT: return "EFAULT";
	case EBUSY: return "EBUSY";
	case EEXIST: return "EEXIST";
	case ENOTDIR: return "ENOTDIR";
	case EISDIR: return "EISDIR";
	case EINVAL: return "EINVAL";
	case ENFILE: return "ENFILE";
	case EMFILE: return "EMFILE";
	case ETXTBSY: return "ETXTBSY";
	case ENOSPC: return "ENOSPC";
	case ERANGE: return "ERANGE";
	case ENAMETOOLONG: return "ENAMETOOLONG";
	case ENOSYS: return "ENOSYS";
	case ELOOP: return "ELOOP";
	case ELIBBAD: return "ELIBBAD";
	case ELIBACC: return "ELIBACC";
	default:
		snprintf(other, sizeof other, "%d", e);
		return other;
	}
}

static void usage(void)
{
	fprintf(stderr, "usage: exec_caller MODE [options] -- ARGV...\n");
	exit(2);
}

/* One flat copy of an environment: the pointer array, then the strings. */
struct env_copy {
	char *mem;
	size_t bytes;
	char **ptrs;
	size_t count;
};

/* Works in two passes: the first counts entries and bytes to size one mapping, the second fills
   it. With 8-byte pointers, {"A=1", "BC=2"} gives n = 2, text = 4 + 5 = 9, arr = 3 * 8 = 24 and 33
   bytes in all. A null env yields just the terminating null pointer. The mapping is never
   released, as environ may point into it. */
static void copy_env(struct env_copy *c, char **env, int read_only)
{
	size_t n = 0, text = 0, i, arr;
	char *p;

	for (; env && env[n]; n++)
		text += strlen(env[n]) + 1;
	arr = (n + 1) * sizeof(char *);
	c->bytes = arr + text;
	c->mem = mmap(NULL, c->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (c->mem == MAP_FAILED) {
		perror("exec_caller: mmap");
		exit(2);
	}
	c->ptrs = (char **)c->mem;
	c->count = n;
	p = c->mem + arr;
	for (i = 0; i < n; i++) {
		size_t len = strlen(env[i]) + 1;
		memcpy(p, env[i], len);
		c->ptrs[i] = p;
		p += len;
	}
	c->ptrs[n] = NULL;
	/* Protection comes after filling; from here a write to the array or a string raises a fault
	   instead of passing unnoticed. */
	if (read_only && mprotect(c->mem, c->bytes, PROT_READ) != 0) {
		perror("exec_caller: mprotect");
		exit(2);
	}
}

/* Compares environ (array and strings) with the copy taken before the call. */
static void report_env(const struct env_copy *before, char **const *orig_array)
{
	/* The array must be the same one, not merely equal: identical entries at a new address count
	   as changed. */
	int same = environ == *orig_array;
	size_t i;

	for (i = 0; same && i < before->count; i++)
		same = environ[i] && strcmp(environ[i], before->ptrs[i]) == 0;
	/* The loop looks at the first count entries only, so an appended entry shows up here as a
	   missing terminator. */
	if (same)
		same = environ == NULL ? before->count == 0 : environ[before->count] == NULL;
	printf("%s\n", same ? "ENV_UNCHANGED" : "ENV_CHANGED");
}

static void print_wait(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			printf("WAIT %s\n", errno_name(errno));
			return;
		}
	}
	if (WIFEXITED(status))
		printf("CHILD %d\n", WEXITSTATUS(status));
	else if (WIFSIGNALED(status))
		printf("CHILD SIGNAL %d\n", WTERMSIG(status));
	else
		printf("CHILD STATUS %d\n", status);
}

/* vfork returns twice into the frame that calls it, the child's return
 * first; a local that lives in a register across it may come back changed.
 * This frame keeps nothing the parent needs afterwards but the pid. */
static __attribute__((noinline)) pid_t vfork_execve(const char *path, char **argv, char **envp)
{
	pid_t pid = vfork();

	if (pid == 0) {
		execve(path, argv, envp);
		_exit(127);
	}
	return pid;
}

int main(int argc, char **argv)
{
	const char *mode, *path = NULL;
	int null_env = 0, null_argv = 0, empty_argv = 0, ro_env = 0, check_env = 0;
	char **call_argv, **call_envp;
	char *empty[1] = {NULL};
	struct env_copy ro = {0}, before = {0};
	char **environ_before;
	int i;

	if (argc < 2)
		usage();
	mode = argv[1];
	for (i = 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
		if (strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
			path = argv[++i];
		} else if (strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
			char *kv = argv[++i], *eq = strchr(kv, '=');
			if (!eq)
				usage();
			*eq = '\0';
			setenv(kv, eq + 1, 1);
			*eq = '=';
		} else if (strcmp(argv[i], "--unset") == 0 && i + 1 < argc) {
			unsetenv(argv[++i]);
		} else if (strcmp(argv[i], "--null-env") == 0) {
			null_env = 1;
		} else if (strcmp(argv[i], "--null-argv") == 0) {
			null_argv = 1;
		} else if (strcmp(argv[i], "--empty-argv") == 0) {
			empty_argv = 1;
		} else if (strcmp(argv[i], "--ro-env") == 0) {
			ro_env = 1;
		} else if (strcmp(argv[i], "--check-env") == 0) {
			check_env = 1;
		} else {
			usage();
		}
	}
	if (i >= argc)
		usage();
	call_argv = &argv[i + 1];
	if (!path)
		path = call_argv[0];
	if (!path)
		usage();
	if (null_argv)
		call_argv = NULL;
	else if (empty_argv)
		call_argv = empty;

	/* execv and execvp take the environment from environ */
	if (ro_env) {
		copy_env(&ro, environ, 1);
		environ = ro.ptrs;
	}
	if (null_env && (!strcmp(mode, "execv") || !strcmp(mode, "execvp") || !strcmp(mode, "fork_execvp")))
		clearenv();
	call_envp = null_env ? NULL : environ;

	environ_before = environ;
	if (check_env)
		copy_env(&before, environ, 0);
	fflush(stdout);
	fflush(stderr);

	if (!strcmp(mode, "execve") || !strcmp(mode, "execv") || !strcmp(mode, "execvp")) {
		int e;
		if (!strcmp(mode, "execve"))
			execve(path, call_argv, call_envp);
		else if (!strcmp(mode, "execv"))
			execv(path, call_argv);
		else
			execvp(path, call_argv);
		e = errno;
		printf("RESULT -1 ERRNO %s\n", errno_name(e));
		if (check_env)
			report_env(&before, &environ_before);
		fflush(stdout);
		return 99;
	}
	if (!strcmp(mode, "posix_spawn") || !strcmp(mode, "posix_spawnp")) {
		pid_t pid = -1;
		int r;
		if (!strcmp(mode, "posix_spawn"))
			r = posix_spawn(&pid, path, NULL, NULL, call_argv, call_envp);
		else
			r = posix_spawnp(&pid, path, NULL, NULL, call_argv, call_envp);
		printf("RESULT %s\n", errno_name(r));
		if (check_env)
			report_env(&before, &environ_before);
		fflush(stdout);
		if (r == 0)
			print_wait(pid);
		fflush(stdout);
		return 0;
	}
	if (!strcmp(mode, "fork_execve") || !strcmp(mode, "vfork_execve") || !strcmp(mode, "fork_execvp")) {
		pid_t pid;
		if (!strcmp(mode, "vfork_execve")) {
			pid = vfork_execve(path, call_argv, call_envp);
		} else {
			pid = fork();
			if (pid == 0) {
				if (!strcmp(mode, "fork_execve"))
					execve(path, call_argv, call_envp);
				else
					execvp(path, call_argv);
				_exit(127);
			}
		}
		if (pid < 0) {
			printf("FORK %s\n", errno_name(errno));
			return 1;
		}
		print_wait(pid);
		if (check_env)
			report_env(&before, &environ_before);
		fflush(stdout);
		return 0;
	}
	usage();
	return 2;
}
