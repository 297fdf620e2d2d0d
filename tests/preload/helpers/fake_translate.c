/* fake_translate: stands in for tolmarix-translate in tests. Appends one
 * record of its directory, arguments and environment to FAKE_TRANSLATE_LOG
 * with a single write on an O_APPEND descriptor (translators run in parallel),
 * then optionally writes an argument file, raises a signal, and exits. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

extern char **environ;

struct buf {
	char *p;
	size_t len, cap;
};

static void put(struct buf *b, const char *s, size_t n)
{
	if (b->len + n + 1 > b->cap) {
		size_t cap = b->cap ? b->cap : 4096;
		while (b->len + n + 1 > cap)
			cap *= 2;
		b->p = realloc(b->p, cap);
		if (!b->p) {
			perror("fake_translate: realloc");
			exit(70);
		}
		b->cap = cap;
	}
	memcpy(b->p + b->len, s, n);
	b->len += n;
	b->p[b->len] = '\0';
}

static void puts_(struct buf *b, const char *s)
{
	put(b, s, strlen(s));
}

static void write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			perror("fake_translate: write");
			exit(71);
		}
		p += w;
		n -= (size_t)w;
	}
}

static void write_record(const char *log, int argc, char **argv)
{
	struct buf b = {0, 0, 0};
	char num[32];
	char cwd[8192];
	char **e;
	int i, fd;

	snprintf(num, sizeof num, "BEGIN %ld\n", (long)getpid());
	puts_(&b, num);
	puts_(&b, "CWD ");
	puts_(&b, getcwd(cwd, sizeof cwd) ? cwd : "?");
	puts_(&b, "\n");
	for (i = 0; i < argc && argv[i]; i++) {
		snprintf(num, sizeof num, "ARGV %d ", i);
		puts_(&b, num);
		puts_(&b, argv[i]);
		puts_(&b, "\n");
	}
	for (e = environ; e && *e; e++) {
		puts_(&b, "ENV ");
		puts_(&b, *e);
		puts_(&b, "\n");
	}
	puts_(&b, "END\n");

	fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		perror("fake_translate: open log");
		exit(72);
	}
	write_all(fd, b.p, b.len);
	close(fd);
	free(b.p);
}

/* The text comes from the environment with "\n" spelled as two bytes. */
static void write_argfile(const char *path, const char *text)
{
	struct buf b = {0, 0, 0};
	int fd;

	put(&b, "", 0);
	while (*text) {
		if (text[0] == '\\' && text[1] == 'n') {
			put(&b, "\n", 1);
			text += 2;
		} else {
			put(&b, text, 1);
			text++;
		}
	}
	fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		perror("fake_translate: open argfile");
		exit(73);
	}
	write_all(fd, b.p, b.len);
	close(fd);
	free(b.p);
}

int main(int argc, char **argv)
{
	const char *log = getenv("FAKE_TRANSLATE_LOG");
	const char *lines = getenv("FAKE_TRANSLATE_ARGFILE_LINES");
	const char *sig = getenv("FAKE_TRANSLATE_SIGNAL");
	const char *code = getenv("FAKE_TRANSLATE_EXIT");

	if (log)
		write_record(log, argc, argv);
	if (lines && argc > 2 && strcmp(argv[1], "--inject-capture-argfile") == 0)
		write_argfile(argv[2], lines);
	if (sig && *sig) {
		int n = atoi(sig);
		sigset_t set;

		/* an inherited ignore or block must not keep us alive */
		signal(n, SIG_DFL);
		sigemptyset(&set);
		sigaddset(&set, n);
		sigprocmask(SIG_UNBLOCK, &set, NULL);
		raise(n);
	}
	return code ? atoi(code) : 0;
}
