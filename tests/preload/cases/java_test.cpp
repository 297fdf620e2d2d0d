// Java compiles started under the library: the machine's javac really compiles
// with the injected arguments through each entry point; a copy of dump_child
// named javac shows the exact vectors for the argument file, the bounds, the
// refused files and the missing settings.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

// Returns the canonical path, or an empty string when the path cannot be resolved; the tests that
// need the machine's javac take the empty string as "not installed" and skip.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : "";
}


// TOLMARIX_BIN with the fake translator, the temp dir for argument files, the
// log, the translator's records, and a project dir to run in.
class java_capture : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(),
                         (bin_ + "/tolmarix-translate").c_str()));
    // The refusal test plants its files under the literal "t/", so that name and this one must
    // change together.
    temp_ = tmp_.mkdir("t");
    project_ = tmp_.mkdir("project");
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.records");
    // The limit is inherited by the programs each test starts, so the rows that expect SIGABRT
    // leave no core file behind.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  // The config goes in unchanged: a compiler path, then '#' and the arguments to inject. A config
  // that names the running compiler has its arguments put straight after argv[0]; with
  // "/opt/tpl/javac#TEMPLATE###", which names another path, the tests expect them to come from the
  // argument file.
  strings env(const std::string& config, const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit"),
                   "TOLMARIX_TEMP=" + temp_, "TOLMARIX_JAVA_CONFIG=" + config};
    all.insert(all.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log_, "javac", bin_, all);
  }

  // A javac that prints what it received: a copy, so its own path is canonical.
  std::string fake_javac() {
    // The canonical path is returned because tests compare it with argv[0] and build the argument
    // file's name from it; a symbolic link in the temp dir's own path would otherwise give two
    // spellings.
    std::string path = tmp_.mkdir("jdk/bin") + "/javac";
    std::string data = tsupport::read_file(tsupport::helper_path("dump_child"));
    tmp_.write("jdk/bin/javac", data, 0755);
    return real(path);
  }

  // Runs in project_, so relative source names resolve there. It only reads the fixture, which
  // lets the concurrent test call it from several threads.
  tsupport::proc_result call(const std::string& mode, const strings& argv,
                             const strings& env) const {
    strings all = {tsupport::helper_path("exec_caller"), mode, "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return tsupport::run(all, env, project_);
  }

  // A missing log counts as an empty one, so a check for no ERROR lines also passes when nothing
  // was logged.
  strings log_lines() const {
    return tsupport::file_exists(log_) ? tsupport::read_lines(log_) : strings{};
  }
  // Counts the "BEGIN " lines in the fake translator's records, which pile up over all calls of a
  // test unless the file is removed.
  std::size_t translator_runs() const {
    if (!tsupport::file_exists(records_)) return 0;
    return tsupport::lines_starting(tsupport::read_lines(records_), "BEGIN ").size();
  }
  // The leading slash becomes an underscore too: /opt/jdk/bin/javac gives
  // javac___opt_jdk_bin_javac.cmdline, with three underscores after the first word. Pass the
  // canonical path, or the name will not match the library's.
  std::string argfile_for(const std::string& compiler) const {
    std::string mangled = compiler;
    std::replace(mangled.begin(), mangled.end(), '/', '_');
    return temp_ + "/javac__" + mangled + ".cmdline";
  }

  tsupport::temp_dir tmp_;
  std::string bin_, temp_, project_, log_, records_;
};

// Collects the argument values in the order printed and drops their indexes, leaving other output
// out. A last line without a line end still counts, but an argument that itself holds a line break
// would be cut at it.
strings argv_lines(const std::string& out) {
  strings r;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // The search starts at 5, just past "ARGV ", and so finds the space after the index: "ARGV 12
    // a b" gives "a b", with later spaces kept.
    if (line.rfind("ARGV ", 0) == 0) r.push_back(line.substr(line.find(' ', 5) + 1));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return r;
}

// The machine's javac, configured by its canonical path, with -d injected:
// the class file lands in out/ only when the rewrite reached the compiler.
class real_javac : public java_capture, public testing::WithParamInterface<const char*> {};

