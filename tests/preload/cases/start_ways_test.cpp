// A real compile is captured however it is started: through the six
// interposed calls, through the C library's own exec calls (execl and its
// kin), fexecve, execveat, a raw system call, and from a statically linked
// launcher. Each is translated exactly once, the compile runs, and nothing
// the compiler starts (cc1, as, clang's cc1 re-exec) is translated.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

// The records the fake translator left: one argv line list per run.
std::vector<strings> translator_argvs(const std::string& path) {
  std::vector<strings> runs;
  for (const std::string& line : tsupport::read_lines(path)) {
    if (line.rfind("BEGIN ", 0) == 0) runs.emplace_back();
    if (line.rfind("ARGV ", 0) == 0 && !runs.empty()) runs.back().push_back(line.substr(line.find(' ', 5) + 1));
  }
  return runs;
}

std::vector<strings> translator_envs(const std::string& path) {
  std::vector<strings> runs;
  for (const std::string& line : tsupport::read_lines(path)) {
    if (line.rfind("BEGIN ", 0) == 0) runs.emplace_back();
    if (line.rfind("ENV ", 0) == 0 && !runs.empty()) runs.back().push_back(line.substr(4));
  }
  return runs;
}

class start_ways : public testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_.mkdir("project");
    tmp_.write("project/x.c", "int f(void) { return 1; }\n");
    bin_ = tmp_.mkdir("bin");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("records");
  }

  strings env(const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit"),
                   "TOLMARIX_IS_COMPILER=0",         "TOLMARIX_IS_COMPILER_DESCENDANT=0",
                   "TOLMARIX_TOP_PROCESS=1",         "TOLMARIX_TEMP=" + tmp_.mkdir("temp")};
    all.insert(all.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log_, "gcc;cc;clang;clang-*;javac", bin_, all);
  }

  // A seen execve starts the launcher (as make would), which starts the
  // compile its way.
  tsupport::proc_result start(const std::string& launcher, const std::string& mode, const std::string& program,
                              const strings& args, const strings& extra = {}) const {
    strings argv = {tsupport::helper_path("exec_caller"), "execve", "--",
                    tsupport::helper_path(launcher),      mode,     program};
    argv.insert(argv.end(), args.begin(), args.end());
    return tsupport::run(argv, env(extra), project_);
  }

  void reset() const {
    std::remove(log_.c_str());
    std::remove(records_.c_str());
    std::remove((project_ + "/x.o").c_str());
  }

  tsupport::temp_dir tmp_;
  std::string project_, bin_, log_, records_;
};

struct way {
  const char* launcher;
  const char* mode;
  bool bare_name;  // the mode searches PATH
};
const way ways[] = {
    {"start_ways", "execve", false},
    {"start_ways", "execv", false},
    {"start_ways", "execvp", true},
    {"start_ways", "posix_spawn", false},
    {"start_ways", "posix_spawnp", true},
    {"start_ways", "vfork", false},
    {"start_ways", "execl", false},
    {"start_ways", "execle", false},
    {"start_ways", "execlp", true},
    {"start_ways", "execvpe", true},
    {"start_ways", "fexecve", false},
    {"start_ways", "execveat", false},
    {"start_ways", "syscall", false},
    {"start_ways_static", "execve", false},
    {"start_ways_static", "posix_spawn", false},
    {"start_ways_static", "syscall", false},
};

