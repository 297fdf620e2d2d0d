/* start_ways: starts PROGRAM ARGS... one chosen way and waits for it,
 * printing "CHILD <code>", so that tests can check that a compile is
 * captured however it is started.
 *   start_ways MODE PROGRAM ARGV0 ARGS...
 * PROGRAM is a path (a bare name for the PATH-searching modes). Modes:
 * the interposed execve, execv, execvp, posix_spawn, posix_spawnp,
 * vfork (then execve); the C library's own execl, execle, execlp,
 * execvpe; fexecve and execveat of an opened file; a raw execve system
 * call. The exec modes run in a forked child. Built static as
 * start_ways_static too (no library loads there at all). With
 * START_WAYS_CHDIR set, the spawn modes change to that directory by a file
 * action. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int wait_for(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return 1;
	if (WIFEXITED(status))
		printf("CHILD %d\n", WEXITSTATUS(status));
	else
		printf("CHILD SIGNAL %d\n", WTERMSIG(status));
	return 0;
}

/* execl and its kin take the arguments as a list: up to six here. */
#define MAX_LIST 6

static void exec_one(const char *mode, const char *prog, char **av)
{
	char *l[MAX_LIST + 1] = {0};
	int i;

	for (i = 0; i < MAX_LIST && av[i]; i++)
		l[i] = av[i];
	if (!strcmp(mode, "execve")) {
		execve(prog, av, environ);
	} else if (!strcmp(mode, "execv")) {
		execv(prog, av);
	} else if (!strcmp(mode, "execvp")) {
		execvp(prog, av);
	} else if (!strcmp(mode, "execl")) {
		execl(prog, l[0], l[1], l[2], l[3], l[4], l[5], (char *)0);
	} else if (!strcmp(mode, "execle")) {
		/* the environment follows the list's first null */
		switch (i) {
		case 1: execle(prog, l[0], (char *)0, environ); break;
		case 2: execle(prog, l[0], l[1], (char *)0, environ); break;
		case 3: execle(prog, l[0], l[1], l[2], (char *)0, environ); break;
		case 4: execle(prog, l[0], l[1], l[2], l[3], (char *)0, environ); break;
		case 5: execle(prog, l[0], l[1], l[2], l[3], l[4], (char *)0, environ); break;
		default: execle(prog, l[0], l[1], l[2], l[3], l[4], l[5], (char *)0, environ); break;
		}
	} else if (!strcmp(mode, "execlp")) {
		execlp(prog, l[0], l[1], l[2], l[3], l[4], l[5], (char *)0);
	} else if (!strcmp(mode, "execvpe")) {
		execvpe(prog, av, environ);
	} else if (!strcmp(mode, "fexecve") || !strcmp(mode, "execveat")) {
		int fd = open(prog, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			_exit(126);
		if (!strcmp(mode, "fexecve"))
			fexecve(fd, av, environ);
		else
			syscall(SYS_execveat, fd, "", av, environ, AT_EMPTY_PATH);
	} else if (!strcmp(mode, "syscall")) {
		syscall(SYS_execve, prog, av, environ);
	} else {
		fprintf(stderr, "start_ways: unknown mode %s\n", mode);
		_exit(2);
	}
	perror("start_ways: exec");
	_exit(127);
}

int main(int argc, char **argv)
{
	const char *mode, *prog;
	char **av;
	pid_t pid;

	if (argc < 4) {
		fprintf(stderr, "usage: start_ways MODE PROGRAM ARGV0 ARGS...\n");
		return 2;
	}
	mode = argv[1];
	prog = argv[2];
	av = &argv[3];
	fflush(stdout);
	if (!strcmp(mode, "posix_spawn") || !strcmp(mode, "posix_spawnp")) {
		const char *dir = getenv("START_WAYS_CHDIR");
		posix_spawn_file_actions_t fa;
		int r;

		posix_spawn_file_actions_init(&fa);
		if (dir)
			posix_spawn_file_actions_addchdir_np(&fa, dir);
		r = !strcmp(mode, "posix_spawn") ? posix_spawn(&pid, prog, &fa, NULL, av, environ)
						 : posix_spawnp(&pid, prog, &fa, NULL, av, environ);
		posix_spawn_file_actions_destroy(&fa);
		if (r != 0) {
			printf("SPAWN %d\n", r);
			return 1;
		}
		return wait_for(pid);
	}
	if (!strcmp(mode, "vfork")) {
		pid = vfork();
		if (pid == 0) {
			execve(prog, av, environ);
			_exit(127);
		}
	} else {
		pid = fork();
		if (pid == 0)
			exec_one(mode, prog, av);
	}
	if (pid < 0)
		return 1;
	return wait_for(pid);
}
