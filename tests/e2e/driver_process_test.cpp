// tolmarix-build among the processes around it: a console that is gone, a
// caller that kills its whole process group, a shell with job control, a
// small stack, and a terminal the build writes to as well.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using tsupport::temp_dir;

using e2e::real;
using e2e::driver;
using e2e::contains;
using e2e::files_of;

// ---- a console that is gone ----

enum class gone { pipe_reader, stderr_fd };

// The exit status of argv (argv[0] a path) run in cwd: with standard output
// and error on a pipe whose reader has closed it, or with standard error
// closed and standard output on /dev/null.
int status_without_console(gone how, const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> env = e2e::bare_env();
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int p[2];
  if (pipe(p) != 0) return -1;
  close(p[0]);  // every write to the pipe fails with EPIPE
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(how == gone::pipe_reader ? p[1] : null, 1);
    if (how == gone::pipe_reader)
      dup2(p[1], 2);
    else
      close(2);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    execve(args[0], args.data(), envp.data());
    _exit(121);
  }
  close(p[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(driver_console_gone, writes_the_database_and_returns_the_status_of_the_bare_build) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  const std::vector<std::vector<std::string>> builds = {
      {"/bin/sh", "-c", "gcc -c a.c"},
      {"/bin/sh", "-c", "gcc -c a.c; exit 3"},
      {"/bin/sh", "-c", "gcc -c a.c; echo two"},  // the build's own write: SIGPIPE as bare
  };
  int round = 0;
  for (gone how : {gone::pipe_reader, gone::stderr_fd})
    for (const auto& build : builds) {
      SCOPED_TRACE(testing::Message() << (how == gone::pipe_reader ? "closed pipe: " : "stderr closed: ")
                                      << build.back());
      std::string out = dir + "/out" + std::to_string(round++);
      std::vector<std::string> argv = {driver(), "-o", out, "--"};
      argv.insert(argv.end(), build.begin(), build.end());
      EXPECT_EQ(status_without_console(how, argv, dir), status_without_console(how, build, dir));
      EXPECT_EQ(files_of(out + "/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
      // What the driver had to say went nowhere, not into a file it opened.
      for (const auto& [name, content] : e2e::tree_contents(out))
        EXPECT_FALSE(contains(content, "tolmarix-build")) << name;
    }
}

// ---- a small stack ----

TEST(driver_small_stack, captures_and_rebuilds_with_32_kib_of_stack) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  auto small = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "ulimit -s 32 && exec \"$@\"", "sh", driver()});
    return tsupport::run(args, e2e::bare_env(), dir);
  };
  auto r = small({"-o", "out", "--", "gcc", "-c", "a.c"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
  auto again = small({"--from", e2e::only_run_dir(dir + "/out"), "-o", "again"});
  ASSERT_EQ(again.exit_code(), 0) << again.err;
  EXPECT_EQ(files_of(dir + "/again/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
}

// ---- processes of the build ----

// The processes whose command line names marker (a sleep time that only one
// test uses); pgrep leaves itself out.
std::vector<pid_t> processes_naming(const std::string& marker) {
  std::istringstream in(tsupport::run({"pgrep", "-f", "--", marker}, e2e::bare_env()).out);
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// The state letter of /proc/PID/stat (R, S, T, Z...), or 0 when it is gone.
char state_of(pid_t pid) {
  std::string stat = tsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Polls (up to 20 s) until done() holds; the answer of the last poll.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Ends what a failed test left of its build.
struct reap_marker {
  std::string marker;
  ~reap_marker() {
    for (pid_t p : processes_naming(marker)) kill(p, SIGKILL);
  }
};

// ---- killed from outside ----

TEST(driver_killed_from_outside, a_signal_to_the_callers_process_group_ends_the_build_as_a_bare_one) {
  temp_dir t;
  std::string dir = real(t.path());
  struct row {
    const char* sig;
    std::string marker, build;
  };
  const row rows[] = {
      {"KILL", "4244.11", "sh -c 'exec sleep 4244.11'"},
      {"KILL", "4244.12", "make -j2 MARK=4244.12"},
      {"TERM", "4244.13", "make -j2 MARK=4244.13"},
  };
  t.write("Makefile", "all: s1 s2\ns1:\n\tsleep $(MARK)\ns2:\n\tsh -c 'sleep $(MARK); true'\n");
  for (const auto& r : rows) {
    const std::string& marker = r.marker;
    SCOPED_TRACE(std::string(r.sig) + ": " + r.build);
    reap_marker reap{marker};
    // timeout(1) runs its command in a process group of its own and, at the
    // end, signals that whole group. Output to a file: a process left over
    // must not hold the test's pipe.
    auto status_of = [&](const std::string& prefix) {
      std::string script = "timeout -s " + std::string(r.sig) + " 1 " + prefix + r.build + " >log 2>&1; echo $?";
      return tsupport::run({"sh", "-c", script}, e2e::bare_env(), dir).out;
    };
    std::string bare = status_of("");
    ASSERT_TRUE(eventually([&] { return processes_naming(marker).empty(); })) << "bare";
    EXPECT_EQ(status_of(driver() + " -o out -- "), bare);
    EXPECT_TRUE(eventually([&] { return processes_naming(marker).empty(); })) << "a process of the build is left";
  }
}

// ---- a shell with job control ----

// A program on a pseudo-terminal of its own (rows x 80), as the session
// leader: the terminal of a user's window.
class pty_session {
 public:
  pty_session(const std::vector<std::string>& argv, std::vector<std::string> env, const std::string& cwd,
              unsigned short rows = 24) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    std::string slave = ptsname(master_);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int tty = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      winsize ws{rows, 80, 0, 0};
      ioctl(tty, TIOCSWINSZ, &ws);
      for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
      if (chdir(cwd.c_str()) != 0) _exit(120);
      execve(args[0], args.data(), envp.data());
      _exit(121);
    }
  }
  ~pty_session() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    if (master_ >= 0) close(master_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Reads the terminal until text has appeared after what earlier calls
  // consumed (up to 20 s); false when it did not.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (std::size_t at = seen_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
    }
  }
  // Everything the program writes until it ends (up to 60 s); its exit status.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && read_some()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& seen() const { return seen_; }
  pid_t pid() const { return pid_; }

 private:
  // false once the terminal is closed on the other side.
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return true;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
  std::size_t consumed_ = 0;
};

TEST(driver_job_control, ctrl_z_stops_the_driver_with_its_build_and_fg_and_ctrl_c_reach_the_build) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  struct row {
    std::string opts, term, marker;
  };
  // With the live line, the terminal's scrolling region is given back while
  // the shell has the terminal, and taken again by fg.
  const row rows[] = {{"", "dumb", "4245.51"}, {"--live-line ", "xterm", "4245.52"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.opts);
    const std::string& marker = r.marker;
    reap_marker reap{marker};
    pty_session sh({"/bin/bash", "--norc", "--noprofile", "-i"},
                   tsupport::with(tsupport::with(e2e::bare_env(), "PS1", "$ "), "TERM", r.term), dir);
    ASSERT_TRUE(sh.wait_for("$ ")) << sh.seen();
    sh.type(driver() + " " + r.opts + "-o out -- sh -c 'gcc -c a.c && sleep " + marker + "'\n");
    ASSERT_TRUE(eventually([&] { return !processes_naming("^sleep " + marker).empty(); }))  // a.c compiled
        << sh.seen();
    auto all_in_state = [&](char want) {
      auto pids = processes_naming(marker);
      for (pid_t p : pids)
        if (state_of(p) != want) return false;
      return !pids.empty();
    };
    bool live = !r.opts.empty();
    if (live) {
      ASSERT_TRUE(sh.wait_for("\033[1;23r")) << sh.seen();
    }

    sh.type("\x1a");  // Ctrl-Z
    if (live) {
      EXPECT_TRUE(sh.wait_for("\033[r")) << sh.seen();
    }
    ASSERT_TRUE(sh.wait_for("Stopped")) << sh.seen();
    EXPECT_TRUE(eventually([&] { return all_in_state('T'); })) << "the driver and its build are stopped";
    ASSERT_TRUE(sh.wait_for("$ ")) << "the prompt is back\n" << sh.seen();

    sh.type("fg\n");
    EXPECT_TRUE(eventually([&] { return all_in_state('S'); })) << "fg continues them all\n" << sh.seen();
    if (live) {
      EXPECT_TRUE(sh.wait_for("\033[1;23r")) << sh.seen();
    }
    sh.type("\x03");  // Ctrl-C
    ASSERT_TRUE(sh.wait_for("$ ")) << sh.seen();
    sh.type("echo status=$?\n");
    EXPECT_TRUE(sh.wait_for("status=130")) << sh.seen();
    EXPECT_TRUE(eventually([&] { return processes_naming(marker).empty(); })) << "a process of the build is left";
    EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
  }
}

// Whether pid has sig pending for the whole process (not yet taken).
bool pending(pid_t pid, int sig) {
  std::istringstream in(tsupport::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

TEST(driver_job_control, ctrl_c_pressed_twice_reaches_a_build_that_ignores_it_as_it_reaches_it_bare) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  const std::string marker = "2.4246";
  reap_marker reap{marker};
  pty_session run(
      {driver(), "-o", "out", "--", "/bin/sh", "-c", "trap '' INT; gcc -c a.c; sleep " + marker + "; echo BUILD-DONE"},
      tsupport::with(e2e::bare_env(), "TERM", "dumb"), dir);
  ASSERT_TRUE(eventually([&] { return !processes_naming("^sleep " + marker).empty(); })) << run.seen();
  for (int press = 0; press < 2; ++press) {
    run.type("\x03");  // Ctrl-C: the terminal signals the whole group, then echoes it
    ASSERT_TRUE(run.wait_for("^C")) << run.seen();
    ASSERT_TRUE(eventually([&] { return !pending(run.pid(), SIGINT); })) << "the driver took it";
  }
  EXPECT_EQ(run.finish(), 0) << run.seen();
  EXPECT_TRUE(contains(run.seen(), "BUILD-DONE")) << run.seen();
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
}

TEST(driver_job_control, ctrl_c_leaves_the_status_the_build_chose_on_it) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  const std::string marker = "4246.31";
  reap_marker reap{marker};
  pty_session run({driver(), "-o", "out", "--", "/bin/sh", "-c", "trap 'exit 3' INT; gcc -c a.c; sleep " + marker},
                  tsupport::with(e2e::bare_env(), "TERM", "dumb"), dir);
  ASSERT_TRUE(eventually([&] { return !processes_naming("^sleep " + marker).empty(); })) << run.seen();
  run.type("\x03");
  EXPECT_EQ(run.finish(), 3) << "bare, the build exits 3 on Ctrl-C\n" << run.seen();
  EXPECT_TRUE(
      contains(run.seen(), "build exited with status 3; the database holds what was compiled before it stopped"))
      << run.seen();
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
}

TEST(driver_job_control, ctrl_c_ends_the_wait_for_processes_the_build_left) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  const std::string marker = "4246.21";
  reap_marker reap{marker};
  // The build's top ends at once; the sleep it leaves is in a session of its
  // own, which the terminal's Ctrl-C does not reach.
  pty_session run({driver(), "-o", "out", "--late-wait", "3600", "--", "/bin/sh", "-c",
                   "setsid sleep " + marker + " </dev/null >/dev/null 2>&1 & gcc -c a.c"},
                  tsupport::with(e2e::bare_env(), "TERM", "dumb"), dir);
  // The top has ended when the sleep is the driver's only child.
  std::string children = "/proc/" + std::to_string(run.pid()) + "/task/" + std::to_string(run.pid()) + "/children";
  auto sleeps = [&] { return processes_naming("^sleep " + marker); };
  ASSERT_TRUE(eventually([&] {
    return tsupport::file_exists(dir + "/a.o") && sleeps().size() == 1 &&
           tsupport::read_file(children) == std::to_string(sleeps()[0]) + " ";
  })) << run.seen();
  run.type("\x03");
  ASSERT_TRUE(eventually([&] { return state_of(run.pid()) == 'Z'; })) << "the driver still waits\n" << run.seen();
  EXPECT_EQ(run.finish(), 0) << run.seen();
  EXPECT_TRUE(eventually([&] { return processes_naming(marker).empty(); })) << "the process left is ended";
  EXPECT_EQ(files_of(dir + "/out/compile_commands.json"), std::set<std::string>{dir + "/a.c"});
}

