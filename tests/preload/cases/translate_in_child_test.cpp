// Where the translator runs: a compile spawned with posix_spawn(p) of a
// dynamically linked compiler has it run by the spawned process itself,
// before the compiler's own code, so the spawner is not held up; so does an
// exec'd one while the build's vfork is real (a vfork child's parent waits
// for the exec). Other exec calls and compilers that cannot load the library
// (a script) keep it in the caller.
// Either way it ends before the compile starts and the marker never reaches it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

class translate_in_child : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    // Records who started it (its parent's command line) and its arguments.
    tmp_.write("bin/tolmarix-translate",
               "#!/bin/sh\n"
               "{ printf 'PARENT '; tr '\\0' ' ' < /proc/$PPID/cmdline; echo; echo \"ARGS $*\"; } >> " +
                   tmp_.file("records") + "\n",
               0755);
    script_ = tmp_.write("cc/dump_child", "#!/bin/sh\nexec " + tsupport::helper_path("dump_child") + " \"$@\"\n", 0755);
  }

  tsupport::proc_result call(const std::string& mode, const std::string& compiler, bool real_vfork = false) {
    strings extra = {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0", "TOLMARIX_TOP_PROCESS=1",
                     "TOLMARIX_EMIT=" + tmp_.file("emit")};
    if (real_vfork) extra.push_back("TOLMARIX_USING_VFORK=1");
    strings env = tsupport::capture_env(tmp_.file("build.log"), "dump_child", bin_, extra);
    return tsupport::run({tsupport::helper_path("exec_caller"), mode, "--", compiler, "x"}, env, tmp_.path());
  }

  strings records() { return tsupport::read_lines(tmp_.file("records")); }

  tsupport::temp_dir tmp_;
  std::string bin_, script_;
};

TEST_F(translate_in_child, runs_in_the_spawned_compiler_or_in_the_caller_as_the_call_allows) {
  enum class parent { compiler, interpreter, caller };  // who runs the translator
  struct row {
    const char* mode;
    bool script;
    bool real_vfork;  // TOLMARIX_USING_VFORK=1
    parent runs_it;
  };
  const row rows[] = {
      {"posix_spawn", false, false, parent::compiler},   {"posix_spawnp", false, false, parent::compiler},
      {"execve", false, false, parent::caller},          {"execv", false, false, parent::caller},
      {"posix_spawn", true, false, parent::interpreter}, {"vfork_execve", false, true, parent::compiler},
      {"execve", false, true, parent::compiler},         {"fork_execvp", false, true, parent::compiler},
      {"vfork_execve", true, true, parent::interpreter}, {"execve", true, false, parent::caller},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + (r.script ? " of a script" : "") + (r.real_vfork ? ", real vfork" : ""));
    std::remove(tmp_.file("records").c_str());
    std::remove(tmp_.file("build.log").c_str());
    auto res = call(r.mode, r.script ? script_ : tsupport::helper_path("dump_child"), r.real_vfork);
    EXPECT_EQ(0, res.exit_code()) << res.err;
    EXPECT_NE(std::string::npos, res.out.find("ARGV 1 x")) << res.out;  // the compile ran
    // The program sees no request, only the marker that a process with the library ran.
    EXPECT_FALSE(std::regex_search(res.out, std::regex("TOLMARIX_EXEC_SEEN=([^x]|x.)"))) << res.out;
    strings rec = records();
    ASSERT_EQ(2u, rec.size()) << "translated exactly once";
    const std::string parent_line = rec[0].substr(7);
    const std::string want = r.runs_it == parent::compiler      ? tsupport::helper_path("dump_child")
                             : r.runs_it == parent::interpreter ? "/bin/sh " + script_
                                                                : tsupport::helper_path("exec_caller");
    EXPECT_EQ(0u, parent_line.rfind(want, 0)) << parent_line;
    EXPECT_EQ("ARGS " + (r.script ? script_ : tsupport::helper_path("dump_child")) + " x", rec[1]);
    EXPECT_EQ(1u, tsupport::grep(tsupport::read_lines(tmp_.file("build.log")), "] COMPILING: ").size());
  }
}

}  // namespace

namespace {

// The translator of a moved translation (in the compiler, or in a script
// compiler's interpreter) gets the environment it gets in the caller: the caller's entries with the caller's marker values (not the ones
// written for the compiler), then the caller's start-up rows; a variable the
// caller dropped comes once, from its row, not also from the compiler's
// restored entry.
TEST(translate_in_child_env, is_the_one_the_caller_would_have_given) {
  tsupport::temp_dir tmp;
  const std::string bin = tmp.mkdir("bin");
  ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin + "/tolmarix-translate").c_str()));
  // A compiler that cannot load the library: its translator runs in the caller.
  tmp.mkdir("cc");
  const std::string in_caller_cc = tmp.file("cc/dump_child");
  ASSERT_EQ(0, symlink(tsupport::helper_path("dump_child_static").c_str(), in_caller_cc.c_str()));
  const std::string script =
      tmp.write("sh/dump_child", "#!/bin/sh\nexec " + tsupport::helper_path("dump_child") + " \"$@\"\n", 0755);
  const std::string records = tmp.file("records");
  strings env =
      tsupport::capture_env(tmp.file("build.log"), "dump_child", bin,
                            {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0", "TOLMARIX_TOP_PROCESS=1",
                             "TOLMARIX_EMIT=" + tmp.file("emit"), "FAKE_TRANSLATE_LOG=" + records});
  auto translator_env = [&](const std::string& compiler, const char* mode) {
    std::remove(records.c_str());
    auto r = tsupport::run(
        {tsupport::helper_path("exec_caller"), mode, "--unset", "TOLMARIX_EMIT", "--", compiler, "x"}, env, tmp.path());
    EXPECT_EQ(0, r.exit_code()) << r.err;
    strings e;
    for (const std::string& l : tsupport::read_lines(records))
      if (l.rfind("ENV ", 0) == 0) e.push_back(l.substr(4));
    return e;
  };
  const strings in_caller = translator_env(in_caller_cc, "posix_spawn");
  ASSERT_FALSE(in_caller.empty());
  for (const char* mode : {"posix_spawn", "posix_spawnp"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(in_caller, translator_env(tsupport::helper_path("dump_child"), mode));
  }
  SCOPED_TRACE("a script's interpreter");
  EXPECT_EQ(in_caller, translator_env(script, "posix_spawn"));
  for (const char* want : {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0"})
    EXPECT_NE(in_caller.end(), std::find(in_caller.begin(), in_caller.end(), want)) << want;
}

}  // namespace
