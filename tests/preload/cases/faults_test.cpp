// Faults around an intercepted call: a build log that cannot be opened or
// written, or that disappears mid-build; a translator that is missing, not
// executable, fails, is killed or writes to standard output; a fork that
// fails; signals interrupting the wait for the translator. Each row states
// what the library says and that nothing worse happens: where it must stop,
// it aborts with its message first; everywhere else the build goes on.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

using tsupport::lines_of;


bool has_line(const std::string& text, const std::string& line) {
  strings l = lines_of(text);
  return std::find(l.begin(), l.end(), line) != l.end();
}

class faults : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    translator_ = bin_ + "/tolmarix-translate";
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), translator_.c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    // The compiler these tests start cannot load the library (a static
    // program): a spawned compiler that loads it, or a script whose
    // interpreter does, runs its translator itself, while these faults are
    // about the translator run (fork, wait) in the spawning process.
    tmp_.mkdir("cc");
    compiler_ = tmp_.file("cc/dump_child");
    ASSERT_EQ(0, symlink(tsupport::helper_path("dump_child_static").c_str(), compiler_.c_str()));
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  strings env(const std::string& site_cc, const strings& extra = {}, const std::string& bin = "") const {
    // The markers as the driver sets them, so that the compiler script's own
    // exec of the real program is a compiler's descendant.
    strings e = tsupport::capture_env(log_, site_cc, bin.empty() ? bin_ : bin,
                                      {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit"),
                                       "TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0"});
    for (auto& v : e)
      if (v.rfind("PATH=", 0) == 0) v = "PATH=" + tsupport::helper_path("") + ":" + v.substr(5);
    for (const std::string& x : extra) e = tsupport::with(e, x.substr(0, x.find('=')), x.substr(x.find('=') + 1));
    return e;
  }

  tsupport::proc_result spawn(const strings& e, const strings& prefix = {}) const {
    strings cmd = prefix;
    for (const std::string& a :
         strings{tsupport::helper_path("exec_caller"), "posix_spawn", "--", compiler_, "x"})
      cmd.push_back(a);
    auto r = tsupport::run(cmd, e, tmp_.path());
    return r;
  }

  tsupport::temp_dir tmp_;
  std::string bin_, translator_, log_, records_, compiler_;
};

// A log out of reach (its directory gone, not permitted, a read-only mount)
// costs only its lines, with one warning; a log that is no file, or a full
// disk, stops the caller at the first line it needs.
TEST_F(faults, a_log_out_of_reach_is_gone_without_and_an_unusable_one_aborts_with_its_message_first) {
  const std::string dir_log = tmp_.mkdir("log-is-a-dir");
  const std::string file = tmp_.write("plain-file", "x");
  const std::string read_only = tmp_.mkdir("read-only");
  auto going_on = [](const std::string& log, const char* why) {
    return "[WARNING] capture: cannot open the build log " + log + ": " + why + "; going on without its lines\n";
  };
  const strings ro_mount = {
      "unshare", "-m", "sh", "-c", "mount --bind -o ro " + read_only + " " + read_only + " && exec \"$@\"", "sh"};
  const bool can_mount = tsupport::run({"unshare", "-m", "true"}, {}, "/").exit_code() == 0;
  struct row {
    const char* name;
    std::string log;
    strings extra;
    int signal;
    std::string err;
    strings prefix = {};
  };
  std::vector<row> rows = {
      {"directory missing",
       tmp_.file("missing/build.log"),
       {},
       0,
       going_on(tmp_.file("missing/build.log"), "No such file or directory")},
      {"parent is a file", file + "/build.log", {}, 0, going_on(file + "/build.log", "Not a directory")},
      {"not permitted", "/sys/build.log", {}, 0, going_on("/sys/build.log", "Permission denied")},
      {"path is a directory",
       dir_log,
       {},
       SIGABRT,
       "[ERROR] capture (open bl): cannot write " + dir_log + ": Is a directory\n"},
      {"full device",
       "/dev/full",
       {},
       SIGABRT,
       "[ERROR] capture: cannot write build log /dev/full: No space left on device\n"},
      // Nothing asks for a line: the log is never opened and the call goes on.
      {"directory missing, no line needed", tmp_.file("missing/build.log"), {"TOLMARIX_ZERO_VERBOSITY=1"}, 0, ""},
  };
  if (can_mount)
    rows.push_back({"read-only mount",
                    read_only + "/build.log",
                    {},
                    0,
                    going_on(read_only + "/build.log", "Read-only file system"),
                    ro_mount});
  for (const row& r : rows) {
    for (const std::string site_cc : {"cc", "dump_child"}) {
      SCOPED_TRACE(std::string(r.name) + ", site " + site_cc);
      std::remove(records_.c_str());
      strings extra = r.extra;
      extra.push_back("TOLMARIX_OUTPUT=" + r.log);
      auto res = spawn(env(site_cc, extra), r.prefix);
      EXPECT_EQ(r.signal, res.term_signal()) << res.out;
      if (r.signal) {
        EXPECT_EQ(r.err, res.err);
        EXPECT_EQ("", res.out);  // nothing ran: neither the translator nor the child
        EXPECT_FALSE(tsupport::file_exists(records_));
      } else {
        // One warning per process (the mount's shell loads the library too).
        if (r.err.empty()) {
          EXPECT_EQ("", res.err);
        }
        for (const std::string& l : lines_of(res.err)) EXPECT_EQ(r.err, l + "\n");
        EXPECT_TRUE(has_line(res.out, "CHILD 0")) << res.out;
        EXPECT_EQ(site_cc == "dump_child", tsupport::file_exists(records_));  // the compile was translated
      }
    }
  }
}

