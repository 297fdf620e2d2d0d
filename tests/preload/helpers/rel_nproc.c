/* rel_nproc: runs PROGRAM where fork must fail: with RLIMIT_NPROC at 1 for a
 * user that is not root (root is exempt). Started as root it first becomes
 * UID (default 65534, nobody). The exec is the only way on: no new process.
 *   rel_nproc [UID] -- PROGRAM ARGV...
 * Exit 3 when the limit cannot be put in place. */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int i = 1;
	uid_t uid = 65534;
	struct rlimit one = {1, 1};

	if (i < argc && strcmp(argv[i], "--"))
		uid = (uid_t)atoi(argv[i++]);
	if (i >= argc || strcmp(argv[i], "--") || i + 1 >= argc)
		return 2;
	i++;
	if (geteuid() == 0) {
		if (setgroups(0, NULL) || setgid(uid) || setuid(uid)) {
			perror("rel_nproc: dropping root");
			return 3;
		}
	}
	if (setrlimit(RLIMIT_NPROC, &one)) {
		perror("rel_nproc: setrlimit");
		return 3;
	}
	execv(argv[i], &argv[i]);
	perror("rel_nproc: execv");
	return 127;
}
