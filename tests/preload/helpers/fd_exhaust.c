/* fd_exhaust: runs a program by execv with every descriptor in use, as an
 * fd-saturated server does: the descriptor limit is lowered to LIMIT and all
 * free slots are filled with close-on-exec duplicates, so the program itself
 * starts with them closed again.
 *   fd_exhaust LIMIT PATH ARGV...
 * Prints "RESULT -1 <errno>" when execv returns (exit 99). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct rlimit lim;
	int e;

	if (argc < 4)
		return 2;
	lim.rlim_cur = lim.rlim_max = strtoul(argv[1], NULL, 10);
	if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
		perror("fd_exhaust: setrlimit");
		return 2;
	}
	while (fcntl(2, F_DUPFD_CLOEXEC, 0) >= 0)
		;
	if (errno != EMFILE) {
		perror("fd_exhaust: fcntl");
		return 2;
	}
	fflush(stdout);
	execv(argv[2], &argv[3]);
	e = errno;
	printf("RESULT -1 %s\n", strerror(e));
	return 99;
}
