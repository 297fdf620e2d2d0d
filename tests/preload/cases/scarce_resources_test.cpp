// A process short of something it does not need for itself runs under the
// library as it runs bare: every descriptor in use, and, where the library
// must stop, a full log file system that it names plainly.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class scarce : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    records_ = tmp_.file("translate.log");
    work_ = tmp_.mkdir("work");
    tmp_.write("work/a.c", "int f(void) { return 1; }\n");
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  strings env(const std::string& log, const strings& extra = {}) const {
    strings x = {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit")};
    x.insert(x.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log, "gcc", bin_, x);
  }
  strings bare_env() const { return {std::string("PATH=") + getenv("PATH"), "HOME=/tmp"}; }
  // Bare, but naming the library for a helper that builds an LD_PRELOAD list of it.
  static strings with_lib_named(strings e) {
    e.push_back("TOLMARIX_LD_PRELOAD=" + tsupport::lib_path());
    return e;
  }

  tsupport::temp_dir tmp_;
  std::string bin_, records_, work_;
};

TEST_F(scarce, with_every_descriptor_in_use_a_call_goes_on_without_its_log_lines_and_warns_once) {
  const std::string gcc = "/usr/bin/gcc";
  const std::string warning = "[WARNING] capture: no free descriptor to open the build log " + tmp_.file("build.log") +
                              ": Too many open files; going on without its lines\n";
  struct row {
    const char* name;
    strings argv;
    const char* output;  // a file the program makes, or null
  };
  const row rows[] = {
      {"echo", {"/bin/echo", "/bin/echo", "hello"}, nullptr},
      {"gcc -c", {gcc, gcc, "-c", "a.c"}, "a.o"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (access(r.argv[0].c_str(), X_OK) != 0) continue;  // no gcc here
    for (const char* limit : {"16", "64"}) {
      strings cmd = {tsupport::helper_path("fd_exhaust"), limit};
      cmd.insert(cmd.end(), r.argv.begin(), r.argv.end());
      if (r.output) unlink((work_ + "/" + r.output).c_str());
      auto bare = tsupport::run(cmd, bare_env(), work_);
      if (r.output) { EXPECT_EQ(0, unlink((work_ + "/" + r.output).c_str())); }
      unlink(records_.c_str());
      auto lib = tsupport::run(cmd, env(tmp_.file("build.log")), work_);
      EXPECT_EQ(bare.status, lib.status) << lib.err;
      EXPECT_EQ(bare.out, lib.out);
      EXPECT_EQ(1u, count_of(lib.err, warning)) << lib.err;
      std::string rest = lib.err;
      rest.erase(rest.find(warning), warning.size());
      EXPECT_EQ(bare.err, rest);
      if (r.output) {
        EXPECT_TRUE(tsupport::file_exists(work_ + "/" + r.output));
        // The compile is still captured: the translator starts with our
        // close-on-exec descriptors closed.
        EXPECT_NE(std::string::npos, tsupport::read_file(records_).find("a.c")) << lib.err;
      }
    }
  }
}

// A small tmpfs of the test's own, filled up. Root only; skipped elsewhere.
class full_disk : public scarce {
 protected:
  void SetUp() override {
    scarce::SetUp();
    mnt_ = tmp_.mkdir("mnt");
    if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
    log_ = mnt_ + "/build.log";
    // What the driver does: a record file beside the log with room reserved
    // before the build, so that a full disk can still be named in it.
    int lost = open((log_ + ".lost").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(lost, 0);
    ASSERT_EQ(0, fallocate(lost, FALLOC_FL_KEEP_SIZE, 0, 64 * 1024));
    close(lost);
    int fill = open((mnt_ + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fill, 0);
    const std::string block(4096, 'x');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    close(fill);
  }
  void TearDown() override {
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }
  std::string mnt_, log_;
  bool mounted_ = false;
};

TEST_F(full_disk, ends_the_caller_at_its_first_lost_line_and_names_the_cause_and_the_log_once) {
  const std::string message = "[ERROR] capture: cannot write build log " + log_ + ": No space left on device";
  // The plain program is ended itself; the shell runs the compile in a child
  // of its own, which is ended, and reports it.
  auto plain =
      tsupport::run({tsupport::helper_path("exec_caller"), "posix_spawn", "--", "/bin/echo", "x"}, env(log_), work_);
  EXPECT_EQ(SIGABRT, plain.term_signal()) << plain.out << plain.err;
  EXPECT_EQ(message + "\n", plain.err);
  EXPECT_EQ("", plain.out);
  auto shell = tsupport::run({"/bin/sh", "-c", "gcc -c a.c"}, env(log_), work_);
  EXPECT_EQ(128 + SIGABRT, shell.exit_code()) << shell.out << shell.err;
  EXPECT_EQ(0u, shell.err.find(message + "\n")) << shell.err;
  EXPECT_EQ(1u, count_of(shell.err, message));
  EXPECT_FALSE(tsupport::file_exists(work_ + "/a.o"));
  EXPECT_FALSE(tsupport::file_exists(records_));  // nothing compiled uncaptured

  // One record per ended process, for the driver's summary.
  strings lost = tsupport::read_lines(log_ + ".lost");
  ASSERT_EQ(2u, lost.size());
  EXPECT_EQ(message + " (pid " + std::to_string(plain.pid) + ", exec_caller)", lost[0]);
  EXPECT_EQ(0u, lost[1].find(message + " (pid ")) << lost[1];
  EXPECT_EQ(lost[1].size() - 5, lost[1].rfind(", sh)")) << lost[1];
}

}  // namespace

namespace {

// Small stacks: the library's blocks come from a mapping of its own, so a
// call needs little more of the caller's stack than the bare call does.
TEST_F(scarce, an_exec_from_a_handler_on_a_small_alternate_stack_runs_as_bare) {
  const std::string gcc = "/usr/bin/gcc";
  const bool have_gcc = access(gcc.c_str(), X_OK) == 0;
  for (const char* kib : {"8", "16"}) {
    for (const strings& program : {strings{"/bin/echo", "hello"}, strings{gcc, "-c", "a.c"}}) {
      if (program[0] == gcc && !have_gcc) continue;
      SCOPED_TRACE(std::string(kib) + " KiB, " + program[0]);
      strings cmd = {tsupport::helper_path("small_stack"), "handler", kib, "execv", "--"};
      cmd.insert(cmd.end(), program.begin(), program.end());
      unlink((work_ + "/a.o").c_str());
      auto bare = tsupport::run(cmd, bare_env(), work_);
      ASSERT_EQ(0, bare.exit_code()) << bare.err;
      unlink((work_ + "/a.o").c_str());
      unlink(records_.c_str());
      auto lib = tsupport::run(cmd, env(tmp_.file("build.log")), work_);
      EXPECT_EQ(bare.status, lib.status) << lib.err;
      EXPECT_EQ(bare.out, lib.out);
      if (program[0] == gcc) {
        EXPECT_TRUE(tsupport::file_exists(work_ + "/a.o"));
        EXPECT_NE(std::string::npos, tsupport::read_file(records_).find("a.c"));  // translated first
      }
    }
  }
}

TEST_F(scarce, a_spawn_from_a_thread_with_a_small_stack_runs_as_bare_with_a_large_environment) {
  struct row {
    const char* name;
    const char* vars;
    const char* preload_bytes;
  };
  const row rows[] = {{"6,000 variables", "6000", "0"}, {"a 120,000-byte LD_PRELOAD", "0", "120000"}};
  for (const row& r : rows) {
    for (const char* kib : {"64", "128", "256"}) {
      SCOPED_TRACE(std::string(r.name) + ", " + kib + " KiB");
      const strings cmd = {
          tsupport::helper_path("small_stack"), "thread", kib, r.vars, r.preload_bytes, "--", "/bin/true"};
      auto bare = tsupport::run(cmd, with_lib_named(bare_env()), work_);
      auto lib = tsupport::run(cmd, env(tmp_.file("build.log")), work_);
      EXPECT_EQ("RESULT 0\nCHILD 0\n", bare.out) << bare.err;
      EXPECT_EQ(bare.status, lib.status) << lib.err;
      EXPECT_EQ(bare.out, lib.out) << lib.err;
    }
  }
}

TEST_F(scarce, javac_with_15000_arguments_from_a_thread_with_a_small_stack_is_rewritten) {
  // A stand-in for javac: the rewrite is what needs the memory (the result,
  // the translator's vector for the argument file, the file's lines), and the
  // stand-in shows what it got.
  const std::string fake = tmp_.write("jdk/javac", "#!/bin/sh\necho \"$1\" \"$#\"\n", 0755);
  const std::string temp = tmp_.mkdir("temp");
  strings cmd = {tsupport::helper_path("small_stack"), "thread", "256", "0", "0", "--", fake};
  for (int i = 0; i < 15000; ++i) cmd.push_back(tsupport::cat("S", i, ".java"));
  struct row {
    const char* name;
    std::string config;
  };
  const row rows[] = {
      {"configured options", fake + "#-J-Dtolmarix.a=1##"},
      {"the argument file", "/opt/tpl/javac#TEMPLATE###"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    strings e = tsupport::capture_env(
        tmp_.file("build.log"), "javac", bin_,
        {"TOLMARIX_EMIT=" + tmp_.file("emit"), "TOLMARIX_TEMP=" + temp, "TOLMARIX_JAVA_CONFIG=" + r.config,
         "FAKE_TRANSLATE_LOG=" + records_, "FAKE_TRANSLATE_ARGFILE_LINES=-J-Dtolmarix.a=1\\n"});
    auto lib = tsupport::run(cmd, e, work_);
    EXPECT_EQ(0, lib.exit_code()) << lib.err;
    // The compiler's line comes first: the helper's own output is buffered.
    EXPECT_EQ("-J-Dtolmarix.a=1 15001\nRESULT 0\nCHILD 0\n", lib.out) << lib.err;
  }
}

TEST_F(scarce, a_shell_under_a_small_stack_limit_compiles_as_bare) {
  if (access("/usr/bin/gcc", X_OK) != 0) GTEST_SKIP() << "no gcc";
  // At 16 KiB gcc's own cc1 overflows now and then even bare; at 20 KiB the
  // translator (a program of its own, started with the build's environment)
  // now and then does.
  for (const char* kib : {"24", "32"}) {
    SCOPED_TRACE(std::string(kib) + " KiB");
    const strings cmd = {"/bin/sh", "-c",
                         std::string("ulimit -s ") + kib + " && exec /bin/sh -c 'gcc -c a.c && echo built'"};
    unlink((work_ + "/a.o").c_str());
    auto bare = tsupport::run(cmd, bare_env(), work_);
    unlink((work_ + "/a.o").c_str());
    unlink(records_.c_str());
    auto lib = tsupport::run(cmd, env(tmp_.file("build.log")), work_);
    EXPECT_EQ(bare.status, lib.status) << lib.err;
    EXPECT_EQ("built\n", lib.out) << lib.err;
    EXPECT_EQ(bare.out, lib.out) << lib.err;
    EXPECT_NE(std::string::npos, tsupport::read_file(records_).find("a.c"));
  }
}

TEST_F(scarce, a_tight_address_space_limit_gives_enomem_or_a_smaller_room_never_a_crash) {
  for (const char* call : {"posix_spawn", "execv"}) {
    SCOPED_TRACE(call);
    auto run = [&](const char* kib, const strings& e) {
      return tsupport::run({tsupport::helper_path("small_stack"), "nomem", kib, call, "--", "/bin/echo", "hi"}, e,
                           work_);
    };
    // 1 MiB to spare: the smaller room serves, the call runs as bare.
    auto bare = run("1024", bare_env());
    auto lib = run("1024", env(tmp_.file("build.log")));
    EXPECT_EQ(bare.status, lib.status) << lib.err;
    EXPECT_EQ(bare.out, lib.out) << lib.err;
    // 64 KiB: an ordinary call's blocks fit in the library's own region, and
    // it runs as bare; one that needs more (a large environment) fails for
    // want of memory and nothing starts.
    bare = run("64", bare_env());
    lib = run("64", env(tmp_.file("build.log")));
    EXPECT_EQ(bare.status, lib.status) << lib.err;
    EXPECT_EQ(bare.out, lib.out) << lib.err;
    strings many;
    for (int i = 0; i < 6000; ++i) many.push_back("MANY_" + std::to_string(i) + "=x");
    lib = run("64", env(tmp_.file("build.log"), many));
    EXPECT_EQ(0, lib.exit_code()) << lib.err;
    EXPECT_EQ(
        std::string(call) == "execv" ? "RESULT -1 Cannot allocate memory\n" : "RESULT 12 Cannot allocate memory\n",
        lib.out);
  }
}

TEST_F(scarce, vfork_children_that_exec_with_a_large_environment_leave_the_parents_mappings_bounded) {
  // The children's blocks come from the parent thread's mapping, which they
  // never unmap (the parent keeps it); 1,000 of them add nothing after the first.
  const strings cmd = {tsupport::helper_path("small_stack"), "vfork", "1000", "6000", "--", "/bin/true"};
  auto lib = tsupport::run(cmd, env(tmp_.file("build.log"), {"TOLMARIX_USING_VFORK=1"}), work_);
  ASSERT_EQ(0, lib.exit_code()) << lib.out << lib.err;
  strings maps = tsupport::lines_of(lib.out);
  ASSERT_EQ(2u, maps.size()) << lib.out;
  EXPECT_EQ(maps[0], maps[1]);  // lines and bytes after the first call and after the last
}

}  // namespace
