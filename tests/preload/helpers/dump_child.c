/* dump_child: prints what it was started with (argument count, arguments,
 * environment entries in order) so preload tests can compare it exactly.
 * Exits with the code in DUMP_EXIT (default 0). */
#include <stdio.h>
#include <stdlib.h>

extern char **environ;

int main(int argc, char **argv)
{
	int i;
	char **e;
	const char *code = getenv("DUMP_EXIT");

	printf("ARGC %d\n", argc);
	for (i = 0; i < argc && argv[i]; i++)
		printf("ARGV %d %s\n", i, argv[i]);
	for (e = environ; e && *e; e++)
		printf("ENV %s\n", *e);
	fflush(stdout);
	return code ? atoi(code) : 0;
}