TEST_F(faults, a_log_that_disappears_mid_build_is_created_again_or_the_build_goes_on_without_it) {
  // A shell under the library runs three programs; the log file goes between
  // the first two, its directory between the last two.
  const std::string dir = tmp_.mkdir("logs");
  const std::string log = dir + "/build.log";
  const std::string script = "dump_child one >/dev/null; rm -f " + log + "; dump_child two >/dev/null; rm -rf " + dir +
                             "; dump_child three >/dev/null; echo status $?";
  auto r = tsupport::run({"/bin/sh", "-c", script}, env("cc", {"TOLMARIX_OUTPUT=" + log}), tmp_.path());
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_TRUE(has_line(r.out, "status 0")) << r.out;
  // The shell warns once; the log came back after the first removal.
  EXPECT_EQ("[WARNING] capture: cannot open the build log " + log +
                ": No such file or directory; going on without its lines\n",
            r.err);
}

TEST_F(faults, a_failing_translator_is_logged_and_the_compile_runs) {
  const std::string not_exec_bin = tmp_.mkdir("not-exec-bin");
  tmp_.write("not-exec-bin/tolmarix-translate", "#!/bin/sh\nexit 0\n", 0644);
  const std::string talking_bin = tmp_.mkdir("talking-bin");
  tmp_.write("talking-bin/tolmarix-translate", "#!/bin/sh\necho FROM-TRANSLATOR\n", 0755);
  const std::string empty_bin = tmp_.mkdir("empty-bin");
  struct row {
    const char* name;
    std::string bin;
    strings extra;
    std::string err;         // standard error of the call
    strings status_lines;    // "tolmarix-translate ..." lines of the log
    bool translator_output;  // its output precedes the spawn's result
  };
  const row rows[] = {
      {"missing", empty_bin, {}, "[ERROR] capture: failed to exec " + empty_bin + "/tolmarix-translate: No such file or directory\n",
       {"tolmarix-translate died by signal: 6"}, false},
      {"not executable", not_exec_bin, {}, "[ERROR] capture: failed to exec " + not_exec_bin + "/tolmarix-translate: Permission denied\n",
       {"tolmarix-translate died by signal: 6"}, false},
      {"exits 3", "", {"FAKE_TRANSLATE_EXIT=3"}, "", {"tolmarix-translate exited with non-zero status: 3"}, false},
      {"killed", "", {"FAKE_TRANSLATE_SIGNAL=9"}, "", {"tolmarix-translate died by signal: 9"}, false},
      {"writes to standard output", talking_bin, {}, "", {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove(log_.c_str());
    auto res = spawn(env("dump_child", r.extra, r.bin));
    EXPECT_EQ(0, res.exit_code()) << res.err;
    EXPECT_EQ(r.err, res.err);
    EXPECT_TRUE(has_line(res.out, "RESULT 0") && has_line(res.out, "CHILD 0")) << res.out;
    EXPECT_EQ(r.status_lines, tsupport::lines_starting(tsupport::read_lines(log_), "tolmarix-translate "));
    // The translator ends before the spawn returns and the compile starts;
    // the spawn's result and the compile's own output race each other.
    if (r.translator_output) { EXPECT_EQ(0u, res.out.find("FROM-TRANSLATOR\n")) << res.out; }
    if (!r.err.empty()) { EXPECT_EQ(1u, tsupport::grep(tsupport::read_lines(log_), r.err.substr(0, r.err.size() - 1)).size()); }
  }
}

TEST_F(faults, a_fork_that_fails_aborts_the_compile_with_its_message_first) {
  // RLIMIT_NPROC binds only users other than root: rel_nproc drops to
  // nobody when started as root. Everything it touches must be theirs to use.
  if (geteuid() == 0) { ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0777)); }
  if (access(tsupport::helper_path("exec_caller").c_str(), X_OK) != 0)
    GTEST_SKIP() << "helpers not reachable";
  auto res = spawn(env("dump_child"), {tsupport::helper_path("rel_nproc"), "--"});
  if (res.exit_code() == 3) GTEST_SKIP() << "no low process limit possible here: " << res.err;
  EXPECT_EQ(SIGABRT, res.term_signal()) << res.out << res.err;
  EXPECT_EQ("[ERROR] capture: fork: Resource temporarily unavailable\n", res.err);
  EXPECT_EQ("", res.out);
  EXPECT_EQ(strings{"[ERROR] capture: fork: Resource temporarily unavailable"},
            tsupport::grep(tsupport::read_lines(log_), "[ERROR]"));
}

