// execvp's own PATH search against recorded real functions: the candidates
// in order, which attempt is classified and with which environment, the stops
// and the fall-back, and the /bin/sh hand-off.
#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "entry/entry.h"
#include "path/path.h"
#include "process/process.h"
#include "decision/decision.h"
#include "fake_libc.h"
#include "heap_counter.h"
#include "log/log.h"
#include "saved_process_state.h"
#include "test_support.h"

namespace {

using namespace capture;
using tsupport::fake_libc;
using tsupport::recorded_call;

// Resolves symbolic links in p through realpath and returns p unchanged when that fails, for
// instance because nothing exists at that path. The buffer must hold PATH_MAX bytes, the most
// realpath may write.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

// What one attempt looked like: function and path.
std::vector<std::string> attempts(const fake_libc& f) {
  // The recorder lists calls in the order they were made, so comparing this vector checks both
  // which candidates were tried and their sequence.
  std::vector<std::string> r;
  for (const recorded_call& c : f.calls) r.push_back(c.function + " " + c.path);
  return r;
}

// Sets the library's globals by hand for a search that runs against a temporary directory and a
// fake C library, so no test replaces the test process.
class execvp_search_test : public testing::Test {
 protected:
  void SetUp() override {
    root_ = canonical(dir_.path());
    log_ = root_ + "/build.log";
    // The global keeps a bare pointer into log_, so log_ must not be reassigned while the log is
    // in use.
    build_log_path = log_.c_str();
    site_compilers = sites_;
    disengage_exes = nullptr;
    tolmarix_preload_value = "/x/libcapture.so";
    capture_debug = 0;
    build_log_reset();
  }
  void TearDown() override { build_log_close(); }
  // Closing first pushes out a line that is still pending, so the file is complete when it is
  // read. A later log write would open the file again and append.
  std::vector<std::string> log_lines() {
    build_log_close();
    return tsupport::read_lines(log_);
  }
  // Runs one search with the fixture's environment. errno is copied straight after the call,
  // because releasing argv or a later assertion could overwrite it.
  int search(const char* file, std::vector<std::string> args, int disengaged = 0) {
    tsupport::env_block argv(args);
    int rc = execvp_search(file, argv.data(), env_.data(), disengaged);
    saved_errno_ = errno;
    return rc;
  }

  // Declared first, so it is built before SetUp changes the globals and destroyed after the
  // members those globals point into.
  tsupport::saved_process_state saved_;  // restored after TearDown
  tsupport::temp_dir dir_;
  std::string root_, log_;
  std::vector<std::string> env_entries_ = {"A=1", "PATH=/unused"};
  // Built from env_entries_, which therefore has to be declared above it. The tests compare a
  // recorded environment with env_entries_ to see whether it was passed on untouched.
  tsupport::env_block env_{env_entries_};
  // A list ended by a null pointer, holding a name that matches none of the programs the tests
  // look for.
  const char* sites_[2] = {"no-such-compiler", nullptr};
  int saved_errno_ = 0;
};

// With no script the fake calls fail with ENOENT, so each search runs through its whole PATH and
// ends in the fall-back. An empty element, at the start, at the end or between two colons, stands
// for the current directory and appears as plain "tool". A wholly empty PATH yields no candidate
// at all.
TEST_F(execvp_search_test, tries_each_path_element_in_order_then_falls_back_to_the_real_execvp) {
  // One element of 8201 bytes, for which the row expects no attempt while the element after it is
  // still tried.
  const std::string long_dir = "/" + std::string(8200, 'x');
  std::string many;
  std::vector<std::string> many_tries;
  // The element and its expected attempt share a number because the vector grows only after both
  // strings are built: "/n0:" goes with "execve /n0/tool", then "/n1:" with "execve /n1/tool". The
  // loop stops once the text has at least 9000 bytes.
  while (many.size() < 9000) {
    many += "/n" + std::to_string(many_tries.size()) + ":";
    many_tries.push_back("execve /n" + std::to_string(many_tries.size()) + "/tool");
  }
  // The row adds "/cc" after the final colon of many, so this candidate lies past byte 8191 and
  // shows that the end of a long PATH is not cut off.
  many_tries.push_back("execve /cc/tool");
  many_tries.push_back("execvp tool");
  struct row {
    const char* name;
    bool unset;
    std::string path_var;
    std::vector<std::string> expected;
  };
  const std::vector<row> rows = {
      {"unset: the C library's default, never the cwd", true, "", {"execve /bin/tool", "execve /usr/bin/tool", "execvp tool"}},
      {"empty", false, "", {"execvp tool"}},
      {"leading", false, ":/a", {"execve tool", "execve /a/tool", "execvp tool"}},
      {"trailing", false, "/a:", {"execve /a/tool", "execve tool", "execvp tool"}},
      {"doubled", false, "/a::/b", {"execve /a/tool", "execve tool", "execve /b/tool", "execvp tool"}},
      {"oversized element", false, long_dir + ":/a", {"execve /a/tool", "execvp tool"}},
      {"longer than 8191", false, many + "/cc", many_tries},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.unset)
      unsetenv("PATH");
    else
      setenv("PATH", r.path_var.c_str(), 1);
    fake_libc f;
    EXPECT_EQ(-1, search("tool", {"tool", "-c"}));
    EXPECT_EQ(r.expected, attempts(f));
    // The last call is the fall-back, which must receive the caller's arguments unchanged.
    EXPECT_EQ((std::vector<std::string>{"tool", "-c"}), f.calls.back().argv);
  }
  auto lines = log_lines();
  // The log is not reset between rows, so it collects one message of each kind per row.
  EXPECT_EQ(rows.size(), tsupport::grep(lines, "failed to exec using any prefix in $PATH; trying orig_execvp...").size());
  EXPECT_EQ(rows.size(), tsupport::grep(lines, "unsurprisingly, orig_execvp didn't work either").size());
}

