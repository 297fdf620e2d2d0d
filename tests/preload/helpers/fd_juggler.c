/* fd_juggler: starts /bin/true by posix_spawn, vfork+execve and
 * fork+execve, and between starts does to its descriptors what programs do:
 * closes every one above stderr, puts a file of its own on every number from
 * 3 to 300 (dup2), and runs threads that spawn at once. Then checks that its
 * own files are still open and hold nothing but what it wrote itself.
 *   fd_juggler SCRATCH_FILE
 * Exit 0 when every start ran and every descriptor of its own is intact. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int start(int how)
{
	char *argv[] = {"/bin/true", NULL};
	pid_t pid;
	int status;

	if (how == 0) {
		if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0)
			return -1;
	} else {
		pid = how == 1 ? vfork() : fork();
		if (pid < 0)
			return -1;
		if (pid == 0) {
			execve(argv[0], argv, environ);
			_exit(127);
		}
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return 0;
}

static int start_each(void)
{
	for (int how = 0; how < 3; ++how)
		if (start(how) != 0)
			return -1;
	return 0;
}

static void *spawner(void *arg)
{
	(void)arg;
	for (int i = 0; i < 20; ++i)
		if (start(0) != 0)
			return (void *)1;
	return NULL;
}

int main(int argc, char **argv)
{
	int fd, lo = 3, hi = 300;
	pthread_t t[4];
	struct stat st;

	if (argc != 2)
		return 2;
	if (start_each() != 0)
		return 3;
	for (int n = 3; n < 1024; ++n)
		close(n);
	if (start_each() != 0)
		return 4;
	fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, "mine\n", 5) != 5)
		return 5;
	for (int n = lo; n <= hi; ++n)
		if (n != fd && dup2(fd, n) != n)
			return 6;
	if (start_each() != 0)
		return 7;
	for (int i = 0; i < 4; ++i)
		if (pthread_create(&t[i], NULL, spawner, NULL) != 0)
			return 8;
	for (int i = 0; i < 4; ++i) {
		void *r;
		pthread_join(t[i], &r);
		if (r != NULL)
			return 9;
	}
	for (int n = lo; n <= hi; ++n)
		if (fcntl(n, F_GETFD) < 0)
			return 10;
	if (fstat(fd, &st) != 0 || st.st_size != 5)
		return 11;
	printf("OK\n");
	return 0;
}
