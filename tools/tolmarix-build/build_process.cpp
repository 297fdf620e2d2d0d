// The build runs in a process group of its own, so that one kill reaches all
// of it; on a terminal that group is the foreground one, so Ctrl-C and
// reading from the terminal work as without us. The driver blocks the
// signals it handles and takes them with sigtimedwait: no handler runs, and
// the same loop reaps processes and redraws the progress line.
#include "build_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>

#include "files.h"

namespace tbuild {

namespace {

constexpr int k_forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long k_tick_ns = 200L * 1000 * 1000;
constexpr int k_grace_ms = 2000;  // for the rest of a build that was sent a signal

using clock = std::chrono::steady_clock;

sigset_t driver_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : k_forwarded) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTTOU);  // to give the terminal back from the background
  return set;
}

std::vector<pid_t> children_of_self() {
  std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

void signal_all(pid_t group, int sig) {
  kill(-group, sig);
  for (pid_t p : children_of_self()) kill(p, sig);
}

[[noreturn]] void exec_child(const build_request& rq, const sigset_t& old_mask, int report, bool take_tty) {
  setpgid(0, 0);
  if (take_tty) tcsetpgrp(0, getpid());
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  std::vector<char*> argv, envp;
  for (const auto& a : rq.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : rq.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  int err = errno;
  ssize_t ignored = write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Forks and execs the build; throws when its exec failed.
pid_t start(const build_request& rq, const sigset_t& old_mask, bool take_tty) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw failure{std::string("pipe: ") + std::strerror(errno)};
  pid_t pid = fork();
  if (pid < 0) throw failure{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) exec_child(rq, old_mask, report[1], take_tty);
  setpgid(pid, pid);  // whichever of the two runs first
  if (take_tty) tcsetpgrp(0, pid);
  close(report[1]);
  int err = 0;
  ssize_t got;
  do got = read(report[0], &err, sizeof err);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof err) {
    waitpid(pid, nullptr, 0);
    throw failure{"cannot run " + rq.argv[0] + ": " + std::strerror(err)};
  }
  return pid;
}

class progress_line {
 public:
  explicit progress_line(const std::function<std::string()>& text) : text_(text) {}
  void draw() {
    if (!text_) return;
    std::string now = text_();
    if (now != shown_) std::cerr << "\r\033[K" << now << std::flush;
    shown_ = now;
  }
  void clear() {
    if (!shown_.empty()) std::cerr << "\r\033[K" << std::flush;
    shown_.clear();
  }

 private:
  const std::function<std::string()>& text_;
  std::string shown_;
};

struct waiter {
  const build_request& rq;
  pid_t top;
  sigset_t set = driver_signals();
  build_outcome* out;
  progress_line line{rq.progress};
  bool top_done = false;
  int top_status = 0;

  // Reaps whatever ended; false when no child is left.
  bool reap() {
    for (;;) {
      int status;
      pid_t got = waitpid(-1, &status, WNOHANG);
      if (got == 0) return true;
      if (got < 0) return errno != ECHILD;
      if (got == top) top_done = true, top_status = status;
    }
  }

  // One tick: a signal, a child's end or the time; handles the signal.
  void tick() {
    timespec ts{0, k_tick_ns};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
      if (out->forwarded == 0) {
        out->forwarded = sig;
        signal_all(top, sig);
      } else {
        signal_all(top, SIGKILL);
        out->abandoned = true;
      }
    }
    line.draw();
  }

  // Until the deadline or until no child is left; false at the deadline.
  bool until(clock::time_point deadline, bool stop_at_top) {
    while (reap()) {
      if ((stop_at_top && top_done) || (out->abandoned && !stop_at_top)) return true;
      if (clock::now() >= deadline) return false;
      tick();
    }
    return true;
  }
};

int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// Blocks the driver's signals for the life of the build; afterwards (writing
// the database, waiting for another capture's lock) they act as usual again.
class blocked_signals {
 public:
  explicit blocked_signals(const sigset_t& set) { sigprocmask(SIG_BLOCK, &set, &old_); }
  ~blocked_signals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  blocked_signals(const blocked_signals&) = delete;
  blocked_signals& operator=(const blocked_signals&) = delete;
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

void give_back_terminal(bool took) {
  if (took) tcsetpgrp(0, getpgrp());
}

}  // namespace

build_outcome run_build(const build_request& rq) {
  build_outcome out;
  sigset_t set = driver_signals();
  blocked_signals blocked(set);
  // Orphans of the build (detached compiles, daemons) become our children.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  bool take_tty = isatty(0) && tcgetpgrp(0) == getpgrp();
  pid_t top = start(rq, blocked.old(), take_tty);
  waiter w{rq, top, set, &out};
  w.until(clock::time_point::max(), true);
  give_back_terminal(take_tty);
  out.status = shell_status(w.top_status);
  // A build that stopped on the signal we passed on ends as the signal would
  // have ended it (some programs exit 1 or 2 on SIGHUP, say).
  if (out.forwarded != 0 && out.status != 0) out.status = 128 + out.forwarded;
  if (out.abandoned) {
    w.until(clock::now() + std::chrono::milliseconds(k_grace_ms), false);
    w.line.clear();
    return out;
  }
  if (rq.count_records) out.records_at_end = rq.count_records();
  if (out.forwarded == 0 && !w.until(clock::now() + std::chrono::milliseconds(rq.late_wait_ms), false))
    out.left_running = children_of_self();
  if (out.forwarded != 0) {
    // What is left of a build that was told to stop is stopped.
    signal_all(top, out.forwarded);
    if (!w.until(clock::now() + std::chrono::milliseconds(k_grace_ms), false)) signal_all(top, SIGKILL);
    w.until(clock::now() + std::chrono::milliseconds(k_grace_ms), false);
  }
  w.line.clear();
  return out;
}

}  // namespace tbuild