TEST_F(execvp_search_test, stops_at_once_on_an_error_that_ends_the_search) {
  setenv("PATH", "/a:/b", 1);
  struct row {
    int err;
    std::vector<std::string> expected;
  };
  const std::vector<row> rows = {
      {E2BIG, {"execve /a/tool"}},
      {ETXTBSY, {"execve /a/tool"}},
      {ENOMEM, {"execve /a/tool"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.err);
    fake_libc f;
    // Only the first call is scripted. If the search went on to /b, that attempt would show up in
    // the recorded calls.
    f.script = {r.err};
    EXPECT_EQ(-1, search("tool", {"tool"}));
    EXPECT_EQ(r.err, saved_errno_);
    EXPECT_EQ(r.expected, attempts(f));
  }
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(log_lines(), "orig_execvp"));
}

TEST_F(execvp_search_test, goes_on_after_each_error_that_means_not_here) {
  setenv("PATH", "/1:/2:/3:/4:/5:/6:/7", 1);
  fake_libc f;
  // Six failures followed by a success, one for each PATH element. The fake returns 0 where a real
  // successful execve would not return, and the search passes that 0 on.
  f.script = {ENOENT, EIO, EACCES, ENOTDIR, ENAMETOOLONG, ELOOP, 0};
  EXPECT_EQ(0, search("tool", {"tool"}));
  EXPECT_EQ((std::vector<std::string>{"execve /1/tool", "execve /2/tool", "execve /3/tool", "execve /4/tool",
                                      "execve /5/tool", "execve /6/tool", "execve /7/tool"}),
            attempts(f));
}

// A slash makes the name a path, so PATH plays no part and the ENOENT of the single attempt
// reaches the caller.
TEST_F(execvp_search_test, tries_a_name_with_a_slash_once_without_fall_back) {
  fake_libc f;
  EXPECT_EQ(-1, search("./missing", {"missing"}));
  EXPECT_EQ(ENOENT, saved_errno_);
  EXPECT_EQ(std::vector<std::string>{"execve ./missing"}, attempts(f));
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(log_lines(), "orig_execvp"));
}

// Four candidates separate being tried from being classified: all four reach execve, but only c
// and d, regular files with execute permission, get the rebuilt environment.
TEST_F(execvp_search_test, classifies_only_executable_files_each_with_its_own_child_environment) {
  dir_.write("a/tool", "plain text\n", 0644);  // exists, not executable: tried, not classified
  // Directories normally carry execute bits, so a check of the permission bits alone would wrongly
  // classify this one.
  dir_.mkdir("b/tool");                         // a directory named like the program
  dir_.write("c/tool", "#!/nonexistent/interpreter\n", 0755);  // executable, fails with ENOENT
  dir_.write("d/tool", "#!/bin/sh\n", 0755);
  setenv("PATH", (root_ + "/a:" + root_ + "/b:" + root_ + "/c:" + root_ + "/d").c_str(), 1);
  fake_libc f;
  f.script = {EACCES, EACCES, ENOENT, 0};
  EXPECT_EQ(0, search("tool", {"tool", "x.c"}));
  ASSERT_EQ((std::vector<std::string>{"execve " + root_ + "/a/tool", "execve " + root_ + "/b/tool",
                                      "execve " + root_ + "/c/tool", "execve " + root_ + "/d/tool"}),
            attempts(f));
  EXPECT_EQ(env_entries_, f.calls[0].envp);
  EXPECT_EQ(env_entries_, f.calls[1].envp);
  // The classified attempts run with a rebuilt environment that names the library.
  for (std::size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_NE(env_entries_, f.calls[i].envp);
    // env_entries_ has no LD_PRELOAD, so the one entry was added for the child, and the second
    // classified attempt did not add another.
    EXPECT_EQ(1u, tsupport::grep(f.calls[i].envp, "LD_PRELOAD=").size());
  }
  // One record each for c and d. The record for c is there although its execve failed, so a record
  // marks an attempt and not a success.
  EXPECT_EQ(2u, tsupport::grep(log_lines(), "EXECUTING").size());
}

