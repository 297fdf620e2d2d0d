/* ft_ksh_argv: copied under a name beginning with "ksh" (or another name)
 * by the ksh-retry tests. Two roles:
 *   NAME --exec PATH [ARGV...]   calls execve(PATH, ARGV, environ) once
 *                                (--exec-empty: with an argv of only the
 *                                null) and prints "RESULT -1 ERRNO <name>"
 *                                if it returns (exit 99);
 *   anything else                prints "ARGC n" and "ARGV i arg" lines and
 *                                exits 0: what a re-executed shell received. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
	int i;

	if (argc >= 3 && (!strcmp(argv[1], "--exec") || !strcmp(argv[1], "--exec-empty"))) {
		char *empty[] = {NULL};
		int e;
		execve(argv[2], !strcmp(argv[1], "--exec") ? &argv[3] : empty, environ);
		e = errno;
		printf("RESULT -1 ERRNO %s\n", e == ENOEXEC ? "ENOEXEC" : e == ENOENT ? "ENOENT" : strerror(e));
		return 99;
	}
	printf("ARGC %d\n", argc);
	for (i = 0; i < argc; i++)
		printf("ARGV %d %s\n", i, argv[i]);
	return 0;
}
