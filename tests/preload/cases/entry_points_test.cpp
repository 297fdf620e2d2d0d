// The exported entry points under the built library: each call gives what it
// gives bare (result, errno, child output and status), vfork works in -O0
// and -O2 programs, and the call's traces appear in the build log.
#include <algorithm>
#include <regex>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tsupport::helper_path;
using tsupport::run;

struct entry_case : testing::Test {
  // The directory has to be declared before log, whose initializer calls dir.file(). Members are
  // initialized in declaration order.
  tsupport::temp_dir dir;
  std::string log = dir.file("build.log");
  // The empty name yields the helper directory itself. env() puts it first on PATH, so a bare
  // "dump_child" is found there by the calls that search.
  std::string helpers = helper_path("");
  // The site compiler is a name that no test here starts, so these calls are checked as ordinary
  // programs. A missing PATH in the test's own environment falls back to "/usr/bin:/bin".
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    const char* path = getenv("PATH");
    std::vector<std::string> all = {"DUMP_EXIT=3", "PATH=" + helpers + ":" + (path ? path : "/usr/bin:/bin")};
    all.insert(all.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log, "ft-no-such-cc", "", all);
  }
  // Process ids differ from run to run, so "[pid=4711]" becomes "[pid=P]" and whole log lines can
  // be compared for equality.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines = tsupport::read_lines(log);
    static const std::regex pid("\\[pid=[0-9]+\\]");
    for (auto& l : lines) l = std::regex_replace(l, pid, "[pid=P]");
    return lines;
  }
};

// What a run shows of the call, without the capture library's own entries
// (its LD_PRELOAD item, the marker that a process with the library ran), as
// sorted lines: a spawned child writes while its parent prints RESULT.
std::vector<std::string> shown(const std::string& out) {
  std::vector<std::string> r;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.rfind("ENV LD_PRELOAD=", 0) != 0 && line != "ENV TOLMARIX_EXEC_SEEN=x") r.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::sort(r.begin(), r.end());
  return r;
}

TEST_F(entry_case, each_entry_point_gives_the_same_result_and_child_as_a_bare_call) {
  struct row {
    const char* mode;
    std::string program;
    std::vector<std::string> options;
  };
  const std::string dump = helper_path("dump_child");
  // The file is never created, so each row that uses this path exercises the failure of the real
  // call.
  const std::string missing = dir.file("ft_missing_prog");
  const std::vector<row> rows = {
      {"execve", dump, {}},
      {"execve", missing, {}},
      {"execve", dump, {"--ro-env"}},
      {"execv", dump, {}},
      {"execv", missing, {}},
      {"execvp", dump, {}},
      {"execvp", "dump_child", {}},
      {"execvp", "ft_no_such_prog_xyz", {}},
      {"posix_spawn", dump, {"--check-env"}},
      {"posix_spawn", missing, {}},
      {"posix_spawn", dump, {"--ro-env"}},
      {"posix_spawnp", dump, {}},
      {"posix_spawnp", "dump_child", {"--check-env"}},
      {"posix_spawnp", "ft_no_such_prog_xyz", {}},
      {"posix_spawnp", missing, {}},
      {"fork_execve", dump, {}},
      {"vfork_execve", dump, {}},
      {"fork_execvp", "dump_child", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.mode << " " << r.program << " " << testing::PrintToString(r.options));
    std::vector<std::string> argv = {helper_path("exec_caller"), r.mode};
    argv.insert(argv.end(), r.options.begin(), r.options.end());
    // The arguments cover a space, an empty string and a leading dash. One that was split, dropped
    // or taken for an option would change the child's output.
    argv.insert(argv.end(), {"--", r.program, "arg one", "", "-x"});
    auto under = env({"TOLMARIX_DEBUG=1"});
    // The log is shared by all rows, and the last check wants exactly one trace, so the lines of
    // the row before must go.
    unlink(log.c_str());
    // The bare run drops only LD_PRELOAD and keeps the suite's other variables. That way the
    // environment lines printed by the two children can be compared directly.
    auto b = run(argv, tsupport::without(under, "LD_PRELOAD"));
    auto u = run(argv, under);
    // Equal statuses alone could also mean that both runs died of the same signal, so the
    // reference must have exited normally.
    EXPECT_TRUE(b.exited());
    // The raw wait status is compared, which covers a death by signal as well as the exit code.
    EXPECT_EQ(b.status, u.status);
    EXPECT_EQ(b.err, u.err);
    EXPECT_EQ(shown(b.out), shown(u.out));
    // The runs really differ by the library: the call was traced.
    std::string mode = r.mode;
    // The trace names the call made in the child, not the helper's mode: "fork_execvp" loses five
    // characters and "vfork_execve" six, leaving "execvp" and "execve".
    std::string call = mode.rfind("fork_", 0) == 0 ? mode.substr(5) : mode.rfind("vfork_", 0) == 0 ? mode.substr(6) : mode;
    EXPECT_EQ(1u, tsupport::grep(log_lines(), "[CAPTURE] " + call + ": file: ").size());
  }
}