// The file in a would be classified in an ordinary search. With the disengaged flag set, it is
// tried with the caller's environment and leaves no EXECUTING record.
TEST_F(execvp_search_test, tries_a_disengaged_program_with_the_given_environment_unclassified) {
  dir_.write("a/tool", "#!/bin/sh\n", 0755);
  setenv("PATH", (root_ + "/a:/nonexistent").c_str(), 1);
  fake_libc f;
  f.script = {ENOENT, ENOENT};
  EXPECT_EQ(-1, search("tool", {"tool"}, 1));
  ASSERT_EQ((std::vector<std::string>{"execve " + root_ + "/a/tool", "execve /nonexistent/tool", "execvp tool"}),
            attempts(f));
  EXPECT_EQ(env_entries_, f.calls[0].envp);
  EXPECT_EQ(env_entries_, f.calls[1].envp);
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(log_lines(), "EXECUTING"));
}

// After ENOEXEC the shell is started with the path that was tried in place of argv[0]: {"renamed",
// "one", "two"} becomes {"/bin/sh", found, "one", "two"}. An empty argv has no element to replace,
// yet the script path must still be passed.
TEST_F(execvp_search_test, hands_a_script_without_interpreter_line_to_sh_as_the_file_found) {
  dir_.write("a/script", "echo hi\n", 0755);
  setenv("PATH", ("/nonexistent:" + root_ + "/a").c_str(), 1);
  const std::string found = root_ + "/a/script";
  struct row {
    const char* file;
    std::vector<std::string> argv;
    std::string tried;
    std::vector<std::string> shell_argv;
  };
  const std::vector<row> rows = {
      {"script", {"renamed", "one", "two"}, found, {"/bin/sh", found, "one", "two"}},
      {"script", {}, found, {"/bin/sh", found}},
      {"./a/script", {"s"}, "./a/script", {"/bin/sh", "./a/script"}},
  };
  // The relative path of the third row resolves only from this directory.
  ASSERT_EQ(0, chdir(root_.c_str()));
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    fake_libc f;
    // The PATH rows first miss in /nonexistent, then get ENOEXEC for the script, then succeed with
    // /bin/sh. The row with a slash makes no PATH search, so its script lacks the leading ENOENT.
    f.script = {ENOENT, ENOEXEC, 0};
    if (r.tried != found) f.script = {ENOEXEC, 0};
    EXPECT_EQ(0, search(r.file, r.argv));
    ASSERT_FALSE(f.calls.empty());
    // The attempt just before the shell: for a PATH row that is index 1 of three calls, for the
    // slash row index 0 of two.
    EXPECT_EQ("execve " + r.tried, attempts(f)[f.calls.size() - 2]);
    EXPECT_EQ("execve /bin/sh", attempts(f).back());
    EXPECT_EQ(r.shell_argv, f.calls.back().argv);
    EXPECT_EQ(1u, tsupport::grep(f.calls.back().envp, "LD_PRELOAD=").size());  // the child environment
  }
  // Written without debugging on.
  auto lines = log_lines();
  auto handoff = tsupport::grep(lines, "/bin/sh handoff");
  ASSERT_EQ(3u, handoff.size());
  EXPECT_NE(std::string::npos, handoff[0].find("/bin/sh " + found + " one two"));
}

// With a null environment the search calls execv, which takes the environment from the process
// itself, so the recorded function name differs from the other tests.
TEST_F(execvp_search_test, runs_with_the_process_environment_when_environ_is_null) {
  dir_.write("a/tool", "#!/bin/sh\n", 0755);
  setenv("PATH", (root_ + "/a").c_str(), 1);
  fake_libc f;
  f.script = {0};
  tsupport::env_block argv({"tool"});
  EXPECT_EQ(0, execvp_search("tool", argv.data(), nullptr, true));
  ASSERT_EQ(1u, f.calls.size());
  EXPECT_EQ("execv " + root_ + "/a/tool", attempts(f)[0]);
}

