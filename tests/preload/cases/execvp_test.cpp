// execvp under the library in real processes: each PATH case gives what the
// plain C library's execvp gives, while every executable candidate is
// classified (and translated) first; scripts go to /bin/sh; real tools that
// use execvp have their compiles captured.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

// The environments of a bare and a captured run differ by design, so these lines are dropped
// before the outputs are compared. Empty lines are kept.
strings without_env_lines(const std::string& out) {
  strings r;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    // An unterminated last line runs to the end of the text. start then moves past the end, which
    // stops the loop.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    if (line.rfind("ENV ", 0) != 0) r.push_back(line);
    start = nl + 1;
  }
  return r;
}

// The counterpart of without_env_lines keeps only the environment and strips the four-character
// mark, so "ENV PATH=/bin" becomes "PATH=/bin".
strings env_lines(const std::string& out) {
  strings r;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    if (line.rfind("ENV ", 0) == 0) r.push_back(line.substr(4));
    start = nl + 1;
  }
  return r;
}


// Translator records: the argv of each run after the translator's own path, in order.
std::vector<strings> translator_runs(const std::string& path) {
  // The translator's own path lies in a temporary directory, so it is left out of the comparison.
  // A record without arguments still counts as a run, and the check for it avoids stepping past
  // the end of an empty list.
  std::vector<strings> runs;
  for (const tsupport::translator_record& r : tsupport::read_translator_records(path))
    runs.emplace_back(r.argv.empty() ? r.argv.begin() : r.argv.begin() + 1, r.argv.end());
  return runs;
}

// The runs of a test share one build log and one translator record file, and both grow from run to
// run. A test that counts per row has to remove them itself.
class execvp_preload : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    bin_ = tmp_.mkdir("translator");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    // The working directory is kept apart from the other directories, so a program found in it can
    // only have come from an empty PATH element.
    cwd_ = tmp_.mkdir("cwd");
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }
  // A copy of dump_child called `name` in directory `dir` (made as needed).
  std::string tool(const std::string& dir, const std::string& name) {
    std::string d = tmp_.mkdir(dir);
    std::string path = d + "/" + name;
    // symlink does not replace an existing name, so asking twice for the same tool in one
    // directory fails the test.
    EXPECT_EQ(0, symlink(tsupport::helper_path("dump_child").c_str(), path.c_str()));
    return path;
  }
  // The text "<unset>" stands for no PATH at all, which execvp treats differently from an empty
  // one: the first gives the default list, the second the entry "PATH=".
  strings plain_env(const std::string& path_var) const {
    strings env = {"HOME=/tmp"};
    if (path_var != "<unset>") env.push_back("PATH=" + path_var);
    return env;
  }
  // PATH is set or removed last, on the finished environment, so the value under test replaces
  // whatever was there before.
  strings capture_env(const std::string& path_var, const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_};
    all.insert(all.end(), extra.begin(), extra.end());
    strings env = tsupport::capture_env(log_, "tool", bin_, all);
    return path_var == "<unset>" ? tsupport::without(env, "PATH") : tsupport::with(env, "PATH", path_var);
  }
  // The first argument is both the name to search for and the child's argv[0]. Each run starts in
  // cwd_, which gives empty PATH elements their meaning.
  tsupport::proc_result call(const strings& env, const strings& args) const {
    strings argv = {tsupport::helper_path("exec_caller"), "execvp", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tsupport::run(argv, env, cwd_);
  }
  strings log_lines() const { return tsupport::read_lines(log_); }

  tsupport::temp_dir tmp_;
  std::string root_, bin_, log_, records_, cwd_;
};

