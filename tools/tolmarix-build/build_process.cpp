// The build runs in the driver's own process group, so that whatever reaches
// that group reaches the build as it would reach it bare: Ctrl-C, Ctrl-Z and
// fg from a terminal, a time-out or a CI runner killing the caller's group,
// SIGKILL included, which no driver could pass on. A signal sent to the driver
// alone is passed on to every process below it. The driver blocks the signals
// it handles and takes them with sigtimedwait: no handler runs, and the same
// loop reaps processes and redraws the live line.
#include "build_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "files.h"

namespace tbuild {

namespace {

constexpr int k_forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long k_tick_ns = 200L * 1000 * 1000;
constexpr int k_grace_ms = 2000;  // for the rest of a build that was sent a signal

using clock = std::chrono::steady_clock;

// SIGPIPE as the caller left it, restored for the build.
struct sigaction caller_sigpipe {};

// With a live line, Ctrl-Z is taken too, so that the terminal gets its
// whole screen back before the driver stops; SIGCONT says when to draw again.
sigset_t driver_signals(bool live) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : k_forwarded) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  if (live) sigaddset(&set, SIGTSTP), sigaddset(&set, SIGCONT);
  return set;
}

// The children of every thread of pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  for (dirent* e; d && (e = readdir(d));) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  if (d) closedir(d);
  return out;
}

std::vector<pid_t> children_of_self() { return children_of(getpid()); }

// The parent of pid, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t name_end = stat.rfind(')');  // the command name may hold anything
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(name_end + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Through the system calls: this C library's <sys/pidfd.h> declares them
// without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void send_by_pidfd(int fd, int sig) { (void)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// Sends sig to every process below the driver, parents first. The tree is
// taken whole before the first signal (a parent ended by it hands its
// children to us while we look), each process held by a pidfd and checked to
// be the child of the parent it was listed under: a pid that ended and was
// reused meanwhile is never signalled.
void signal_tree(int sig) {
  std::vector<int> held;
  std::vector<std::pair<pid_t, pid_t>> todo;  // (pid, parent), parents first
  std::set<pid_t> seen;
  for (pid_t c : children_of_self()) todo.emplace_back(c, getpid());
  for (std::size_t i = 0; i < todo.size(); ++i) {
    auto [pid, parent] = todo[i];
    if (!seen.insert(pid).second) continue;
    int fd = open_pidfd(pid);
    if (fd < 0 && errno == ENOSYS) {  // a kernel before 5.3
      kill(pid, sig);
      continue;
    }
    if (fd < 0) continue;
    if (parent_of(pid) != parent) {
      close(fd);
      continue;
    }
    held.push_back(fd);
    for (pid_t c : children_of(pid)) todo.emplace_back(c, pid);
  }
  for (int fd : held) {
    send_by_pidfd(fd, sig);
    close(fd);
  }
}

[[noreturn]] void exec_child(const build_request& rq, const sigset_t& old_mask, int report) {
  sigaction(SIGPIPE, &caller_sigpipe, nullptr);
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
pid_t start(const build_request& rq, const sigset_t& old_mask) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw failure{std::string("pipe: ") + std::strerror(errno)};
  pid_t pid = fork();
  if (pid < 0) throw failure{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) exec_child(rq, old_mask, report[1]);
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

// The live line sits on the terminal's bottom row, below a scrolling region
// that the build's output fills. Each drawing is one write that saves the
// cursor, draws and restores it: the terminal takes a write whole, so the
// line lands between two writes of the build and never inside a line of it.
// Drawn only while the driver's group owns the terminal.
class live_line {
 public:
  explicit live_line(const std::function<std::string()>& text) : text_(text) {}
  live_line(const live_line&) = delete;
  live_line& operator=(const live_line&) = delete;
  ~live_line() { end(); }  // the terminal's scrolling region is given back on every path

  // Before the build starts, with the cursor at the start of a line.
  void begin() {
    if (!text_ || !size() || rows_ < 3) return;
    if (tcgetpgrp(2) != getpgrp()) {  // started in the background: perhaps after a later fg
      paused_ = true;
      return;
    }
    // The line feed scrolls a row free when the cursor is on the last one.
    put("\n\033[1A" + region());
    on_ = true;
  }
  void draw() {
    if (!on_ || tcgetpgrp(2) != getpgrp()) return;
    int rows = rows_;
    if (size() && rows_ != rows && rows_ >= 3) {  // resized
      put(region());
      shown_.clear();
    }
    if (rows_ < 3) return;
    std::string now = text_();
    if (now == shown_) return;
    shown_ = now;
    if (now.size() >= static_cast<std::size_t>(cols_)) now.resize(static_cast<std::size_t>(std::max(cols_ - 1, 0)));
    put("\0337\033[" + std::to_string(rows_) + ";1H\033[2K" + now + "\0338");
  }
  // While the driver is stopped (Ctrl-Z), the terminal is the shell's.
  void pause() {
    paused_ = on_;
    end();
  }
  // Once the driver's group has the terminal again (fg; after bg, a later fg).
  void resume() {
    if (!paused_ || tcgetpgrp(2) != getpgrp()) return;
    paused_ = false;
    shown_.clear();
    begin();
  }
  void end() {
    if (!on_) return;
    on_ = false;
    put("\0337\033[r\033[" + std::to_string(rows_) + ";1H\033[2K\0338");
  }

 private:
  bool size() {
    winsize ws{};
    if (ioctl(2, TIOCGWINSZ, &ws) != 0) return false;
    rows_ = ws.ws_row;
    cols_ = ws.ws_col;
    return true;
  }
  std::string region() const { return "\0337\033[1;" + std::to_string(rows_ - 1) + "r\0338"; }
  static void put(const std::string& s) {
    ssize_t ignored = write(2, s.data(), s.size());  // one write; a lost drawing is redrawn
    (void)ignored;
  }

  const std::function<std::string()>& text_;
  std::string shown_;
  int rows_ = 0, cols_ = 0;
  bool on_ = false, paused_ = false;
};

struct waiter {
  const build_request& rq;
  pid_t top;
  sigset_t set;
  build_outcome* out;
  live_line& line;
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
    siginfo_t info{};
    int sig = sigtimedwait(&set, &info, &ts);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
      // The kernel's own (a terminal's Ctrl-C, Ctrl-\, hang-up) went to the
      // whole foreground group, the build with us: it has it already.
      bool reached_build = info.si_code == SI_KERNEL;
      if (out->forwarded == 0) {
        out->forwarded = sig;
        out->from_terminal = reached_build;
        if (!reached_build) signal_tree(sig);
      } else if (!reached_build || top_done) {
        // A terminal's second Ctrl-C reaches a running build as it reaches
        // it bare (one that ignores SIGINT goes on); once the top has ended,
        // the processes it left are ours to end.
        signal_tree(SIGKILL);
        out->abandoned = true;
      }
    }
    if (sig == SIGTSTP) stop_as_the_build_does();
    if (sig == SIGCONT) line.resume();
    line.draw();
  }

  // The stop that SIGTSTP's default action is, with the live line put away
  // first and back after SIGCONT.
  void stop_as_the_build_does() {
    line.pause();
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);                            // pending while blocked
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stopped here until SIGCONT
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    line.resume();
  }

  // Until the deadline or until no child is left; false at the deadline, or
  // at a signal when stop_at_signal.
  bool until(clock::time_point deadline, bool stop_at_top, bool stop_at_signal = false) {
    while (reap()) {
      if ((stop_at_top && top_done) || (out->abandoned && !stop_at_top)) return true;
      if (clock::now() >= deadline || (stop_at_signal && out->forwarded != 0)) return false;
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

}  // namespace

std::size_t processes_below() {
  std::size_t n = 0;
  std::set<pid_t> seen;
  for (std::vector<pid_t> todo = children_of_self(); !todo.empty();) {
    pid_t p = todo.back();
    todo.pop_back();
    if (!seen.insert(p).second) continue;
    ++n;
    for (pid_t c : children_of(p)) todo.push_back(c);
  }
  return n;
}

void guard_own_output() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open takes the lowest free number, which is fd: the lower ones are open.
      int got = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (got > fd) close(got);
    }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &caller_sigpipe);
}