TEST_F(faults, signals_during_the_wait_for_the_translator_neither_lose_the_compile_nor_hang) {
  // A translator slow enough for many timer ticks to interrupt the wait.
  const std::string slow_bin = tmp_.mkdir("slow-bin");
  tmp_.write("slow-bin/tolmarix-translate",
             "#!/bin/sh\nsleep 0.3\nexec " + tsupport::helper_path("fake_translate") + " \"$@\"\n", 0755);
  struct row {
    const char* name;
    strings options;
    std::string log_line;  // a line the wait leaves in the log
  };
  const row rows[] = {
      {"handler counts", {}, "waitpid returned EINTR (status=123456), restarting it"},
      {"handler reaps the translator", {"--reap"}, "does not exist, so I don't know what happened to tolmarix-translate (bug 5669)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove(log_.c_str());
    std::remove(records_.c_str());
    strings cmd = {tsupport::helper_path("rel_eintr")};
    cmd.insert(cmd.end(), r.options.begin(), r.options.end());
    for (const char* a : {"--", "dump_child", "x"}) cmd.push_back(a);
    cmd[cmd.size() - 2] = compiler_;
    auto res = tsupport::run(cmd, env("dump_child", {"TOLMARIX_DEBUG=1"}, slow_bin), tmp_.path(), "", 60);
    EXPECT_EQ(0, res.exit_code()) << res.err;
    EXPECT_TRUE(has_line(res.out, "RESULT 0")) << res.out;
    EXPECT_TRUE(has_line(res.out, "CHILD 0") || has_line(res.out, "CHILD REAPED 0")) << res.out;
    EXPECT_TRUE(has_line(res.out, "ALARMS SOME")) << res.out;
    EXPECT_EQ(1u, tsupport::grep(tsupport::read_lines(records_), "BEGIN ").size());
    EXPECT_FALSE(tsupport::grep(tsupport::read_lines(log_), r.log_line).empty());
  }
}

TEST_F(faults, make_j16_stops_at_once_on_a_full_disk_and_builds_everything_without_a_log_out_of_reach) {
  const std::string project = tmp_.mkdir("project");
  std::string makefile = "all:";
  for (int i = 0; i < 32; ++i) {
    tmp_.write("project/f" + std::to_string(i) + ".c",
               "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n");
    makefile += " f" + std::to_string(i) + ".o";
  }
  makefile += "\n%.o: %.c\n\tcc -c $< -o $@\n";
  tmp_.write("project/Makefile", makefile);
  struct row {
    const char* name;
    std::string log;
    std::string message;
    bool stops;
  };
  const row rows[] = {
      {"log on /dev/full", "/dev/full", "[ERROR] capture: cannot write build log /dev/full: No space left on device",
       true},
      {"log directory missing", tmp_.file("missing/build.log"),
       "[WARNING] capture: cannot open the build log " + tmp_.file("missing/build.log") +
           ": No such file or directory; going on without its lines",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < 32; ++i) std::remove((project + "/f" + std::to_string(i) + ".o").c_str());
    auto res = tsupport::run({"make", "-j16"}, env("cc", {"TOLMARIX_OUTPUT=" + r.log}), project, "", 120);
    EXPECT_EQ(0u, res.err.find(r.message + "\n")) << res.err;
    if (r.stops) {
      // make itself is the first to start a program, so it is the one that stops.
      EXPECT_EQ(SIGABRT, res.term_signal()) << res.out << res.err;
    } else {
      EXPECT_EQ(0, res.exit_code()) << res.err;
      for (const std::string& l : lines_of(res.err)) EXPECT_EQ(r.message, l);  // nothing else goes wrong
    }
    for (int i = 0; i < 32; ++i) EXPECT_EQ(!r.stops, tsupport::file_exists(project + "/f" + std::to_string(i) + ".o"));
  }
}

TEST_F(faults, errno_is_left_as_the_program_had_it_at_load_and_after_each_successful_call) {
  // rel_errno prints errno on entry to main, then sets EILSEQ before each
  // call and prints it after: a translated compile (fork, exec and wait of
  // the translator, the log opened and written) and a plain program.
  for (const std::string site_cc : {"dump_child", "cc"}) {
    for (const strings& extra : {strings{}, strings{"TOLMARIX_DEBUG=1"}}) {
      SCOPED_TRACE(site_cc + (extra.empty() ? "" : " traced"));
      auto res = tsupport::run({tsupport::helper_path("rel_errno"), tsupport::helper_path("dump_child"), "dump_child", "x"},
                               env(site_cc, extra), tmp_.path());
      EXPECT_EQ(0, res.exit_code()) << res.err;
      strings got;
      for (const std::string& l : lines_of(res.out))
        if (l.rfind("ENTRY", 0) == 0 || l.rfind("posix_spawn", 0) == 0 || l.rfind("vfork", 0) == 0) got.push_back(l);
      EXPECT_EQ((strings{"ENTRY 0", "posix_spawn 0 EILSEQ", "posix_spawnp 0 EILSEQ", "vfork pid EILSEQ"}), got);
    }
  }
}

}  // namespace
