/* rel_eintr: a caller whose signals interrupt the library's wait for the
 * translator: a SIGCHLD handler and a 1 ms interval timer, both installed
 * without SA_RESTART, then one posix_spawn of ARGV.
 *   rel_eintr [--reap] -- PROGRAM ARGV...
 * With --reap the SIGCHLD handler reaps every child it can (as some build
 * tools do), the translator included: its first timer tick blocks in
 * waitpid(-1) until a child ends, so the translator ends inside the handler
 * rather than inside the library's own waitpid. Prints "RESULT <n>", "CHILD <code>"
 * (or "CHILD REAPED <code>" when the handler took it), "SIGCHLD <n>", and
 * "ALARMS SOME" once the timer fired at least once. */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t chld_count, alarm_count, reap, reaped_count;
/* What the handler reaped, in order (the translator, then the child). */
static volatile pid_t reaped_pid[16];
static volatile int reaped_status[16];

static void reap_all(void)
{
	int status;
	pid_t p;

	while ((p = waitpid(-1, &status, WNOHANG)) > 0 && reaped_count < 16) {
			reaped_pid[reaped_count] = p;
			reaped_status[reaped_count] = status;
			reaped_count++;
		}
}

static void on_chld(int sig)
{
	int saved = errno;

	(void)sig;
	chld_count++;
	if (reap)
		reap_all();
	errno = saved;
}

static void on_alarm(int sig)
{
	int saved = errno, status;
	pid_t p;

	(void)sig;
	alarm_count++;
	if (reap && reaped_count == 0 && (p = waitpid(-1, &status, 0)) > 0) {
		reaped_pid[0] = p;
		reaped_status[0] = status;
		reaped_count = 1;
	}
	errno = saved;
}

int main(int argc, char **argv)
{
	struct sigaction sa;
	struct itimerval tv = {{0, 1000}, {0, 1000}};
	int i = 1, r, status, k;
	pid_t pid;

	if (i < argc && !strcmp(argv[i], "--reap")) {
		reap = 1;
		i++;
	}
	if (i >= argc || strcmp(argv[i], "--") || i + 1 >= argc)
		return 2;
	i++;
	memset(&sa, 0, sizeof sa);
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_chld;
	sigaction(SIGCHLD, &sa, NULL);
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);
	setitimer(ITIMER_REAL, &tv, NULL);

	r = posix_spawn(&pid, argv[i], NULL, NULL, &argv[i], environ);
	/* The timer only matters during the call; a lingering handler must not
	 * starve what follows. */
	memset(&tv, 0, sizeof tv);
	setitimer(ITIMER_REAL, &tv, NULL);
	printf("RESULT %d\n", r);
	if (r == 0) {
		for (;;) {
			if (waitpid(pid, &status, 0) == pid) {
				printf("CHILD %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
				break;
			}
			if (errno == EINTR)
				continue;
			/* ECHILD: the handler reaped it. */
			for (k = 0; k < reaped_count && reaped_pid[k] != pid; k++)
				;
			if (k == reaped_count) {
				printf("CHILD LOST\n");
				break;
			}
			status = reaped_status[k];
			printf("CHILD REAPED %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
			break;
		}
	}
	printf("SIGCHLD %s\nALARMS %s\n", chld_count > 0 ? "SOME" : "NONE", alarm_count > 0 ? "SOME" : "NONE");
	return 0;
}
