/* spawn_errno: errno after exec and spawn calls that fail or search PATH, as
 * the caller sees it. Each case sets errno to EILSEQ first, then prints
 * "<case> <result> <errno>". A preload test compares the output bare and
 * under the library line by line.
 *   spawn_errno DIR
 * DIR is an empty scratch directory: the cases put a file that is not
 * executable ("true"), a script ("cc.sh") and a missing directory there. */
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static const char *name_of(int e)
{
	switch (e) {
	case 0: return "0";
	case ENOENT: return "ENOENT";
	case EACCES: return "EACCES";
	case ENOEXEC: return "ENOEXEC";
	case ENOTDIR: return "ENOTDIR";
	case EILSEQ: return "EILSEQ";
	default: return strerror(e);
	}
}

static char dir[4096];

static void set_path(const char *list)
{
	char buf[16384];

	snprintf(buf, sizeof buf, list, dir, dir, dir);
	setenv("PATH", buf, 1);
}

static void spawn_case(const char *name, int search, const char *file, const char *path_list)
{
	char *argv[] = {(char *)file, NULL};
	pid_t pid = -1;
	int r, e, status;

	if (path_list)
		set_path(path_list);
	errno = EILSEQ;
	r = search ? posix_spawnp(&pid, file, NULL, NULL, argv, environ)
		   : posix_spawn(&pid, file, NULL, NULL, argv, environ);
	e = errno;
	printf("%s %s %s\n", name, name_of(r), name_of(e));
	fflush(stdout);
	if (r == 0)
		waitpid(pid, &status, 0);
}

/* Exec cases run in a child, so that a success ends only the child. */
static void exec_case(const char *name, const char *call, const char *file, const char *path_list)
{
	char *argv[] = {(char *)file, NULL};
	pid_t pid;
	int status;

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		int r, e;
		if (path_list)
			set_path(path_list);
		errno = EILSEQ;
		if (!strcmp(call, "execv"))
			r = execv(file, argv);
		else if (!strcmp(call, "execve"))
			r = execve(file, argv, environ);
		else
			r = execvp(file, argv);
		e = errno;
		printf("%s %d %s\n", name, r, name_of(e));
		fflush(stdout);
		_exit(0);
	}
	waitpid(pid, &status, 0);
}

static int put_file(const char *name, const char *text, mode_t mode)
{
	char path[8192];
	FILE *f;

	snprintf(path, sizeof path, "%s/%s", dir, name);
	f = fopen(path, "w");
	if (!f)
		return -1;
	fputs(text, f);
	fclose(f);
	return chmod(path, mode);
}

int main(int argc, char **argv)
{
	char file[8192];

	if (argc != 2)
		return 2;
	snprintf(dir, sizeof dir, "%s", argv[1]);
	snprintf(file, sizeof file, "%s/noexec", dir);
	mkdir(file, 0755);
	if (put_file("noexec/true", "not a program\n", 0644) || put_file("cc.sh", "#!/bin/sh\nexit 0\n", 0755))
		return 2;
	snprintf(file, sizeof file, "%s/cc.sh", dir);

	spawn_case("spawn_missing", 0, "/nonexistent/prog", NULL);
	spawn_case("spawn_not_executable", 0, "/etc/passwd", NULL);
	spawn_case("spawn_directory", 0, "/", NULL);
	spawn_case("spawn_ok", 0, "/bin/true", NULL);
	spawn_case("spawn_script", 0, file, NULL);
	spawn_case("spawnp_missing", 1, "no-such-program-here", "%s/missing:%s/noexec");
	spawn_case("spawnp_after_misses", 1, "true", "%s/missing:%s/noexec:/bin");
	spawn_case("spawnp_after_not_executable", 1, "true", "%s/noexec:%s/missing:/bin");
	spawn_case("spawnp_first_entry", 1, "true", "/bin:%s/missing");
	spawn_case("spawnp_script", 1, "cc.sh", "%s/missing:%s");
	exec_case("execv_missing", "execv", "/nonexistent/prog", NULL);
	exec_case("execve_not_executable", "execve", "/etc/passwd", NULL);
	exec_case("execvp_missing", "execvp", "no-such-program-here", "%s/missing:%s/noexec:%s/missing2");
	exec_case("execvp_not_executable", "execvp", "true", "%s/missing:%s/noexec");
	return 0;
}
