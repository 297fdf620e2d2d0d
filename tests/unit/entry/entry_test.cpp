// The common sequence of the exec and spawn entry points against recording
// fakes of the real functions: what reaches the real call, the traces it
// leaves in the build log, and the results that come back to the caller.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "entry/entry.h"
#include "path/path.h"
#include "process/process.h"
#include "fake_libc.h"
#include "heap_counter.h"
#include "log/log.h"
#include "test_support.h"

// Drives the exec and spawn entry points while fake functions take the place of the real ones, so
// a call that would replace the process returns to the test. The fixture points the build log at a
// temporary file and resets the global switches; a test then installs a fake, makes the call, and
// compares the recorded arguments, the result and the log. Function pointers, debug flag, log
// state and environment variables are process-wide, so set-up and tear-down have to put them back
// between tests.
extern char** environ;

namespace {

using namespace capture;

// The live variables an intercepted call reads; the snapshot is left empty so
// that every lookup is live.
class entry_points : public testing::Test {
 protected:
  void SetUp() override {
    clear_snapshot();
    capture_debug = 0;
    tolmarix_preload_value = "";
    log_path = dir.file("build.log");
    const char* p = getenv("PATH");
    // Tests below replace PATH in this process, so the value is kept for tear-down, with a plain
    // default if it was unset.
    saved_path = p ? p : "/usr/bin:/bin";
    setenv("TOLMARIX_SITE_CC", "ft-no-such-cc", 1);
    setenv("TOLMARIX_OUTPUT", log_path.c_str(), 1);
    unsetenv("TOLMARIX_DISENGAGE_EXES");
    unsetenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE");
    // Comes after TOLMARIX_OUTPUT names this test's file, so that logging starts over with the new
    // setting.
    build_log_reset();
  }
  void TearDown() override {
    build_log_close();
    unsetenv("TOLMARIX_SITE_CC");
    unsetenv("TOLMARIX_OUTPUT");
    setenv("PATH", saved_path.c_str(), 1);
    capture_debug = 0;
    // Some tests point this at log_path's characters, which go away with the fixture, so it must
    // not outlive the test.
    build_log_path = nullptr;
  }
  std::vector<std::string> log_lines() { return tsupport::read_lines(log_path); }
  // "[CAPTURE] [pid=123] x" -> "[CAPTURE] [pid=P] x"
  static std::vector<std::string> without_pids(std::vector<std::string> lines) {
    // Process ids differ from run to run; replacing them with P lets whole lines be compared. The
    // static pattern is built once and reused.
    static const std::regex pid("\\[pid=[0-9]+\\]");
    for (auto& l : lines) l = std::regex_replace(l, pid, "[pid=P]");
    return lines;
  }

  tsupport::temp_dir dir;
  std::string log_path, saved_path;
};

TEST_F(entry_points, pass_path_and_arguments_to_their_own_real_function_and_return_its_result) {
  struct row {
    const char* entry;
    // Scripted outcome of the fake: 0 plays success, another value plays that error.
    int fake_errno;
  };
  const row rows[] = {{"execve", ENOENT}, {"execve", EACCES}, {"execv", E2BIG},
                      {"posix_spawn", 0},  {"posix_spawn", ENOENT}, {"posix_spawnp", EACCES}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.entry << " playing " << r.fake_errno);
    tsupport::fake_libc fake;
    fake.script = {r.fake_errno};
    tsupport::env_block argv{"prog", "-x", "a b"};
    tsupport::env_block env{"PATH=/usr/bin:/bin", "K=V"};
    std::string e = r.entry;
    // Starts at a value the fake does not hand out, so 4242 afterwards shows that the caller's own
    // pointer reached the real function.
    pid_t pid = -1;
    // Cleared so that an errno left by an earlier row cannot pass for the one expected here.
    errno = 0;
    int rc;
    if (e == "execve")
      rc = capture_execve("/opt/ft/prog", argv.data(), env.data());
    else if (e == "execv")
      rc = capture_execv("/opt/ft/prog", argv.data());
    else if (e == "posix_spawn")
      rc = capture_posix_spawn(&pid, "/opt/ft/prog", nullptr, nullptr, argv.data(), env.data());
    else
      rc = capture_posix_spawnp(&pid, "/opt/ft/prog", nullptr, nullptr, argv.data(), env.data());
    // Saved at once, because the checks that follow may make library calls that change errno.
    int err = errno;
    // Stops the test if the count is wrong, since the lines below index the first recorded call.
    ASSERT_EQ(1u, fake.calls.size());
    // execv passes the child environment on, so it reaches the real execve.
    EXPECT_EQ(e == "execv" ? "execve" : e, fake.calls[0].function);
    EXPECT_EQ("/opt/ft/prog", fake.calls[0].path);
    EXPECT_EQ((std::vector<std::string>{"prog", "-x", "a b"}), fake.calls[0].argv);
    // Matches both spawn names by prefix. The spawn functions return the error number itself,
    // while the exec functions return -1 and leave the error in errno.
    if (e.rfind("posix_spawn", 0) == 0) {
      EXPECT_EQ(r.fake_errno, rc);
      EXPECT_EQ(4242, pid);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(r.fake_errno, err);
    }
  }
}

