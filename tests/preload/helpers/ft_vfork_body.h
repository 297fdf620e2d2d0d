/* The body of ft_vfork_O0 and ft_vfork_O2 (a header so that the glob that
 * builds helpers does not build it on its own). */
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static volatile int child_wrote;

int main(int argc, char **argv)
{
	volatile long marker = 271828;
	int status = 0;
	pid_t pid;

	if (argc < 2)
		return 2;
	fflush(stdout);
	pid = vfork();
	if (pid == 0) {
		/* Only a vfork child shares this variable with its parent. */
		child_wrote = 1;
		execve(argv[1], &argv[1], environ);
		_exit(127);
	}
	if (pid < 0) {
		printf("VFORK FAILED\n");
		return 1;
	}
	if (waitpid(pid, &status, 0) < 0)
		return 1;
	printf("SHARED %d\n", child_wrote);
	printf("CHILD %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	printf("PARENT %ld\n", marker);
	return 0;
}