std::string installed(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

TEST_F(start_ways, translates_each_compile_once_however_it_was_started) {
  struct compiler {
    const char* name;
    strings args;             // clang: its cc1 as a process of its own, which must stay untranslated
    const char* own_program;  // in an EXECUTING line of the compiler's own start
  };
  const compiler compilers[] = {{"gcc", {"gcc", "-c", "x.c"}, "cc1 "},
                                {"clang", {"clang", "-fno-integrated-cc1", "-c", "x.c"}, " -cc1 "}};
  bool any = false;
  for (const compiler& c : compilers) {
    const std::string path = installed(c.name);
    if (path.empty()) continue;
    any = true;
    for (const way& w : ways) {
      SCOPED_TRACE(std::string(c.name) + " by " + w.launcher + " " + w.mode);
      reset();
      auto r = start(w.launcher, w.mode, w.bare_name ? c.name : path, c.args);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_EQ("CHILD 0\n", r.out) << r.err;
      EXPECT_TRUE(tsupport::file_exists(project_ + "/x.o"));
      strings want = {bin_ + "/tolmarix-translate"};
      want.insert(want.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(std::vector<strings>{want}, translator_argvs(records_));
      auto log = tsupport::read_lines(log_);
      EXPECT_EQ(1u, tsupport::grep(log, "] COMPILING: ").size());
      // The compiler's own programs ran under the library and were left alone.
      bool ran_own = false;
      for (const std::string& l : tsupport::grep(log, "EXECUTING: "))
        ran_own = ran_own || l.find(c.own_program) != std::string::npos;
      EXPECT_TRUE(ran_own) << c.own_program;
    }
  }
  if (!any) GTEST_SKIP() << "neither gcc nor clang installed";
}

// The translator of a compile nobody saw gets what a moved translation's
// gets: the environment it started with, without the preload; the process
// marks itself so that what it starts is never translated.
TEST_F(start_ways, an_unseen_compile_translates_with_the_callers_markers_and_honours_no_translate) {
  const std::string gcc = installed("gcc");
  if (gcc.empty()) GTEST_SKIP() << "no gcc";
  reset();
  auto r = start("start_ways", "execl", gcc, {"gcc", "-c", "x.c"});
  ASSERT_EQ("CHILD 0\n", r.out) << r.err;
  auto envs = translator_envs(records_);
  ASSERT_EQ(1u, envs.size());
  for (const char* want : {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0", "TOLMARIX_TOP_PROCESS=1"})
    EXPECT_NE(envs[0].end(), std::find(envs[0].begin(), envs[0].end(), want)) << want;
  for (const std::string& e : envs[0]) {
    EXPECT_NE(0u, e.rfind("LD_PRELOAD", 0)) << e;
    EXPECT_NE(0u, e.rfind("TOLMARIX_EXEC_SEEN", 0)) << e;
  }

  reset();
  r = start("start_ways", "execl", gcc, {"gcc", "-c", "x.c"}, {"TOLMARIX_NO_TRANSLATE="});
  EXPECT_EQ("CHILD 0\n", r.out) << r.err;
  EXPECT_TRUE(tsupport::file_exists(project_ + "/x.o"));
  EXPECT_FALSE(tsupport::file_exists(records_));

  // A disengaged compiler stays untouched however it starts.
  reset();
  r = start("start_ways", "execl", gcc, {"gcc", "-c", "x.c"}, {"TOLMARIX_DISENGAGE_EXES=" + gcc});
  EXPECT_EQ("CHILD 0\n", r.out) << r.err;
  EXPECT_TRUE(tsupport::file_exists(project_ + "/x.o"));
  EXPECT_FALSE(tsupport::file_exists(records_));
}

// javac started by execl gets the same rewrite as a seen one: the argument
// file's lines inserted after its name (here -verbose, which shows), the
// translator run once to write the file and record the compile.
// Each Java compile is rewritten, and recorded, exactly once: however it is
// started (an exec nobody saw, fexecve of a descriptor that closes at the
// exec), and behind a wrapper named like it that passes its arguments on
// (with options of its own, or in an @file).
TEST_F(start_ways, a_java_compile_is_rewritten_once_however_it_is_started_or_wrapped) {
  const std::string javac = installed("javac");
  if (javac.empty()) GTEST_SKIP() << "no javac";
  tmp_.write("project/A.java", "class A {}\n");
  const std::string wrappers = tmp_.mkdir("wrappers");
  tmp_.write("wrappers/javac", "#!/bin/sh\nexec " + javac + " -J-Xmx256m -encoding UTF-8 \"$@\"\n", 0755);
  tmp_.mkdir("argfile");
  tmp_.write("argfile/javac", "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\nexec " + javac + " @args.txt\n", 0755);
  const strings java = {"TOLMARIX_JAVA_CONFIG=/nonexistent/template-javac#TEMPLATE###",
                        "FAKE_TRANSLATE_ARGFILE_LINES=-J-Dtolmarix.test=1\\n-verbose\\n"};
  struct row {
    const char* mode;
    std::string program;
  };
  const row rows[] = {{"execve", javac},
                      {"execl", javac},
                      {"fexecve", javac},
                      {"execveat", javac},
                      {"execve", wrappers + "/javac"},
                      {"posix_spawn", wrappers + "/javac"},
                      {"execve", tmp_.file("argfile/javac")}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.program);
    reset();
    std::remove((project_ + "/A.class").c_str());
    std::system(("rm -f " + tmp_.file("temp") + "/*.cmdline").c_str());
    auto res = start("start_ways", r.mode, r.program, {"javac", "A.java"}, java);
    EXPECT_EQ("CHILD 0\n", res.out) << res.err;
    EXPECT_TRUE(tsupport::file_exists(project_ + "/A.class"));
    EXPECT_NE(std::string::npos, res.err.find("[parsing started")) << res.err;
    auto runs = translator_argvs(records_);
    EXPECT_EQ(1u, runs.size());
    if (runs.size() != 1 || runs[0].size() < 3) continue;
    EXPECT_EQ("--inject-capture-argfile", runs[0][1]);
  }
}

}  // namespace

namespace {

// A spawn whose file action changes the directory runs the compile there:
// the translator's record names that directory when the compiler (or a
// script compiler's interpreter) translates; a compiler that cannot load the
// library is translated in the caller, which the log says.
TEST_F(start_ways, a_spawn_into_another_directory_records_the_compiles_directory) {
  const std::string gcc = installed("gcc");
  if (gcc.empty()) GTEST_SKIP() << "no gcc";
  const std::string sub = tmp_.mkdir("project/sub");
  tmp_.write("project/sub/x.c", "int g(void) { return 2; }\n");
  const std::string script = tmp_.write("wrap/gcc", "#!/bin/sh\nexec " + gcc + " \"$@\"\n", 0755);
  tmp_.mkdir("static");
  const std::string static_cc = tmp_.file("static/gcc");
  ASSERT_EQ(0, symlink(tsupport::helper_path("dump_child_static").c_str(), static_cc.c_str()));
  struct row {
    const char* what;
    std::string compiler;
    std::string record_cwd;
    std::size_t warnings;
  };
  const row rows[] = {{"compiler", gcc, sub, 0}, {"script compiler", script, sub, 0}, {"static", static_cc, project_, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    auto res = start("start_ways", "posix_spawn", r.compiler, {"gcc", "-c", "x.c"}, {"START_WAYS_CHDIR=sub"});
    EXPECT_EQ(0, res.exit_code()) << res.err;
    strings cwd = tsupport::grep(tsupport::read_lines(records_), "CWD ");
    EXPECT_EQ(strings{"CWD " + r.record_cwd}, cwd);
    EXPECT_EQ(r.warnings, tsupport::grep(tsupport::read_lines(log_), "spawned with file actions").size());
  }
  EXPECT_TRUE(tsupport::file_exists(sub + "/x.o"));
}

}  // namespace

namespace {

// A launcher that is itself a translated compile (a compiler driver, a
// wrapper) starts gcc in a way nobody sees: gcc is its descendant and is
// not translated, whether the launcher could pass the markers on (it loads
// the library) or only the environment it got (static).
TEST_F(start_ways, an_unseen_compile_below_a_translated_one_is_a_descendant) {
  const std::string gcc = installed("gcc");
  if (gcc.empty()) GTEST_SKIP() << "no gcc";
  for (const char* launcher : {"start_ways", "start_ways_static"}) {
    SCOPED_TRACE(launcher);
    reset();
    strings e = tsupport::with(env(), "TOLMARIX_SITE_CC", std::string("gcc;") + launcher);
    auto r = tsupport::run({tsupport::helper_path("exec_caller"), "execve", "--", tsupport::helper_path(launcher),
                            "execl", gcc, "gcc", "-c", "x.c"},
                           e, project_);
    EXPECT_EQ("CHILD 0\n", r.out) << r.err;
    EXPECT_TRUE(tsupport::file_exists(project_ + "/x.o"));
    auto runs = translator_argvs(records_);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(tsupport::helper_path(launcher), runs[0][1]);
  }
}

}  // namespace

// A program that no process with the library started (the first process of
// a capture, or one run from a shell that set the variables by hand) is
// where the capture begins: it translates nothing of its own, and what it
// starts is judged as usual, seen or not.
TEST_F(start_ways, the_first_process_translates_nothing_of_its_own) {
  const std::string gcc = installed("gcc");
  if (gcc.empty()) GTEST_SKIP() << "no gcc";
  struct row {
    const char* site;
    strings argv;
    std::vector<strings> translated;  // without the translator's own path
  };
  const std::string launcher = tsupport::helper_path("start_ways");
  const row rows[] = {
      {"*", {"/bin/sh", "-c", "gcc -c x.c"}, {{"gcc", "-c", "x.c"}}},
      {"gcc;sh", {"/bin/sh", "-c", "exec gcc -c x.c"}, {{"gcc", "-c", "x.c"}}},
      {"gcc", {gcc, "-c", "x.c"}, {}},
      // Its unseen exec is inside the capture.
      {"*", {launcher, "execl", gcc, "gcc", "-c", "x.c"}, {{"gcc", "-c", "x.c"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.argv) + " with " + r.site);
    reset();
    auto res = tsupport::run(r.argv, tsupport::with(env(), "TOLMARIX_SITE_CC", r.site), project_);
    EXPECT_EQ(0, res.exit_code()) << res.err;
    EXPECT_TRUE(tsupport::file_exists(project_ + "/x.o"));
    std::vector<strings> got = translator_argvs(records_);
    for (strings& g : got) g.erase(g.begin());
    EXPECT_EQ(r.translated, got);
  }
}

// A stale wrapper first on PATH whose interpreter is gone: the exec fails and
// the search goes on to the real compiler, which is translated, once.
TEST_F(start_ways, a_compile_after_a_failed_exec_of_a_stale_wrapper_is_translated_once) {
  // clang: gcc looks for its own programs beside the first gcc on PATH.
  if (installed("clang").empty()) GTEST_SKIP() << "no clang";
  const std::string stale = tmp_.mkdir("stale");
  const std::string exec_caller = tsupport::helper_path("exec_caller");
  const std::vector<strings> commands = {
      {"/bin/sh", "-c", "clang -c x.c -o x.o"},
      {exec_caller, "execvp", "--", "clang", "-c", "x.c", "-o", "x.o"},
      {exec_caller, "posix_spawnp", "--", "clang", "-c", "x.c", "-o", "x.o"},
  };
  strings e = env();
  for (std::string& v : e)
    if (v.rfind("PATH=", 0) == 0) v = "PATH=" + stale + ":" + v.substr(5);
  // The kernel reads the interpreter up to the line's end or the file's.
  for (const char* wrapper : {"#!/nonexistent/python3\nprint('never')\n", "#! /nonexistent/python3 -u\n",
                              "#!/nonexistent/python3"}) {
    tmp_.write("stale/clang", wrapper, 0755);
    for (const strings& argv : commands) {
      SCOPED_TRACE(testing::PrintToString(argv) + " " + wrapper);
      reset();
      auto r = tsupport::run(argv, e, project_);
      EXPECT_EQ(0, r.exit_code()) << r.err;
      EXPECT_TRUE(tsupport::file_exists(project_ + "/x.o"));
      std::vector<strings> runs = translator_argvs(records_);
      ASSERT_EQ(1u, runs.size());
      EXPECT_EQ((strings{"clang", "-c", "x.c", "-o", "x.o"}), strings(runs[0].begin() + 1, runs[0].end()));
    }
  }
}
