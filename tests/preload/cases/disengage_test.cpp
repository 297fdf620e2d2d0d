// Listed programs in real processes, through every entry point: they and
// their descendants run without the library and without the suite's
// variables, other preloaded libraries survive, a null environment only
// warns, and the caller's environment is never written.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

using tsupport::lines_of;


std::string other_library() {
  for (const char* p : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6"})
    if (access(p, R_OK) == 0) return p;
  return "";
}

// The mode string is passed to exec_caller and is also matched by prefix in the tests. It supplies
// the call name in the expected warning too, so its spelling must match both.
struct entry_point {
  const char* mode;
  bool by_name;  // searched along PATH
};
// The two groups of names matter to the tests: a "fork_" or "vfork_" prefix skips a row where the
// caller's environment is replaced, and by_name decides whether call() passes "listed" or the full
// path of tools/listed.
constexpr entry_point entry_points[] = {
    {"execve", false},      {"execv", false},          {"execvp", true},         {"posix_spawn", false},
    {"posix_spawnp", true}, {"fork_execvp", true},     {"vfork_execve", false},
};

class disengage_preload : public testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test works with half of its
  // links in place.
  void SetUp() override {
    bin_ = tmp_.mkdir("translator");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    tools_ = tmp_.mkdir("tools");
    // The listed program, and a compiler it starts.
    tmp_.write("tools/listed", "#!/bin/sh\nexec cc_fake -c m.c\n", 0755);
    // The compiler is dump_child under another name. It prints ARGC and ENV lines, which is how a
    // test sees the environment that reached a program started by the listed script.
    ASSERT_EQ(0, symlink(tsupport::helper_path("dump_child").c_str(), (tools_ + "/cc_fake").c_str()));
    ASSERT_EQ(0, symlink(tsupport::helper_path("dump_child").c_str(), (tools_ + "/dump_child").c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    // The limit is inherited across fork and exec, so no process started by these tests leaves a
    // core file.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }
  // cc_fake is named to capture_env but is not in the disengage list. In the first test it
  // therefore has to inherit the absence of the library from "listed". "true" is listed for the
  // execvp case with a null environment.
  strings env(const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_,
                   "PATH=" + tools_ + ":/usr/bin:/bin",
                   "TOLMARIX_DISENGAGE_EXES=listed;dump_child;true",
                   "TOLMARIX_TOP_CONFIG=/cfg",
                   "TOLMARIX_BUILD_COMMAND=make",
                   "TOLMARIX_TOP_PROCESS=0",
                   "TOLMARIX_DEBUG=1"};
    all.insert(all.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log_, "cc_fake", bin_, all);
  }
  // Options go before "--" and the program after it, with no arguments of its own. A directly
  // started dump_child therefore reports ARGC 1.
  tsupport::proc_result call(const entry_point& e, const std::string& program, const strings& options,
                             const strings& env_entries) const {
    strings argv = {tsupport::helper_path("exec_caller"), e.mode};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(e.by_name ? program : tools_ + "/" + program);
    return tsupport::run(argv, env_entries, tmp_.path());
  }
  strings log_lines() const { return tsupport::read_lines(log_); }

  tsupport::temp_dir tmp_;
  std::string bin_, tools_, log_, records_;
};

TEST_F(disengage_preload, a_listed_program_and_its_descendants_run_without_the_library) {
  const std::string other = other_library();
  // The library comes second in the list, so taking it out has to leave the first entry intact and
  // without a stray colon. When no libm is readable, the library is the whole value.
  const std::string preload = other.empty() ? tsupport::lib_path() : other + ":" + tsupport::lib_path();
  for (const entry_point& e : entry_points) {
    SCOPED_TRACE(e.mode);
    // Both files collect lines across runs, and the checks below count exact numbers of them, so
    // each entry point has to start with neither file present.
    std::remove(log_.c_str());
    std::remove(records_.c_str());
    auto r = call(e, "listed", {}, env({"LD_PRELOAD=" + preload}));
    auto out = lines_of(r.out);
    // The three arguments are "cc_fake -c m.c". The line comes from the compiler at the end of the
    // chain, which proves that the script ran and that its exec worked.
    ASSERT_EQ(strings{"ARGC 3"}, tsupport::lines_starting(out, "ARGC ")) << r.out << r.err;
    strings env_seen;
    for (const std::string& l : tsupport::lines_starting(out, "ENV ")) env_seen.push_back(l.substr(4));
    // Our variables went, the list and the top configuration stayed (the
    // shell in between may reorder the environment).
    strings ours = tsupport::lines_starting(env_seen, "TOLMARIX");
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ((strings{"TOLMARIX_DISENGAGE_EXES=listed;dump_child;true", "TOLMARIX_TOP_CONFIG=/cfg"}), ours);
    // Without a second library the variable must be gone altogether. An entry with an empty value
    // would fail here too.
    EXPECT_EQ(other.empty() ? strings{} : strings{"LD_PRELOAD=" + other}, tsupport::lines_starting(env_seen, "LD_PRELOAD="));
    // Nothing of the listed program or the compiler it started was captured:
    // the only process that loaded the library is the caller.
    auto lines = log_lines();
    EXPECT_EQ(1u, tsupport::grep(lines, "Tracking new build process").size());
    EXPECT_EQ(strings{}, tsupport::grep(lines, "EXECUTING"));
    EXPECT_EQ(strings{}, tsupport::read_lines(records_));
    // One match belongs to the caller starting "listed". A second would mean that the library was
    // still at work when the script started cc_fake.
    EXPECT_EQ(1u, tsupport::grep(lines, "disengage MATCH!").size());
  }
}

TEST_F(disengage_preload, an_empty_tolmarix_ld_preload_still_takes_the_library_out_by_its_own_path) {
  for (const entry_point& e : entry_points) {
    SCOPED_TRACE(e.mode);
    // No second library is preloaded here, so once the library is out, dump_child must see no
    // LD_PRELOAD entry at all.
    auto r = call(e, "dump_child", {}, env({"TOLMARIX_LD_PRELOAD="}));
    auto out = lines_of(r.out);
    ASSERT_EQ(strings{"ARGC 1"}, tsupport::lines_starting(out, "ARGC ")) << r.out << r.err;
    EXPECT_EQ(strings{}, tsupport::lines_starting(out, "ENV LD_PRELOAD="));
  }
}

TEST_F(disengage_preload, a_null_environment_warns_and_the_program_still_runs) {
  for (const entry_point& e : entry_points) {
    SCOPED_TRACE(e.mode);
    std::string name = e.mode;
    if (name.rfind("fork_", 0) == 0 || name.rfind("vfork_", 0) == 0) continue;  // they pass environ
    std::remove(log_.c_str());
    // execvp clears environ, so PATH is the default list there.
    std::string program = name == "execvp" ? "true" : "dump_child";
    // This repeats the choice made in call(), because the warning quotes the program as the caller
    // passed it: posix_spawnp shows "dump_child", while execv shows the full path under tools.
    std::string shown = e.by_name ? program : tools_ + "/" + program;
    auto r = call(e, program, {"--null-env"}, env());
    std::string warning = "[WARNING] disengage failed on " + name + "(" + shown + ").";
    // The warning has to reach both the caller's stderr and the build log, once in each.
    EXPECT_EQ(1u, tsupport::grep(lines_of(r.err), warning).size()) << r.err;
    EXPECT_EQ(1u, tsupport::grep(log_lines(), warning).size());
    auto out = lines_of(r.out);
    if (program == "true") {
      EXPECT_EQ(0, r.exit_code()) << r.out;  // exec_caller exits 99 when the exec returns
    } else {
      EXPECT_EQ(strings{"ARGC 1"}, tsupport::lines_starting(out, "ARGC ")) << r.out << r.err;
      // The program gets the null environment as it was passed, so nothing may have been added to
      // it.
      EXPECT_EQ(strings{}, tsupport::lines_starting(out, "ENV "));
    }
  }
}

TEST_F(disengage_preload, never_writes_a_read_only_caller_environment) {
  for (const entry_point& e : entry_points) {
    SCOPED_TRACE(e.mode);
    std::string name = e.mode;
    if (name.rfind("fork_", 0) == 0 || name.rfind("vfork_", 0) == 0) continue;
    strings options = {"--ro-env"};
    // A successful exec never returns, so only a spawning caller is still there to compare its
    // environment afterwards. The prefix test covers posix_spawn and posix_spawnp alike.
    if (name.rfind("posix_spawn", 0) == 0) options.push_back("--check-env");
    auto r = call(e, "dump_child", options, env());
    auto out = lines_of(r.out);
    EXPECT_EQ(strings{"ARGC 1"}, tsupport::lines_starting(out, "ARGC ")) << r.out << r.err;
    EXPECT_EQ(strings{}, tsupport::lines_starting(out, "ENV LD_PRELOAD="));
    // "ENV_" cannot match the child's own lines, which start with "ENV " and a space.
    if (name.rfind("posix_spawn", 0) == 0) { EXPECT_EQ(strings{"ENV_UNCHANGED"}, tsupport::lines_starting(out, "ENV_")); }
  }
}

}  // namespace