build_outcome run_build(const build_request& rq) {
  build_outcome out;
  sigset_t set = driver_signals(static_cast<bool>(rq.progress));
  blocked_signals blocked(set);
  // Orphans of the build (detached compiles, daemons) become our children.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  live_line line{rq.progress};
  line.begin();
  pid_t top = start(rq, blocked.old());
  waiter w{rq, top, set, &out, line};
  w.until(clock::time_point::max(), true);
  out.status = shell_status(w.top_status);
  // A build that stopped on the signal we passed on ends as the signal would
  // have ended it (some programs exit 1 or 2 on SIGHUP, say). One that had it
  // from the terminal, as bare, keeps the status it chose.
  if (out.forwarded != 0 && out.status != 0 && !out.from_terminal) out.status = 128 + out.forwarded;
  if (out.abandoned) {
    w.until(clock::now() + std::chrono::milliseconds(k_grace_ms), false);
    line.end();
    return out;
  }
  if (rq.count_records) out.records_at_end = rq.count_records();
  // A signal (Ctrl-C) ends the wait: what is left is then stopped below.
  if (out.forwarded == 0 && !w.until(clock::now() + std::chrono::milliseconds(rq.late_wait_ms), false, true) &&
      out.forwarded == 0)
    out.left_running = children_of_self();
  if (out.forwarded != 0) {
    // What is left of a build that was told to stop is stopped.
    signal_tree(out.forwarded);
    if (!w.until(clock::now() + std::chrono::milliseconds(k_grace_ms), false)) signal_tree(SIGKILL);
    w.until(clock::now() + std::chrono::milliseconds(k_grace_ms), false);
  }
  line.end();
  return out;
}

}  // namespace tbuild