// ---- a terminal the build writes to as well ----

// out without each span the driver draws between saving and restoring the
// cursor, and without the line feed that frees the bottom row before the build
// starts; the spans go to drawn.
std::string without_drawings(const std::string& out, std::vector<std::string>* drawn) {
  std::string rest = out.rfind("\r\n\033[1A", 0) == 0 ? out.substr(6) : out;
  for (std::size_t at; (at = rest.find("\0337")) != std::string::npos;) {
    std::size_t end = rest.find("\0338", at);
    if (end == std::string::npos) break;
    drawn->push_back(rest.substr(at, end + 2 - at));
    rest.erase(at, end + 2 - at);
  }
  return rest;
}

TEST(driver_live_line, is_drawn_only_when_asked_and_never_inside_a_line_of_the_build) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  // Lines written in two pieces, with time between them for the live line.
  const std::string build = "for i in 1 2 3; do printf BUILD-$i-; sleep 0.3; echo LINE; done; gcc -c a.c";
  struct row {
    std::vector<std::string> opts;
    const char* term;
    bool drawn;
  };
  const row rows[] = {
      {{}, "xterm", false},
      {{"--live-line"}, "dumb", false},
      {{"--live-line"}, "xterm", true},
      {{"--live-line", "--quiet-log"}, "xterm", true},
  };
  int round = 0;
  for (const auto& r : rows) {
    std::vector<std::string> argv = {driver(), "-o", "out" + std::to_string(round++)};
    argv.insert(argv.end(), r.opts.begin(), r.opts.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", build});
    SCOPED_TRACE(testing::Message() << "TERM=" << r.term << " " << testing::PrintToString(r.opts));
    pty_session run(argv, tsupport::with(e2e::bare_env(), "TERM", r.term), dir);
    ASSERT_EQ(run.finish(), 0) << run.seen();
    std::vector<std::string> drawn;
    std::string rest = without_drawings(run.seen(), &drawn);
    EXPECT_EQ(rest.find('\033'), std::string::npos) << "an escape outside a drawing:\n" << run.seen();
    EXPECT_EQ(rest.rfind("BUILD-1-LINE\r\nBUILD-2-LINE\r\nBUILD-3-LINE\r\n", 0), 0u) << run.seen();
    EXPECT_TRUE(contains(rest, "compile commands captured: 1")) << run.seen();
    EXPECT_FALSE(contains(rest, " captured, ")) << run.seen();
    bool counted = false;
    for (const auto& d : drawn) counted |= contains(d, " captured, ") && !contains(d, ", 0 processes");
    EXPECT_EQ(counted, r.drawn) << run.seen();
  }
}

}  // namespace