TEST_F(entry_points, run_start_up_first_when_their_real_function_is_still_null) {
  // No fake is installed here, so start-up has to find the real execve and the call really goes
  // through it. The program is missing on purpose: an existing one would replace the test process.
  orig_execve = nullptr;
  tsupport::env_block argv{"x"};
  tsupport::env_block env{"PATH=/bin"};
  std::string missing = dir.file("ft_missing_prog");
  EXPECT_EQ(-1, capture_execve(missing.c_str(), argv.data(), env.data()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_NE(nullptr, orig_execve);
}

TEST_F(entry_points, return_enoexec_unchanged_outside_a_ksh) {
  tsupport::fake_libc fake;
  fake.script = {ENOEXEC};
  tsupport::env_block argv{"script.sh", "a"};
  tsupport::env_block env{"PATH=/bin"};
  EXPECT_EQ(-1, capture_execve("./script.sh", argv.data(), env.data()));
  EXPECT_EQ(ENOEXEC, errno);
  // One recorded call means that the script was not tried a second time through a shell.
  EXPECT_EQ(1u, fake.calls.size());
}

TEST_F(entry_points, exec_with_env_uses_execve_for_an_environment_and_execv_without) {
  tsupport::fake_libc fake;
  tsupport::env_block argv{"p"};
  tsupport::env_block env{"A=1"};
  EXPECT_EQ(-1, exec_with_env("/p", argv.data(), env.data()));
  // A null environment selects execv, which takes the process's own environment; with an array,
  // execve receives exactly that array's entries.
  EXPECT_EQ(-1, exec_with_env("/p", argv.data(), nullptr));
  ASSERT_EQ(2u, fake.calls.size());
  EXPECT_EQ("execve", fake.calls[0].function);
  EXPECT_EQ(std::vector<std::string>{"A=1"}, fake.calls[0].envp);
  EXPECT_EQ("execv", fake.calls[1].function);
}

TEST_F(entry_points, trace_the_call_and_size_the_pseudoheap_twice_when_debugging) {
  tsupport::fake_libc fake;
  capture_debug = 1;
  tsupport::env_block argv{"cc", "-c", "main.c"};
  tsupport::env_block env{"PATH=/usr/bin:/bin", "TOLMARIX_LD_PRELOAD="};
  (void)capture_execve("/usr/bin/cc", argv.data(), env.data());
  auto lines = without_pids(log_lines());
  // The length is capped at the number of lines present, so a short log fails the comparison
  // instead of reading past the end.
  EXPECT_EQ((std::vector<std::string>{"[CAPTURE] execve: file: /usr/bin/cc", "  ARG: cc", "  ARG: -c",
                                      "  ARG: main.c"}),
            std::vector<std::string>(lines.begin(), lines.begin() + std::min<std::size_t>(4, lines.size())));
  // With an empty preload value the last request is 29 and the total is 189.
  const std::vector<std::string> sizing = {
      "[CAPTURE] [pid=P] intend_to_alloc(39)",
      "[CAPTURE] [pid=P] intend_to_alloc(50)",
      "[CAPTURE] [pid=P] intend_to_alloc(39)",
      "[CAPTURE] [pid=P] intend_to_alloc(29)",
      "[CAPTURE] [pid=P] get_env_pseudoheap_size: anticipated pseudoheap size: 189",
  };
  // One intercepted call sizes the heap twice, and the whole block has to appear two times in
  // order; a third sizing would also fail the comparison.
  std::vector<std::string> twice = sizing;
  twice.insert(twice.end(), sizing.begin(), sizing.end());
  std::vector<std::string> got;
  for (auto& l : lines)
    if (l.find("intend_to_alloc") != std::string::npos || l.find("get_env_pseudoheap_size") != std::string::npos)
      got.push_back(l);
  EXPECT_EQ(twice, got);
}

TEST_F(entry_points, trace_each_entry_point_under_its_own_name) {
  tsupport::fake_libc fake;
  capture_debug = 1;
  tsupport::env_block argv{"x"};
  tsupport::env_block env{"PATH=/usr/bin:/bin"};
  pid_t pid;
  (void)capture_execve("/a", argv.data(), env.data());
  (void)capture_execv("/b", argv.data());
  (void)capture_posix_spawn(&pid, "/c", nullptr, nullptr, argv.data(), env.data());
  (void)capture_posix_spawnp(&pid, "/d", nullptr, nullptr, argv.data(), env.data());
  // execv is traced as execv even though its call goes on to the real execve, so the name comes
  // from the entry point and not from the function reached.
  EXPECT_EQ((std::vector<std::string>{"[CAPTURE] execve: file: /a", "[CAPTURE] execv: file: /b",
                                      "[CAPTURE] posix_spawn: file: /c", "[CAPTURE] posix_spawnp: file: /d"}),
            tsupport::grep(log_lines(), ": file: "));
}

TEST_F(entry_points, write_no_trace_without_debugging) {
  tsupport::fake_libc fake;
  tsupport::env_block argv{"x"};
  tsupport::env_block env{"PATH=/usr/bin:/bin"};
  (void)capture_execve("/a", argv.data(), env.data());
  // Debugging is off from set-up, and even an intercepted call that fails must leave the log
  // empty.
  EXPECT_EQ(std::vector<std::string>{}, log_lines());
}

// Sees the state of the build log at the moment the real function runs.
int log_fd_at_call = 0;
// A plain function pointer cannot carry the fixture along, so the log's path comes in through this
// global. It must be set before the call, because the watcher dereferences it.
std::string* log_at_call_path = nullptr;
std::string log_at_call;
// Stands in for execve and records the log descriptor and the file's contents before it fails with
// ENOENT.
int fd_watching_execve(const char*, char* const*, char* const*) {
  log_fd_at_call = build_log_fd;
  log_at_call = tsupport::read_file(*log_at_call_path);
  errno = ENOENT;
  return -1;
}

TEST_F(entry_points, close_the_build_log_before_the_real_call) {
  tsupport::fake_libc fake;
  // Set after the fake is constructed, so that the watcher and not the recording function receives
  // the call.
  orig_execve = &fd_watching_execve;
  log_at_call_path = &log_path;
  capture_debug = 1;
  tsupport::env_block argv{"x", "y"};
  tsupport::env_block env{"PATH=/usr/bin:/bin"};
  (void)capture_execve("/a", argv.data(), env.data());
  // The variable starts at 0, so -1 shows both that the watcher ran and that the descriptor was
  // already closed. A successful exec does not return, which leaves no later chance to finish the
  // log.
  EXPECT_EQ(-1, log_fd_at_call);
  EXPECT_EQ(0u, log_at_call.rfind("[CAPTURE] execve: file: /a\n  ARG: x\n  ARG: y\n", 0)) << log_at_call;
  // A final newline shows that the last line had been written out in full by then.
  EXPECT_EQ('\n', log_at_call.back());
}

// Records nothing, because storing the arguments in strings and vectors would itself allocate and
// spoil the count.
int quiet_execve(const char*, char* const*, char* const*) {
  errno = ENOENT;
  return -1;
}
// Serves as both spawn functions, which share one signature; it returns its error directly, as
// they do.
int quiet_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const*,
                char* const*) {
  return ENOENT;
}

TEST_F(entry_points, take_nothing_from_the_heap) {
  tsupport::fake_libc fake;
  orig_execve = &quiet_execve;
  orig_posix_spawn = &quiet_spawn;
  orig_posix_spawnp = &quiet_spawn;
  // Tracing is on, so writing the log is held to the same rule as building the child environment.
  capture_debug = 1;
  tsupport::env_block argv{"cc", "-c", "a.c"};
  tsupport::env_block env{"PATH=/usr/bin:/bin", "LD_PRELOAD=/x/lib.so", "TOLMARIX_IS_COMPILER=0"};
  pid_t pid;
  (void)capture_execve("/a", argv.data(), env.data());  // first call: lazy libc set-up
  // Counting starts after the warm-up call and covers the three calls below.
  tsupport::no_heap_scope scope;
  int a = capture_execve("/usr/bin/cc", argv.data(), env.data());
  int b = capture_posix_spawn(&pid, "/usr/bin/cc", nullptr, nullptr, argv.data(), env.data());
  int c = capture_posix_spawnp(&pid, "/usr/bin/cc", nullptr, nullptr, argv.data(), env.data());
  // Read before the first check, since the test macros may allocate memory of their own.
  std::size_t allocations = scope.allocations();
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ(-1, a);
  EXPECT_EQ(ENOENT, b);
  EXPECT_EQ(ENOENT, c);
}

TEST_F(entry_points, spawnp_of_a_name_not_on_path_logs_the_miss_and_returns_the_real_error) {
  tsupport::fake_libc fake;
  fake.script = {ENOENT};
  // An empty directory as the process's PATH makes the lookup fail whatever is installed on the
  // machine.
  setenv("PATH", dir.mkdir("empty-bin").c_str(), 1);
  tsupport::env_block argv{"ft_no_such_prog_xyz", "-v"};
  tsupport::env_block env{"PATH=/nowhere"};
  pid_t pid;
  int rc = capture_posix_spawnp(&pid, "ft_no_such_prog_xyz", nullptr, nullptr, argv.data(), env.data());
  EXPECT_EQ(ENOENT, rc);
  // A failed lookup does not end the call: the name still goes to the real function, and the
  // caller gets that function's error.
  ASSERT_EQ(1u, fake.calls.size());
  EXPECT_EQ("ft_no_such_prog_xyz", fake.calls[0].path);
  EXPECT_EQ(std::vector<std::string>{"Capture Error: Executable not found. 'ft_no_such_prog_xyz'"},
            tsupport::grep(log_lines(), "Capture Error"));
}

TEST_F(entry_points, spawnp_hands_the_real_function_the_bare_name_it_was_given) {
  tsupport::fake_libc fake;
  fake.script = {0};
  std::string bin = dir.mkdir("bin");
  // The mode makes the file executable, so that the search of PATH accepts it.
  dir.write("bin/ft_tool", "#!/bin/sh\n", 0755);
  setenv("PATH", bin.c_str(), 1);
  tsupport::env_block argv{"ft_tool"};
  tsupport::env_block env{"PATH=" + bin};
  pid_t pid;
  EXPECT_EQ(0, capture_posix_spawnp(&pid, "ft_tool", nullptr, nullptr, argv.data(), env.data()));
  ASSERT_EQ(1u, fake.calls.size());
  // The lookup found bin/ft_tool, but that full path is not passed on; the real posix_spawnp gets
  // the name and does its own search.
  EXPECT_EQ("ft_tool", fake.calls[0].path);
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(log_lines(), "Capture Error"));
}

