// The execve retry of a script without an interpreter line from a ksh: the
// script is re-run through the running shell's own executable, only from a
// ksh, only when the new vector fits its block; otherwise ENOEXEC comes back.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tsupport::helper_path;
using tsupport::run;

struct ksh_retry : testing::Test {
  tsupport::temp_dir dir;
  std::string real_dir = canonical(dir.path());
  std::string log = dir.file("build.log");
  std::string ran = real_dir + "/script-ran";
  // A script without an interpreter line; it leaves a mark if anyone runs it.
  std::string script = dir.write("script.sh", "touch " + ran + "\necho script ran\n", 0755);
  std::string ksh = copy_helper("ksh_ft");
  std::string bash = copy_helper("bash");

  static std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
  }
  std::string copy_helper(const std::string& name) {
    return dir.write(name, tsupport::read_file(helper_path("ft_ksh_argv")), 0755);
  }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    return tsupport::capture_env(log, "ft-no-such-cc", "", extra);
  }
  std::vector<std::string> log_lines() {
    return tsupport::file_exists(log) ? tsupport::read_lines(log) : std::vector<std::string>{};
  }
  // What the re-executed shell prints for a vector.
  static std::string argv_dump(const std::vector<std::string>& v) {
    std::string s = "ARGC " + std::to_string(v.size()) + "\n";
    for (std::size_t i = 0; i < v.size(); ++i) s += "ARGV " + std::to_string(i) + " " + v[i] + "\n";
    return s;
  }
  static std::vector<std::string> args(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(tsupport::cat("a", i));
    return v;
  }
};

const std::string short_of_memory = "Capture Error: Insufficient dynamic memory to inject ksh command";

TEST_F(ksh_retry, reruns_the_script_through_the_running_ksh_with_the_arguments_after_the_first) {
  const std::vector<std::string> argv = {ksh, "--exec", script, "argv0-dropped", "a", "b c", ""};
  // The bare run shows that the refusal comes from the kernel, so the different result below is
  // the library's doing.
  auto bare = run(argv, tsupport::without(env(), "LD_PRELOAD"));
  EXPECT_EQ("RESULT -1 ERRNO ENOEXEC\n", bare.out);
  auto u = run(argv, env());
  EXPECT_EQ(0, u.exit_code());
  EXPECT_EQ(argv_dump({real_dir + "/ksh_ft", script, "a", "b c", ""}), u.out);
  // The helper only prints its vector, so the mark would appear only if something had interpreted
  // the script.
  EXPECT_FALSE(tsupport::file_exists(ran));
}

TEST_F(ksh_retry, builds_shell_and_script_alone_from_an_empty_argument_vector) {
  auto u = run({ksh, "--exec-empty", script}, env());
  EXPECT_EQ(argv_dump({real_dir + "/ksh_ft", script}), u.out);
}

TEST_F(ksh_retry, returns_enoexec_unchanged_outside_a_ksh) {
  struct row {
    std::vector<std::string> argv;
  };
  const row rows[] = {
      {{bash, "--exec", script, "x", "a"}},
      {{helper_path("exec_caller"), "execve", "--", script, "a"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.argv[0]);
    auto bare = run(r.argv, tsupport::without(env(), "LD_PRELOAD"));
    auto u = run(r.argv, env());
    EXPECT_EQ("RESULT -1 ERRNO ENOEXEC\n", u.out);
    EXPECT_EQ(bare.status, u.status);
    EXPECT_EQ(bare.err, u.err);
  }
  EXPECT_FALSE(tsupport::file_exists(ran));
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(log_lines(), "Capture Error"));
}

