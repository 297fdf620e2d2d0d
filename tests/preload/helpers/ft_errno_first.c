/* ft_errno_first: reports what a program finds on entry to main, before it
 * does anything else: errno, whether descriptor 1 is open, and every open
 * descriptor above 2. Then writes one line to each standard stream and exits
 * with the code in argv[1] (default 0). With argv[2], prints the length of
 * that variable's value (or "unset"). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int entry_errno = errno;
	int fd1_open = fcntl(1, F_GETFD) != -1;
	char line[256];
	int fd, n;

	n = snprintf(line, sizeof line, "ERRNO %d\nFD1 %s\n", entry_errno, fd1_open ? "open" : "closed");
	if (write(2, line, n) < 0)
		return 98;
	for (fd = 3; fd < 256; fd++) {
		char link[64], target[512];
		ssize_t k;
		if (fcntl(fd, F_GETFD) == -1)
			continue;
		snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
		k = readlink(link, target, sizeof target - 1);
		target[k < 0 ? 0 : k] = '\0';
		n = snprintf(line, sizeof line, "OPEN %d %s\n", fd, target);
		if (write(2, line, n) < 0)
			return 98;
	}
	if (argc > 2) {
		const char *v = getenv(argv[2]);
		if (v)
			n = snprintf(line, sizeof line, "LEN %zu\n", strlen(v));
		else
			n = snprintf(line, sizeof line, "LEN unset\n");
		if (write(2, line, n) < 0)
			return 98;
	}
	/* Fails with EBADF when descriptor 1 is closed, unless something else took it. */
	if (write(1, "OWN OUTPUT OF THE PROGRAM\n", 26) < 0) {
	}
	if (write(2, "OWN ERROR OUTPUT\n", 17) < 0)
		return 98;
	return argc > 1 ? atoi(argv[1]) : 0;
}