TEST_F(entry_points, report_disengage_failure_warns_on_both_channels_and_returns) {
  build_log_path = log_path.c_str();
  testing::internal::CaptureStderr();
  // The function name is taken from the argument as text, so execvp works here too, and the blank
  // in the path is printed without quoting.
  for (const char* call : {"posix_spawnp", "posix_spawn", "execve", "execv", "execvp"})
    report_disengage_failure(call, "/usr/bin/ft tool");
  std::string err = testing::internal::GetCapturedStderr();
  const std::string expected =
      "[WARNING] disengage failed on posix_spawnp(/usr/bin/ft tool).\n"
      "[WARNING] disengage failed on posix_spawn(/usr/bin/ft tool).\n"
      "[WARNING] disengage failed on execve(/usr/bin/ft tool).\n"
      "[WARNING] disengage failed on execv(/usr/bin/ft tool).\n"
      "[WARNING] disengage failed on execvp(/usr/bin/ft tool).\n";
  EXPECT_EQ(expected, err);
  // Closed first so that the file is complete when it is read; it must match the text on stderr
  // exactly.
  build_log_close();
  EXPECT_EQ(expected, tsupport::read_file(log_path));
}

TEST_F(entry_points, report_disengage_failure_holds_a_4096_character_path_and_survives_a_longer_one) {
  build_log_path = log_path.c_str();
  // The slash and 4095 letters make 4096 characters, and the message must carry them uncut.
  std::string path = "/" + std::string(4095, 'p');
  // 20001 characters in total. The check below looks at the start of this message alone, so it may
  // be shortened but must still be printed.
  std::string longer = "/" + std::string(20000, 'q');
  testing::internal::CaptureStderr();
  report_disengage_failure("execve", path.c_str());
  report_disengage_failure("execv", longer.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  const std::string whole = "[WARNING] disengage failed on execve(" + path + ").\n";
  EXPECT_EQ(0u, err.rfind(whole, 0));
  // The search begins behind the first message, so a match there has to come from the second call.
  EXPECT_NE(std::string::npos, err.find("[WARNING] disengage failed on execv(/qqqq", whole.size()));
}

}  // namespace