// The new vector is the shell, the script and the arguments after the first, then a null. With 510
// arguments that is 2 + 509 + 1 = 512 pointers of 8 bytes, exactly 4096; with 511 it is 4104.
TEST_F(ksh_retry, fits_510_arguments_in_the_default_block_and_refuses_511_with_enoexec) {
  {
    std::vector<std::string> argv = {ksh, "--exec", script};
    auto a = args(510);
    argv.insert(argv.end(), a.begin(), a.end());
    auto u = run(argv, env());
    std::vector<std::string> expected = {real_dir + "/ksh_ft", script};
    expected.insert(expected.end(), a.begin() + 1, a.end());
    EXPECT_EQ(argv_dump(expected), u.out);
    // Must be checked before the refused run below, which writes this message to the same log.
    EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(log_lines(), short_of_memory));
  }
  {
    std::vector<std::string> argv = {ksh, "--exec", script};
    auto a = args(511);
    argv.insert(argv.end(), a.begin(), a.end());
    auto u = run(argv, env());
    EXPECT_EQ("RESULT -1 ERRNO ENOEXEC\n", u.out);
    EXPECT_EQ(99, u.exit_code());
    EXPECT_EQ(std::vector<std::string>{short_of_memory}, tsupport::grep(log_lines(), "Capture Error"));
  }
  EXPECT_FALSE(tsupport::file_exists(ran));
}

TEST_F(ksh_retry, sizes_its_block_from_any_buffer_size_without_crashing) {
  struct row {
    const char* value;
    bool fits;  // 600 arguments need 4,816 bytes
  };
  // The vector is 601 entries and a null, 602 * 8 = 4816 bytes, so 4096 is too small and 64k is
  // enough. 2097152k is 2^31, one past the largest 32-bit signed int.
  const row rows[] = {{"0", false},        {"-1", false},         {"k", false},
                      {"4096", false},     {"64k", true},         {"2147483647", true},
                      {"99999999k", false}, {"99999999999", true}, {"2097152k", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    // The rows share one log path; starting without the file keeps the exact message counts below
    // to a single run.
    unlink(log.c_str());
    std::vector<std::string> argv = {ksh, "--exec", script};
    auto a = args(600);
    argv.insert(argv.end(), a.begin(), a.end());
    auto u = run(argv, env({std::string("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=") + r.value}));
    EXPECT_TRUE(u.exited()) << "signal " << u.term_signal();
    auto lines = log_lines();
    EXPECT_EQ(1u, tsupport::grep(lines, "[CAPTURE] Overriding default size of command line buffer (4096 bytes)").size());
    if (r.fits) {
      // Compares only the front of the output: 600 arguments less the first, plus shell and
      // script, make 601.
      EXPECT_EQ(0u, u.out.rfind("ARGC 601\nARGV 0 " + real_dir + "/ksh_ft\n", 0)) << u.out.substr(0, 200);
      EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(lines, short_of_memory));
    } else {
      EXPECT_EQ("RESULT -1 ERRNO ENOEXEC\n", u.out);
      EXPECT_EQ(std::vector<std::string>{short_of_memory}, tsupport::grep(lines, short_of_memory));
    }
  }
  EXPECT_FALSE(tsupport::file_exists(ran));
}

TEST_F(ksh_retry, a_real_ksh_reruns_the_script_as_its_own_executable) {
  if (!tsupport::file_exists("/usr/bin/ksh")) GTEST_SKIP() << "ksh not installed";
  // The retry is expected to name the resolved executable, which differs from /usr/bin/ksh where
  // that is a symlink.
  const std::string ksh_path = canonical("/usr/bin/ksh");
  // ksh93 runs a refused script itself after a fork, under its own command
  // line; only the retry gives the script a command line that starts with ksh.
  std::string shown = dir.write("show.sh",
                                "echo \"script $0 $*\"\n"
                                "tr '\\0' ' ' < /proc/$$/cmdline | sed 's/ *$//'; echo\n",
                                0755);
  // exec: ksh's own execve (a plain command would go through posix_spawn).
  const std::vector<std::string> argv = {"/usr/bin/ksh", "-c", "exec " + shown + " a 'b c'"};
  auto bare = run(argv, tsupport::without(env(), "LD_PRELOAD"));
  auto u = run(argv, env());
  EXPECT_EQ("script " + shown + " a b c\n" + shown + " a b c\n", bare.out);
  // The first line is the same in both runs; only the command line read from /proc tells the retry
  // from ksh's own fallback. Joining with spaces hides that 'b c' is one argument.
  EXPECT_EQ("script " + shown + " a b c\n" + ksh_path + " " + shown + " a b c\n", u.out);
  EXPECT_EQ(bare.status, u.status);
}

}  // namespace