TEST_P(real_javac, compiles_with_the_injected_arguments) {
  const std::string javac = real("/usr/bin/javac");
  if (javac.empty()) GTEST_SKIP() << "no javac";
  tmp_.write("project/Hello.java", "class Hello { public static void main(String[] a) {} }\n");
  const std::string out = tmp_.mkdir("out");
  const std::string mode = GetParam();
  const bool searched = mode == "posix_spawnp" || mode == "execvp";  // along PATH
  const std::string program = searched ? "javac" : "/usr/bin/javac";
  auto r =
      call(mode, {program, "Hello.java"}, env(javac + "#-d#" + out + "#-J-Dtolmarix.probe=1##"));
  EXPECT_TRUE(tsupport::file_exists(out + "/Hello.class")) << r.out << r.err;
  // Without -d javac writes the class beside its source, so a file here would mean that the
  // injected arguments were lost.
  EXPECT_FALSE(tsupport::file_exists(project_ + "/Hello.class"));
  EXPECT_EQ(strings{}, tsupport::grep(log_lines(), "WARNING"));
  EXPECT_EQ(strings{}, tsupport::grep(log_lines(), "ERROR"));
  EXPECT_EQ(0u, translator_runs());
}

// The mode doubles as the test's name, where gtest takes only letters, digits and underscores; a
// new mode must keep to these.
INSTANTIATE_TEST_SUITE_P(entry_points, real_javac,
                         testing::Values("execve", "posix_spawn", "posix_spawnp", "execvp"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// Our own translator writes the file (by rename); the real javac runs with it.
TEST_F(java_capture, compiles_with_the_argument_file_of_the_suite_translator) {
  const std::string javac = real("/usr/bin/javac");
  const std::string translator = tsupport::tool_path("tolmarix-translate");
  if (javac.empty() || !tsupport::file_exists(translator)) GTEST_SKIP() << "no javac or translator";
  tmp_.write("project/Hello.java", "class Hello {}\n");
  const std::string emit = tmp_.mkdir("emit");
  strings e = env("/opt/tpl/javac#TEMPLATE###");
  // Replaces the fixture's bin_ with the directory of the real translator, so the fake one plays
  // no part in this test.
  e = tsupport::with(e, "TOLMARIX_BIN", translator.substr(0, translator.rfind('/')));
  // The first round starts without an argument file and the second finds the one left by the
  // first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = call("execvp", {"javac", "Hello.java"}, e);
    EXPECT_TRUE(tsupport::file_exists(project_ + "/Hello.class")) << r.out << r.err;
    // Removed so that the second round's check can only be met by the second compile.
    unlink((project_ + "/Hello.class").c_str());
  }
  // The file is looked up under the canonical path of /usr/bin/javac, so the PATH search for
  // "javac" has to end at that same program.
  EXPECT_EQ((strings{"-J-Dtolmarix.emit.dir=" + emit, "-J-Dtolmarix.build.log=" + log_,
                     "-J-Dtolmarix.temp.dir=" + temp_}),
            tsupport::read_lines(argfile_for(javac)));
  // Both compiles recorded; only the first had the file written.
  const strings db = tsupport::read_lines(emit + "/capture-db.jsonl");
  ASSERT_EQ(2u, db.size());
  EXPECT_NE(std::string::npos, db[0].find("\"argfile\""));
  EXPECT_EQ(std::string::npos, db[1].find("\"argfile\""));
  EXPECT_EQ(strings{}, tsupport::grep(log_lines(), "ERROR"));
}

TEST_F(java_capture, writes_the_argument_file_once_and_records_every_compile) {
  const std::string javac = fake_javac();
  // The value holds a backslash and an 'n', not a line break; the two marks become line ends in
  // the file, which is why -J-Dtolmarix.a=1 and -g arrive as separate arguments.
  const strings e =
      env("/opt/tpl/javac#TEMPLATE###", {"FAKE_TRANSLATE_ARGFILE_LINES=-J-Dtolmarix.a=1\\n-g\\n"});
  const strings expected = {javac, "-J-Dtolmarix.a=1", "-g", "A.java"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = call("execve", {javac, "A.java"}, e);
    EXPECT_EQ(expected, argv_lines(r.out)) << r.err;
  }
  EXPECT_EQ(2u, translator_runs());
  // One flat list over both runs: the first is asked for the file and given its name before the
  // compile's own vector, the second gets the vector alone.
  EXPECT_EQ((strings{"ARGV 0 " + bin_ + "/tolmarix-translate", "ARGV 1 --inject-capture-argfile",
                     "ARGV 2 " + argfile_for(javac), "ARGV 3 " + javac, "ARGV 4 A.java",
                     "ARGV 0 " + bin_ + "/tolmarix-translate", "ARGV 1 " + javac, "ARGV 2 A.java"}),
            tsupport::lines_starting(tsupport::read_lines(records_), "ARGV "));
}

// Compiles with the same compiler at once: several find the file missing and
// run the translator, which renames each finished file into place; every
// compile reads a whole file.
TEST_F(java_capture, concurrent_compiles_each_read_a_whole_argument_file) {
  const std::string translator = tsupport::tool_path("tolmarix-translate");
  if (!tsupport::file_exists(translator)) GTEST_SKIP() << "no translator";
  const std::string javac = fake_javac();
  const std::string emit = tmp_.mkdir("emit");
  strings e = env("/opt/tpl/javac#TEMPLATE###");
  e = tsupport::with(e, "TOLMARIX_BIN", translator.substr(0, translator.rfind('/')));
  const strings expected = {javac, "-J-Dtolmarix.emit.dir=" + emit,
                            "-J-Dtolmarix.build.log=" + log_, "-J-Dtolmarix.temp.dir=" + temp_,
                            "A.java"};
  // Sized before the threads start, so that each writes its own element without a lock; the vector
  // must not grow while they run.
  std::vector<strings> got(12);
  std::vector<std::thread> compiles;
  for (std::size_t i = 0; i < got.size(); ++i)
    compiles.emplace_back([&, i] {
      got[i] = argv_lines(call("posix_spawn", {javac, "A.java"}, e).out);
    });
  // The threads hold references to locals of this test, so they must all end before the results
  // are read or the test returns.
  for (std::thread& t : compiles) t.join();
  EXPECT_EQ(std::vector<strings>(got.size(), expected), got);
  EXPECT_EQ(strings{}, tsupport::grep(log_lines(), "ERROR"));
}

TEST_F(java_capture, rewrites_two_thousand_sources_at_the_default_buffer_size) {
  const std::string javac = fake_javac();
  strings argv = {javac};
  for (int i = 1; i <= 2000; ++i) argv.push_back(tsupport::cat("S", i, ".java"));
  auto r = call("posix_spawn", argv, env(javac + "#-J-Dtolmarix.x=1##"));
  strings got = argv_lines(r.out);
  ASSERT_EQ(2002u, got.size()) << r.err;
  EXPECT_EQ((strings{javac, "-J-Dtolmarix.x=1", "S1.java"}), strings(got.begin(), got.begin() + 3));
  EXPECT_EQ("S2000.java", got.back());
  EXPECT_EQ(strings{}, tsupport::grep(log_lines(), "[ERROR]"));
}

TEST_F(java_capture, beyond_the_stack_bound_advises_and_compiles_unchanged) {
  const std::string javac = fake_javac();
  strings argv = {javac};
  for (int i = 1; i < 17000; ++i) argv.push_back(tsupport::cat("S", i, ".java"));
  const std::string config = javac + "#-g##";
  auto r = call("execve", argv, env(config));
  EXPECT_EQ(argv, argv_lines(r.out)) << r.err;
  strings errors = tsupport::grep(log_lines(), "[ERROR]");
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(
      "[ERROR] Current size of command line buffer (4096 bytes) is not enough to inject "
      "necessary java-specific arguments",
      errors[0]);
  const std::string lead =
      "[ERROR] Use --java-cmd-line-buf-size option to set buffer size to at least ";
  ASSERT_EQ(0u, errors[1].rfind(lead, 0));
  unsigned long advice = std::stoul(errors[1].substr(lead.size()));
  // The estimate: the texts of the settings and argv[0], 8 x ('#' + n), 17.
  std::size_t estimate = bin_.rfind('/') + tmp_.file("emit").size() + log_.size() + config.size() +
                         temp_.size() + javac.size() + 8 * (2 + argv.size()) + 17;
  EXPECT_GE(advice, estimate);
  EXPECT_GE(advice, 8u * (argv.size() + 2));
}

TEST_F(java_capture, refuses_an_argument_file_that_is_a_link_or_writable_by_others) {
  const std::string javac = fake_javac();
  const std::string argfile = argfile_for(javac);
  // The link's target is an ordinary argument file, so that the link itself is the ground for
  // refusal.
  const std::string good = tmp_.write("good.cmdline", "-g\n");
  struct row {
    const char* name;
    std::string reason;
  };
  for (const row& r : {row{"symbolic link", "it is a symbolic link"},
                       row{"group-writable", "it is writable by group or others"},
                       row{"other-writable", "it is writable by group or others"}}) {
    SCOPED_TRACE(r.name);
    // The planted file and the log start afresh for each row, but the translator's records are
    // kept: the count of 3 below is the sum over the rows.
    unlink(argfile.c_str());
    unlink(log_.c_str());
    // Each mode sets one doubtful bit: 0664 lets the group write but not others, 0646 lets others
    // write but not the group.
    if (std::string(r.name) == "symbolic link")
      ASSERT_EQ(0, symlink(good.c_str(), argfile.c_str()));
    else
      tmp_.write("t/" + argfile.substr(temp_.size() + 1), "-g\n",
                 std::string(r.name) == "group-writable" ? 0664 : 0646);
    auto res = call("execve", {javac, "A.java"}, env("/opt/tpl/javac#TEMPLATE###"));
    EXPECT_EQ((strings{javac, "A.java"}), argv_lines(res.out)) << res.err;
    EXPECT_EQ(strings{"[CAPTURE] ERROR: Not using argument file " + argfile + ": " + r.reason},
              tsupport::grep(log_lines(), "argument file"));
  }
  // Each compile is still recorded; none has the file written over the planted one.
  EXPECT_EQ(3u, translator_runs());
  EXPECT_EQ(strings{}, tsupport::grep(tsupport::read_lines(records_), "ARGV 1 --inject-capture-argfile"));
}

TEST_F(java_capture, either_suppressing_variable_skips_the_rewrite) {
  // The config names this very compiler, so -g would be injected if the variable did not prevent
  // it.
  const std::string javac = fake_javac();
  for (const char* var : {"TOLMARIX_NO_TRANSLATE=", "TOLMARIX_NO_EMIT="}) {
    SCOPED_TRACE(var);
    auto r = call("execve", {javac, "A.java"}, env(javac + "#-g##", {var}));
    EXPECT_EQ((strings{javac, "A.java"}), argv_lines(r.out)) << r.err;
  }
}

TEST_F(java_capture, a_missing_setting_ends_the_calling_process) {
  const std::string javac = fake_javac();
  const std::string config = javac + "#-g##";
  struct row {
    const char* name;
    strings env;
    // One of the two tells how the process ended: killed by a signal, exit_code is -1; ended by
    // itself, signal is 0.
    int signal, exit_code;
    std::string message;
  };
  const std::vector<row> rows = {
      {"TOLMARIX_BIN", tsupport::without(env(config), "TOLMARIX_BIN"), SIGABRT, -1,
       "[CAPTURE] Error: Environment variable TOLMARIX_BIN is not defined\n"},
      {"TOLMARIX_EMIT", tsupport::without(env(config), "TOLMARIX_EMIT"), SIGABRT, -1,
       "[CAPTURE] Error: Environment variable TOLMARIX_EMIT is not defined\n"},
      {"TOLMARIX_OUTPUT", tsupport::without(env(config), "TOLMARIX_OUTPUT"), 0, 4,
       "[ERROR] capture: not started from tolmarix-build\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The process that ends is exec_caller, at or before its execve, so no ARGV line can come from
    // the compiler.
    auto res = call("execve", {javac, "A.java"}, r.env);
    EXPECT_EQ(r.signal, res.term_signal());
    EXPECT_EQ(r.exit_code, res.exit_code());
    EXPECT_NE(std::string::npos, res.err.find(r.message)) << res.err;
    EXPECT_EQ(strings{}, argv_lines(res.out));  // the compile never ran
  }
}

}  // namespace