TEST_F(execvp_preload, finds_what_the_c_librarys_execvp_finds_for_every_path_shape) {
  // This directory stays empty. In the rows with a stray colon, the program can only be found
  // through the empty element, in cwd.
  const std::string a = tmp_.mkdir("a");
  tool("cwd", "tool");
  const std::string far = tool("far", "tool");
  // The file is readable but not executable. The search has to go past it, and "wrong" would show
  // up if it were run anyway.
  tmp_.write("noexec/tool", "#!/bin/sh\necho wrong\n", 0644);
  // A directory with the program's name has execute permission too, so a check for that permission
  // alone would accept it.
  tmp_.mkdir("dir/tool");
  // Thousands of characters naming an empty directory come before the one useful entry. A search
  // that cut PATH at 8191 characters would never reach the compiler.
  const std::string long_path = [&] {
    std::string p;
    while (p.size() < 9000) p += a + ":";
    return p + root_ + "/far";
  }();
  struct row {
    const char* name;
    std::string path_var;
    strings args;
    std::string first_line;  // the first line of stdout, the same bare and captured
    std::size_t translations;
  };
  const std::vector<row> rows = {
      {"unset: default list, no cwd", "<unset>", {"tool"}, "RESULT -1 ERRNO ENOENT", 0},
      {"unset: found in /bin", "<unset>", {"sh", "-c", "echo ran"}, "ran", 0},
      // The real execvp's exec is seen by nobody: the compile translates itself.
      {"empty: the real execvp decides", "", {"tool", "x"}, "ARGC 2", 1},
      {"leading ':'", ":" + a, {"tool", "x"}, "ARGC 2", 1},
      {"trailing ':'", a + ":", {"tool", "x"}, "ARGC 2", 1},
      {"doubled ':'", a + "::" + a, {"tool", "x"}, "ARGC 2", 1},
      {"longer than 8191, compiler at the end", long_path, {"tool", "-c", "x.c"}, "ARGC 3", 1},
      {"not executable, then executable", root_ + "/noexec:" + root_ + "/far", {"tool", "y"}, "ARGC 2", 1},
      {"a directory, then the program", root_ + "/dir:" + root_ + "/far", {"tool", "y"}, "ARGC 2", 1},
      {"slash name missing", a, {"./missing"}, "RESULT -1 ERRNO ENOENT", 0},
      {"not found anywhere", a, {"nothing-here"}, "RESULT -1 ERRNO ENOENT", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the translator's records are removed for each row. The build log is kept because the
    // checks after the loop count over all rows.
    std::remove(records_.c_str());
    auto bare = call(plain_env(r.path_var), r.args);
    auto captured = call(capture_env(r.path_var), r.args);
    EXPECT_EQ(bare.exit_code(), captured.exit_code()) << captured.err;
    EXPECT_EQ(without_env_lines(bare.out), without_env_lines(captured.out));
    // This assertion has to come before the first line is read below, since indexing an empty list
    // is undefined.
    ASSERT_FALSE(without_env_lines(captured.out).empty());
    EXPECT_EQ(r.first_line, without_env_lines(captured.out)[0]);
    EXPECT_EQ(r.translations, translator_runs(records_).size());
  }
  // "./missing" contains a slash, so PATH is not searched for it and it adds to neither count,
  // although it fails as well.
  auto lines = log_lines();
  // Only the empty PATH and the two searches that find nothing use the
  // fall-back; the real execvp returned in the two that found nothing.
  EXPECT_EQ(3u, tsupport::grep(lines, "failed to exec using any prefix in $PATH; trying orig_execvp...").size());
  EXPECT_EQ(2u, tsupport::grep(lines, "unsurprisingly, orig_execvp didn't work either").size());
}

TEST_F(execvp_preload, classifies_again_after_a_candidate_whose_interpreter_is_missing) {
  tmp_.write("first/tool", "#!/nonexistent/interpreter\n", 0755);
  tool("second", "tool");
  const std::string path_var = root_ + "/first:" + root_ + "/second";
  auto bare = call(plain_env(path_var), {"tool", "-c", "m.c"});
  auto captured = call(capture_env(path_var, {"TOLMARIX_IS_COMPILER=0"}), {"tool", "-c", "m.c"});
  EXPECT_EQ(without_env_lines(bare.out), without_env_lines(captured.out));
  // Both executable candidates were classified; only the one that ran was translated.
  EXPECT_EQ((std::vector<strings>{{"tool", "-c", "m.c"}}), translator_runs(records_));
  EXPECT_EQ(2u, tsupport::grep(log_lines(), "EXECUTING: tool -c m.c").size());
  // The program that ran got the environment rebuilt for it.
  auto env = env_lines(captured.out);
  EXPECT_EQ(strings{"TOLMARIX_IS_COMPILER=1"}, tsupport::lines_starting(env, "TOLMARIX_IS_COMPILER="));
  EXPECT_EQ(strings{"LD_PRELOAD=" + tsupport::lib_path()}, tsupport::lines_starting(env, "LD_PRELOAD="));
}

TEST_F(execvp_preload, runs_a_script_without_interpreter_line_through_sh_as_the_file_found) {
  // Without an interpreter line the kernel refuses the file with ENOEXEC, and execvp then hands it
  // to /bin/sh. $0 is therefore the path that was found and not the "job" that was typed.
  const std::string script = tmp_.write("scripts/job", "echo \"job $0 $1 $2\"\n", 0755);
  // The first directory does not exist, so the script is found only after a miss.
  const std::string path_var = root_ + "/nothing:" + root_ + "/scripts";
  auto bare = call(plain_env(path_var), {"job", "one", "two"});
  auto captured = call(capture_env(path_var), {"job", "one", "two"});
  EXPECT_EQ("job " + script + " one two\n", bare.out);
  EXPECT_EQ(bare.out, captured.out);
  EXPECT_EQ(bare.exit_code(), captured.exit_code());
  auto handoff = tsupport::grep(log_lines(), "/bin/sh handoff: ");
  ASSERT_EQ(1u, handoff.size());
  EXPECT_NE(std::string::npos, handoff[0].find("/bin/sh handoff: /bin/sh " + script + " one two")) << handoff[0];
}

TEST_F(execvp_preload, traces_each_candidate_with_debugging_on) {
  tool("far", "tool");
  // The first directory does not exist, yet its candidate must be traced as well: the line is
  // written for each attempt, not just for the one that succeeds.
  auto r = call(capture_env("/nonexistent:" + root_ + "/far", {"TOLMARIX_DEBUG=1"}), {"tool"});
  // at() throws on an empty list, so a run that printed nothing is reported as a failed test.
  EXPECT_EQ("ARGC 1", without_env_lines(r.out).at(0));
  EXPECT_EQ((strings{"[CAPTURE] execvp trying /nonexistent/tool", "[CAPTURE] execvp trying " + root_ + "/far/tool"}),
            tsupport::grep(log_lines(), "execvp trying"));
}

TEST_F(execvp_preload, rewrites_a_java_compile_by_the_candidate_it_runs) {
  // A copy, not a link: the configuration is keyed by the canonical path.
  const std::string javac =
      tmp_.write("jdk/javac", tsupport::read_file(tsupport::helper_path("dump_child")), 0755);
  const std::string path_var = root_ + "/nothing:" + root_ + "/jdk";
  // The configuration starts with the full path of the candidate, while the caller types only
  // "javac". The rewrite can therefore happen only once the PATH search has settled on a file.
  const strings java = {"TOLMARIX_SITE_CC=javac", "TOLMARIX_JAVA_CONFIG=" + javac + "#-Xinjected##",
                        "TOLMARIX_EMIT=" + tmp_.file("emit"), "TOLMARIX_TEMP=" + tmp_.mkdir("temp")};
  // The option is inserted between the name and the source, and argv[0] stays "javac" as typed, so
  // the count goes from two to three.
  auto rewritten = call(capture_env(path_var, java), {"javac", "A.java"});
  EXPECT_EQ((strings{"ARGC 3", "ARGV 0 javac", "ARGV 1 -Xinjected", "ARGV 2 A.java"}),
            without_env_lines(rewritten.out))
      << rewritten.err;
  strings suppressed_env = java;
  suppressed_env.push_back("TOLMARIX_NO_EMIT=");
  // The environment differs from the one above only by TOLMARIX_NO_EMIT, so that variable alone
  // accounts for the untouched arguments.
  auto kept = call(capture_env(path_var, suppressed_env), {"javac", "A.java"});
  EXPECT_EQ((strings{"ARGC 2", "ARGV 0 javac", "ARGV 1 A.java"}), without_env_lines(kept.out)) << kept.err;
}

// Real tools that start programs through execvp.
TEST_F(execvp_preload, captures_the_compiles_that_env_xargs_and_find_start_by_bare_name) {
  tool("ccdir", "tool");
  // The source has to exist for find to match it by name. It lies in the directory where the tools
  // are started.
  tmp_.write("cwd/m.c", "int main(void){return 0;}\n");
  const std::string path_var = root_ + "/ccdir:/usr/bin:/bin";
  struct row {
    const char* name;
    strings argv;
    std::string stdin_data;
  };
  // All three commands lead to the same "tool -c m.c", with xargs taking the file name from its
  // standard input, so one set of expectations serves each row.
  const std::vector<row> rows = {
      {"env", {"/usr/bin/env", "tool", "-c", "m.c"}, ""},
      {"xargs", {"/usr/bin/xargs", "tool", "-c"}, "m.c\n"},
      {"find -exec", {"/usr/bin/find", ".", "-name", "m.c", "-exec", "tool", "-c", "m.c", ";"}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A tool that is not installed is passed over without a failure.
    if (access(r.argv[0].c_str(), X_OK) != 0) continue;
    std::remove(records_.c_str());
    std::remove(log_.c_str());
    // The tool is started directly and not through exec_caller, because the execvp call under test
    // is the one the tool makes.
    auto res = tsupport::run(r.argv, capture_env(path_var), cwd_, r.stdin_data);
    EXPECT_EQ(0, res.exit_code()) << res.err;
    EXPECT_EQ("ARGC 3", without_env_lines(res.out).at(0));
    // Exactly one run is expected: the compile is translated, while env, xargs or find itself is
    // not.
    EXPECT_EQ((std::vector<strings>{{"tool", "-c", "m.c"}}), translator_runs(records_));
    EXPECT_EQ(1u, tsupport::grep(log_lines(), "EXECUTING: tool -c m.c").size());
  }
}

}  // namespace
