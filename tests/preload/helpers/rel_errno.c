/* rel_errno: errno as the program finds it on entry to main, and after each
 * successful intercepted call that returns to its caller (posix_spawn,
 * posix_spawnp, vfork, fork): each call starts with errno set to EILSEQ and
 * must leave it so. PROGRAM runs as the spawned child (with ARGV).
 *   rel_errno PROGRAM ARGV...
 * Prints "ENTRY <errno>" and "<call> <result> <errno>" per call. */
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void reap(pid_t pid)
{
	int status;

	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
}

int main(int argc, char **argv)
{
	int entry = errno, r, e;
	pid_t pid;
	char *base;

	printf("ENTRY %d\n", entry);
	if (argc < 3)
		return 2;
	base = strrchr(argv[1], '/');
	base = base ? base + 1 : argv[1];

	errno = EILSEQ;
	r = posix_spawn(&pid, argv[1], NULL, NULL, &argv[2], environ);
	e = errno;
	printf("posix_spawn %d %s\n", r, e == EILSEQ ? "EILSEQ" : strerror(e));
	if (r == 0)
		reap(pid);

	errno = EILSEQ;
	r = posix_spawnp(&pid, base, NULL, NULL, &argv[2], environ);
	e = errno;
	printf("posix_spawnp %d %s\n", r, e == EILSEQ ? "EILSEQ" : strerror(e));
	if (r == 0)
		reap(pid);

	fflush(stdout);
	errno = EILSEQ;
	pid = vfork();
	if (pid == 0)
		_exit(0);
	e = errno;
	printf("vfork %s %s\n", pid > 0 ? "pid" : "-1", e == EILSEQ ? "EILSEQ" : strerror(e));
	if (pid > 0)
		reap(pid);
	return 0;
}
