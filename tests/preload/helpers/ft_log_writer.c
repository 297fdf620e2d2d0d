/* ft_log_writer: makes many intercepted calls so that, under the library with
 * debugging on, one process appends many traces and command lines to the
 * build log. Each call is an execve of a missing program (it returns ENOENT
 * at once). Every argument names its writer and call so that a reader can
 * check each line whole.
 *   ft_log_writer W N
 * Call s has the arguments "W<w>_S<s>" and a payload: every 10th a long
 * "P<w>_<s>_" plus fill (8,197 to 100,000 bytes in all), every 7th from
 * the 3rd "x\nW<w>_S<s>_cont" (a line feed inside), else "short". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

size_t ft_long_payload_len(int w, int s)
{
	return 8197 + ((size_t)(w * 1000 + s) * 7919) % (100000 - 8197 + 1);
}

int main(int argc, char **argv)
{
	int w, n, s;
	static char payload[100001];
	char tag[64], path[96], cont[96];

	if (argc != 3)
		return 2;
	w = atoi(argv[1]);
	n = atoi(argv[2]);
	for (s = 0; s < n; s++) {
		char *call_argv[3];
		snprintf(tag, sizeof tag, "W%d_S%d", w, s);
		snprintf(path, sizeof path, "/nonexistent-ft/%s", tag);
		if (s % 10 == 0) {
			size_t len = ft_long_payload_len(w, s);
			int k = snprintf(payload, sizeof payload, "P%d_%d_", w, s);
			memset(payload + k, 'a' + (w + s) % 26, len - k);
			payload[len] = '\0';
			call_argv[1] = payload;
		} else if (s % 7 == 3) {
			snprintf(cont, sizeof cont, "x\n%s_cont", tag);
			call_argv[1] = cont;
		} else {
			call_argv[1] = "short";
		}
		call_argv[0] = tag;
		call_argv[2] = NULL;
		execve(path, call_argv, environ);
	}
	return 0;
}