TEST_F(entry_case, a_missing_program_fails_with_the_errors_of_a_bare_call) {
  // The table above compares; this pins what the caller must see.
  const std::string missing = dir.file("ft_missing_prog");
  struct row {
    const char* mode;
    std::string program;
    std::string out;
    int code;
  };
  // The exec functions return -1 and set errno, while the spawn functions return the error number
  // itself, so their lines have no -1. exec_caller ends with 99 after an exec that came back and
  // with 0 after a failed spawn.
  const row rows[] = {
      {"execve", missing, "RESULT -1 ERRNO ENOENT\n", 99},
      {"execv", missing, "RESULT -1 ERRNO ENOENT\n", 99},
      {"execvp", "ft_no_such_prog_xyz", "RESULT -1 ERRNO ENOENT\n", 99},
      {"posix_spawn", missing, "RESULT ENOENT\n", 0},
      {"posix_spawnp", "ft_no_such_prog_xyz", "RESULT ENOENT\n", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    auto u = run({helper_path("exec_caller"), r.mode, "--", r.program}, env());
    EXPECT_EQ(r.code, u.exit_code());
    EXPECT_EQ(r.out, u.out);
  }
}

TEST_F(entry_case, vfork_then_execve_works_at_O0_and_O2_and_shares_memory_only_with_using_vfork) {
  struct row {
    std::string program;
    const char* using_vfork;  // null: unset
    const char* shared;       // under the library
  };
  // "0" has to behave like an unset variable, and "10" has to switch sharing on just as "1" does,
  // in programs of either optimization level.
  const row rows[] = {
      {"ft_vfork_O0", nullptr, "0"}, {"ft_vfork_O0", "1", "1"}, {"ft_vfork_O0", "0", "0"},
      {"ft_vfork_O2", nullptr, "0"}, {"ft_vfork_O2", "1", "1"}, {"ft_vfork_O2", "10", "1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.program << " USING_VFORK=" << (r.using_vfork ? r.using_vfork : "unset"));
    std::vector<std::string> extra;
    if (r.using_vfork) extra.push_back(std::string("TOLMARIX_USING_VFORK=") + r.using_vfork);
    auto under = env(extra);
    const std::vector<std::string> argv = {helper_path(r.program), "/bin/sh", "-c", "exit 3"};
    // Without the library nothing acts on TOLMARIX_USING_VFORK, so the bare run shares memory in
    // every row, as vfork does.
    auto b = run(argv, tsupport::without(under, "LD_PRELOAD"));
    auto u = run(argv, under);
    EXPECT_EQ("SHARED 1\nCHILD 3\nPARENT 271828\n", b.out);
    // Only the SHARED digit may differ from the bare run. The child's status 3 comes from "exit
    // 3", and the parent must still print its line after the child is done.
    EXPECT_EQ(std::string("SHARED ") + r.shared + "\nCHILD 3\nPARENT 271828\n", u.out);
    EXPECT_EQ(0, u.exit_code());
    EXPECT_EQ("", u.err);
  }
}

TEST_F(entry_case, exec_caller_vfork_and_fork_modes_run_the_child_with_or_without_using_vfork) {
  for (const char* mode : {"vfork_execve", "fork_execve"}) {
    for (bool vf : {false, true}) {
      SCOPED_TRACE(testing::Message() << mode << (vf ? " with" : " without") << " USING_VFORK");
      auto e = env(vf ? std::vector<std::string>{"TOLMARIX_USING_VFORK=1"} : std::vector<std::string>{});
      // The shell's status 3 shows that the child really ran the program. exec_caller reports it
      // and itself ends with 0, in all four combinations.
      auto u = run({helper_path("exec_caller"), mode, "--", "/bin/sh", "-c", "exit 3"}, e);
      EXPECT_EQ(0, u.exit_code());
      EXPECT_EQ("CHILD 3\n", u.out);
    }
  }
}

// An exact list of sizing lines is expected, so a change to any single request, to their order or
// to the number of passes fails this test.
TEST_F(entry_case, traces_the_call_and_sizes_its_pseudoheap_twice_with_the_documented_sizes) {
  struct row {
    const char* what;
    std::vector<std::string> start;    // extra variables at start-up
    std::vector<std::string> options;  // exec_caller options before the call
    // The request grows with both values: 29 with neither, and 29 + 20 + 30 = 79 with a
    // 20-character LD_PRELOAD and a 30-character capture value. The other three requests stay at
    // 39, 50 and 39.
    std::size_t ld_preload_request;    // the fourth intend_to_alloc
    // The total is the four requests plus 32: 39 + 50 + 39 + 29 + 32 = 189 in the first row, and
    // 39 + 50 + 39 + 79 + 32 = 239 in the second.
    std::size_t total;
  };
  // The lengths of these two strings, 20 and 30 characters, are part of the expected sizes.
  // Changing either means recomputing the second row.
  const std::string v20 = "/opt/ft/lib/libx.so1", c30 = "/opt/tolmarix/lib/libcapt.so.1";
  const row rows[] = {
      {"no LD_PRELOAD in the call, empty capture value", {"TOLMARIX_LD_PRELOAD="}, {"--unset", "LD_PRELOAD"}, 29,
       189},
      {"a 20-character LD_PRELOAD, a 30-character capture value", {"TOLMARIX_LD_PRELOAD=" + c30},
       {"--set", "LD_PRELOAD=" + v20}, 79, 239},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(log.c_str());
    std::vector<std::string> start = r.start;
    start.push_back("TOLMARIX_DEBUG=1");
    std::vector<std::string> argv = {helper_path("exec_caller"), "execve"};
    argv.insert(argv.end(), r.options.begin(), r.options.end());
    const std::string prog = dir.file("ft_missing_prog");
    argv.insert(argv.end(), {"--", prog, "-c", "a b.c"});
    // The start variables are there when the library loads, whereas the options change LD_PRELOAD
    // only for the call. So the library is active even in the row whose call carries no
    // LD_PRELOAD.
    auto u = run(argv, env(start));
    EXPECT_EQ("RESULT -1 ERRNO ENOENT\n", u.out);
    auto lines = log_lines();
    EXPECT_EQ((std::vector<std::string>{"[CAPTURE] execve: file: " + prog}), tsupport::grep(lines, "[CAPTURE] execve"));
    EXPECT_EQ((std::vector<std::string>{"  ARG: " + prog, "  ARG: -c", "  ARG: a b.c"}), tsupport::grep(lines, "  ARG: "));
    std::vector<std::string> once = {
        "[CAPTURE] [pid=P] intend_to_alloc(39)",
        "[CAPTURE] [pid=P] intend_to_alloc(50)",
        "[CAPTURE] [pid=P] intend_to_alloc(39)",
        "[CAPTURE] [pid=P] intend_to_alloc(" + std::to_string(r.ld_preload_request) + ")",
        "[CAPTURE] [pid=P] get_env_pseudoheap_size: anticipated pseudoheap size: " + std::to_string(r.total),
    };
    // The same five lines must appear two times in a row, one block after the other and not
    // interleaved.
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    std::vector<std::string> sizing;
    for (auto& l : lines)
      if (l.find("intend_to_alloc(") != std::string::npos || l.find("anticipated pseudoheap size") != std::string::npos)
        sizing.push_back(l);
    EXPECT_EQ(twice, sizing);
  }
}

TEST_F(entry_case, spawnp_of_a_bare_name_not_on_path_logs_the_miss_and_returns_the_real_error) {
  // The library's own search fails first and is logged, yet the caller must still get the error of
  // the real call and not one made up by the library.
  auto u = run({helper_path("exec_caller"), "posix_spawnp", "--", "ft_no_such_prog_xyz", "-v"}, env());
  EXPECT_EQ("RESULT ENOENT\n", u.out);
  EXPECT_EQ(0, u.exit_code());
  EXPECT_EQ(std::vector<std::string>{"Capture Error: Executable not found. 'ft_no_such_prog_xyz'"},
            tsupport::grep(log_lines(), "Capture Error"));
}

TEST_F(entry_case, leaves_no_log_descriptor_to_the_child) {
  // ft_errno_first lists every descriptor above 2 it finds open on stderr.
  const std::vector<std::string> argv = {helper_path("exec_caller"), "posix_spawn", "--",
                                         helper_path("ft_errno_first"), "5"};
  // Debugging makes the library write to its log around the call, which is when a descriptor could
  // leak into the child.
  auto under = env({"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1"});
  auto b = run(argv, tsupport::without(under, "LD_PRELOAD"));
  auto u = run(argv, under);
  EXPECT_EQ((std::vector<std::string>{"CHILD 5", "OWN OUTPUT OF THE PROGRAM", "RESULT 0"}), shown(u.out));
  // A leaked descriptor would add to the library run's stderr. Comparing with the bare run allows
  // for descriptors that the test process itself passes down.
  EXPECT_EQ(b.err, u.err);
  // This keeps the comparison from passing for the wrong reason: the log was really written during
  // the call.
  EXPECT_FALSE(tsupport::grep(log_lines(), "[CAPTURE] posix_spawn: file: ").empty());
}

}  // namespace