TEST_F(execvp_search_test, searches_without_heap) {
  dir_.write("a/tool", "#!/bin/sh\n", 0755);
  // Three candidates, the middle one in the current directory. Together with the /bin/sh hand-off
  // they make the four calls expected below.
  setenv("PATH", ("/nonexistent::" + root_ + "/a").c_str(), 1);
  tsupport::env_block argv({"tool", "x"});
  std::vector<recorded_call> calls;
  std::size_t during_search = 0;
  {
    fake_libc f;
    f.script = {ENOENT, ENOENT, ENOEXEC, 0};
    // Reserved before counting starts, so growth of the recorder's vector does not appear in the
    // count.
    f.calls.reserve(16);
    tsupport::no_heap_scope scope;
    (void)execvp_search("tool", argv.data(), env_.data(), false);
    // Read before the calls are copied, because that copy allocates too.
    during_search = scope.allocations();
    calls = f.calls;
  }
  ASSERT_EQ(4u, calls.size());
  // The recorder copies each call's strings: replaying the same calls into a
  // fresh recorder shows what is the recorder's own share.
  std::size_t recorder = 0;
  {
    fake_libc f;
    f.calls.reserve(16);
    // The argument blocks are built ahead of the counting scope. Call i finds its argv at index 2
    // * i and its environment at 2 * i + 1.
    std::vector<tsupport::env_block*> blocks;
    for (const recorded_call& c : calls) {
      blocks.push_back(new tsupport::env_block(c.argv));
      blocks.push_back(new tsupport::env_block(c.envp));
    }
    tsupport::no_heap_scope scope;
    for (std::size_t i = 0; i < calls.size(); ++i)
      (void)orig_execve(calls[i].path.c_str(), blocks[2 * i]->data(), blocks[2 * i + 1]->data());
    recorder = scope.allocations();
    for (auto* b : blocks) delete b;
  }
  // Equal counts mean that the search itself allocated nothing. Without a working counter the
  // numbers say nothing, so the comparison is left out.
  if (tsupport::heap_counter_available()) { EXPECT_EQ(recorder, during_search); }
}

// Goes through the public entry point with "make" on the disengage list. The child's LD_PRELOAD
// loses the capture library but keeps the other one, and of the TOLMARIX_ variables only the
// disengage list is left.
TEST(capture_execvp, runs_the_listed_program_with_the_scrubbed_environ_and_no_classification) {
  tsupport::temp_dir dir;
  const std::string root = canonical(dir.path());
  dir.write("a/make", "#!/bin/sh\n", 0755);
  const std::string log = root + "/build.log";
  // execvp reads its settings from the live environment in a unit test.
  setenv("TOLMARIX_SITE_CC", "make", 1);
  setenv("TOLMARIX_DISENGAGE_EXES", "make", 1);
  setenv("TOLMARIX_OUTPUT", log.c_str(), 1);
  setenv("TOLMARIX_BIN", "/opt/bin", 1);
  setenv("LD_PRELOAD", "/a/libother.so /x/libcapture.so", 1);
  setenv("PATH", (root + "/a").c_str(), 1);
  const char* saved = tolmarix_preload_value;
  tolmarix_preload_value = "/x/libcapture.so";
  {
    fake_libc f;
    f.script = {0};
    tsupport::env_block argv({"make", "all"});
    EXPECT_EQ(0, capture_execvp("make", argv.data()));
    ASSERT_EQ(1u, f.calls.size());
    EXPECT_EQ("execve " + root + "/a/make", attempts(f)[0]);
    auto& env = f.calls[0].envp;
    EXPECT_EQ(std::vector<std::string>{"LD_PRELOAD=/a/libother.so"}, tsupport::grep(env, "LD_PRELOAD="));
    EXPECT_EQ(std::vector<std::string>{"TOLMARIX_DISENGAGE_EXES=make"}, tsupport::grep(env, "TOLMARIX_"));
    // The scrubbing works on a copy: the calling process still has both libraries in its own
    // environment.
    EXPECT_EQ("/a/libother.so /x/libcapture.so", std::string(getenv("LD_PRELOAD")));
  }
  tolmarix_preload_value = saved;
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(tsupport::read_lines(log), "EXECUTING"));
  // These variables belong to the whole test process, and tests that run later would otherwise
  // read them.
  for (const char* name : {"TOLMARIX_SITE_CC", "TOLMARIX_DISENGAGE_EXES", "TOLMARIX_OUTPUT", "TOLMARIX_BIN", "LD_PRELOAD"})
    unsetenv(name);
}

}  // namespace
