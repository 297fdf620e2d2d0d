// Start-up under the built library: the tracking line by the flag rules, and
// a program that runs exactly as it would bare (output, exit status, errno
// on entry to main, descriptors), even when it starts with stdout closed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tsupport::capture_env;
using tsupport::helper_path;
using tsupport::run;

// Compared for equality with whole log lines, so a prefix or a second line in the log fails the
// tests.
const std::string tracking = "[CAPTURE] Tracking new build process";

// Each test gets its own directory. log is built from dir, so dir must stay declared before it.
struct start_up_case : testing::Test {
  tsupport::temp_dir dir;
  std::string log = dir.file("build.log");
  // The site compiler list names only ft-no-such-cc, so the programs these tests run do not count
  // as compiles and add no translation to the log.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    return capture_env(log, "ft-no-such-cc", "", extra);
  }
  std::vector<std::string> log_lines() { return tsupport::read_lines(log); }
};

// The rules themselves are the start-up unit test's table; here the real
// library writes the line at load, into the log, and the program runs on.
TEST_F(start_up_case, writes_the_tracking_line_at_load_when_debugging_a_build_top_process) {
  struct row {
    std::vector<std::string> vars;
    bool tracked;
  };
  const row rows[] = {
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1"}, true},
      {{"TOLMARIX_DEBUG=1"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.vars));
    unlink(log.c_str());
    auto res = run({helper_path("ft_errno_first"), "3"}, env(r.vars));
    EXPECT_EQ(3, res.exit_code());
    EXPECT_EQ("OWN OUTPUT OF THE PROGRAM\n", res.out);
    std::vector<std::string> expected;
    if (r.tracked) expected.push_back(tracking);
    EXPECT_EQ(expected, tsupport::file_exists(log) ? log_lines() : std::vector<std::string>{});
  }
}

TEST_F(start_up_case, leaves_output_exit_status_errno_and_descriptors_as_a_bare_run_has_them) {
  struct row {
    std::vector<std::string> vars;
  };
  const row rows[] = {
      {{}},
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1"}},
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1", "TOLMARIX_OUTPUT=" + dir.file("no/such/dir/log")}},
      {{"TOLMARIX_BIN=/" + std::string(9000, 'b')}},  // cut only in the library's copy
  };
  const std::vector<std::string> argv = {helper_path("ft_errno_first"), "7", "TOLMARIX_BIN"};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.vars).substr(0, 200));
    auto under = env(r.vars);
    auto bare = tsupport::without(under, "LD_PRELOAD");
    auto b = run(argv, bare);
    auto u = run(argv, under);
    EXPECT_EQ(7, b.exit_code());
    EXPECT_EQ(b.status, u.status);
    EXPECT_EQ(b.out, u.out);
    // Standard error may only gain the log's own report about an unusable path.
    std::string err = u.err;
    for (const char* report :
         {"[ERROR] capture (open bl): cannot write ", "[WARNING] capture: cannot open the build log "})
      if (err.rfind(report, 0) == 0) err = err.substr(err.find('\n') + 1);
    EXPECT_EQ(b.err, err);
  }
}

TEST_F(start_up_case, keeps_the_build_log_off_a_closed_standard_output) {
  // Started with descriptor 1 closed and debugging on: the tracking line opens
  // the log, which must not stay open as the program's standard output.
  auto e = env({"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1"});
  std::vector<std::string> argv = {helper_path("ft_errno_first"), "0"};
  // These arrays point into the strings of argv and e, which must stay unchanged until the execve.
  // Filling them before the fork leaves the child only system calls to make.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& x : e) cenv.push_back(x.data());
  cenv.push_back(nullptr);
  std::string err_file = dir.file("stderr");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    close(1);
    // With 0 and 2 open and 1 closed, the next open gets descriptor 1, the lowest free number.
    // That is how the log could become standard output.
    for (int k = 3; k < 1024; ++k) close(k);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only if execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("ERRNO 0\nFD1 closed\nOWN ERROR OUTPUT\n", tsupport::read_file(err_file));
  // The log must still have been written, not merely skipped to keep descriptor 1 closed.
  EXPECT_EQ(std::vector<std::string>{tracking}, log_lines());
}

// /bin/true would end with 0, so status 4 shows that the call was stopped before the program ran.
TEST_F(start_up_case, ends_an_intercepted_call_with_status_4_when_the_log_path_is_unset) {
  auto e = tsupport::without(env({"TOLMARIX_DEBUG=1"}), "TOLMARIX_OUTPUT");
  auto r = run({helper_path("exec_caller"), "execve", "--", "/bin/true"}, e);
  EXPECT_EQ(4, r.exit_code());
  EXPECT_EQ("", r.out);
  EXPECT_EQ("[ERROR] capture: not started from tolmarix-build\n", r.err);
}

TEST_F(start_up_case, aborts_an_intercepted_call_without_site_compilers) {
  auto e = tsupport::without(env(), "TOLMARIX_SITE_CC");
  auto r = run({helper_path("exec_caller"), "execve", "--", "/bin/true"}, e);
  EXPECT_EQ(SIGABRT, r.term_signal());
  EXPECT_EQ("[ERROR] capture: TOLMARIX_SITE_CC not set; must use tolmarix-build\n", r.err);
  // The log path is still set here, so the same message must reach both standard error and the
  // log.
  EXPECT_EQ(std::vector<std::string>{"[ERROR] capture: TOLMARIX_SITE_CC not set; must use tolmarix-build"},
            log_lines());
}

// posix_spawn returns to its caller, so status 4 here is the end of the calling process itself,
// not of a child.
TEST_F(start_up_case, ends_every_call_with_status_4_when_the_buffer_size_is_set_without_a_log) {
  auto e = tsupport::without(env({"TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=8192"}), "TOLMARIX_OUTPUT");
  auto r = run({helper_path("exec_caller"), "posix_spawn", "--", "/bin/true"}, e);
  EXPECT_EQ(4, r.exit_code());
  EXPECT_EQ("[ERROR] capture: not started from tolmarix-build\n", r.err);
}

}  // namespace
