// The translator run with a real fork and the fake translator: its command
// line and environment, the trace lines of the child, and the status lines of
// the parent. Each test owns a temp dir holding the log and TOLMARIX_BIN.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "decision/decision.h"
#include "heap_counter.h"
#include "log/log.h"
#include "test_support.h"
#include "translator/translator.h"

namespace {

using strings = std::vector<std::string>;

using translate_record = tsupport::translator_record;



// Runs capture::run_translator with a real fork and compares what the fake translator recorded
// about itself, and what parent and child wrote to the build log, with the expected command,
// environment and messages. The path of the translator comes from the TOLMARIX_BIN row of the
// snapshot, which the fixture fills, and not from the environment. run() adds the variable that
// tells the fake translator where to record, and the tests then read that file and the log back.
// Both files outlive a call, so loops remove the ones they check before each row.
std::string current_dir() {
  char buf[8192];
  return getcwd(buf, sizeof buf) ? buf : "";
}

class run_translator : public testing::Test {
 protected:
  void SetUp() override {
    capture::clear_snapshot();
    saved_debug_ = capture::capture_debug;
    saved_zero_ = capture::zero_verbosity;
    saved_log_path_ = capture::build_log_path;
    saved_execve_ = orig_execve;
    // The flag tells an unset variable from an empty one, which the saved string alone cannot do.
    saved_bin_env_ = getenv("TOLMARIX_BIN") ? getenv("TOLMARIX_BIN") : "";
    had_bin_env_ = getenv("TOLMARIX_BIN") != nullptr;
    // Removed so that the translator's directory can only come from the snapshot row set below.
    unsetenv("TOLMARIX_BIN");

    capture::capture_debug = 0;
    capture::zero_verbosity = 0;
    orig_execve = ::execve;
    const std::string fake = tsupport::helper_path("fake_translate");
    // The old values are saved before this check because TearDown runs even when SetUp skips or
    // fails.
    if (access(fake.c_str(), X_OK) != 0) {
#if defined(__SANITIZE_ADDRESS__)
      GTEST_SKIP() << "the sanitized build has no helper programs: " << fake;
#else
      FAIL() << "helper not built: " << fake;
#endif
    }
    bin_ = tmp_.mkdir("bin");
    translator_ = bin_ + "/tolmarix-translate";
    ASSERT_EQ(0, symlink(fake.c_str(), translator_.c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    capture::build_log_path = log_.c_str();
    // Reset after the path has changed, so that logging starts afresh with this test's file.
    capture::build_log_reset();
    set_row("TOLMARIX_BIN", bin_);

    // Aborting translator children must not leave core files behind.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  void TearDown() override {
    capture::build_log_close();
    capture::build_log_reset();
    capture::clear_snapshot();
    capture::capture_debug = saved_debug_;
    capture::zero_verbosity = saved_zero_;
    capture::build_log_path = saved_log_path_;
    orig_execve = saved_execve_;
    // If the variable was not set before, nothing needs undoing: SetUp unset it, and set_row
    // writes to the snapshot rather than the environment.
    if (had_bin_env_) setenv("TOLMARIX_BIN", saved_bin_env_.c_str(), 1);
  }

  // Writes "name=value" into the first snapshot row of that name.
  static void set_row(const std::string& name, const std::string& value) {
    // An unknown name fails the test instead of being ignored, since a row that was never written
    // would make later expectations misleading.
    for (std::size_t row = 0; row < capture::snapshot_row_count; ++row) {
      if (name == capture::snapshot_names[row]) {
        capture::set_snapshot_row(row, (name + "=" + value).c_str());
        return;
      }
    }
    FAIL() << "no snapshot row " << name;
  }

  // Runs the translator on argv with exactly env (FAKE_TRANSLATE_LOG added first).
  void run(const strings& argv, strings env) {
    // The variable goes to the front, so it is entry 0 of the environment the translator receives.
    // The expected lists and the index arithmetic of the slot test rely on that.
    env.insert(env.begin(), "FAKE_TRANSLATE_LOG=" + records_);
    tsupport::env_block a(argv), e(env);
    capture::run_translator(a.data(), e.data());
  }

  strings log_lines() const { return tsupport::read_lines(log_); }
  // The blank behind the name belongs to the prefix. Trace lines start with "[" and are left out.
  strings status_lines() const { return tsupport::lines_starting(log_lines(), "tolmarix-translate "); }

  tsupport::temp_dir tmp_;
  std::string bin_, translator_, log_, records_;

 private:
  int saved_debug_ = 0, saved_zero_ = 0;
  const char* saved_log_path_ = nullptr;
  execve_fn saved_execve_ = nullptr;
  std::string saved_bin_env_;
  bool had_bin_env_ = false;
};

// Expects the caller's entries in their order, then the snapshot rows. TOLMARIX_EMIT appears twice
// because the two sources are joined and not merged. TOLMARIX_LD_PRELOAD stays, since the test for
// LD_PRELOAD looks only at the start of an entry.
TEST_F(run_translator, passes_the_command_behind_its_path_and_appends_the_snapshot_without_preload) {
  set_row("TOLMARIX_EMIT", "/snap/emit");
  set_row("TOLMARIX_LD_PRELOAD", "/lib/libtolmarix-capture.so");
  // Only the text of a row counts: one that begins with LD_PRELOAD is dropped too.
  capture::set_snapshot_row(27, "LD_PRELOAD=/snap.so");

  run({"cc", "-O2", "-o", "app", "main.o"},
      {"PATH=/usr/bin", "LD_PRELOAD=/lib/libtolmarix-capture.so", "LD_PRELOAD_64=/x.so",
       "TOLMARIX_EMIT=/caller/emit", "LD_PRELOAD="});

  auto records = tsupport::read_translator_records(records_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(current_dir(), records[0].cwd);
  EXPECT_EQ((strings{translator_, "cc", "-O2", "-o", "app", "main.o"}), records[0].argv);
  EXPECT_EQ((strings{"FAKE_TRANSLATE_LOG=" + records_, "PATH=/usr/bin", "TOLMARIX_EMIT=/caller/emit",
                     "TOLMARIX_BIN=" + bin_, "TOLMARIX_EMIT=/snap/emit",
                     "TOLMARIX_LD_PRELOAD=/lib/libtolmarix-capture.so"}),
            records[0].env);
}

TEST_F(run_translator, takes_the_process_environment_when_none_is_given) {
  setenv("FAKE_TRANSLATE_LOG", records_.c_str(), 1);
  // Only the first ten characters are compared, so a longer name that starts with LD_PRELOAD has
  // to disappear as well.
  setenv("LD_PRELOAD_TEST_ONLY", "/x.so", 1);
  strings expected;
  // Built after both setenv calls, so the list has the same entries and order that the translator
  // is given.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD", 10) != 0) expected.push_back(*e);
  expected.push_back("TOLMARIX_BIN=" + bin_);

  tsupport::env_block argv{"cc", "-c", "main.c"};
  capture::run_translator(argv.data(), nullptr);
  // Unset before the first assertion, which would otherwise leave them behind for later tests when
  // it fails.
  unsetenv("FAKE_TRANSLATE_LOG");
  unsetenv("LD_PRELOAD_TEST_ONLY");

  auto records = tsupport::read_translator_records(records_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(expected, records[0].env);
}

TEST_F(run_translator, with_no_environment_at_all_gets_only_the_snapshot_rows) {
  // No separator is added or removed: a trailing slash doubles.
  set_row("TOLMARIX_BIN", bin_ + "/");
  // The fake translator finds its log through a row: rows are appended by text.
  capture::set_snapshot_row(27, ("FAKE_TRANSLATE_LOG=" + records_).c_str());
  tsupport::env_block argv{"cc", "-c", "main.c"};
  char** saved_environ = environ;
  // The null lasts only for the call; environ is put back before the test framework runs again.
  environ = nullptr;
  capture::run_translator(argv.data(), nullptr);
  environ = saved_environ;

  auto records = tsupport::read_translator_records(records_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ((strings{bin_ + "//tolmarix-translate", "cc", "-c", "main.c"}), records[0].argv);
  EXPECT_EQ((strings{"TOLMARIX_BIN=" + bin_ + "/", "FAKE_TRANSLATE_LOG=" + records_}), records[0].env);
}

// A null vector counts as an empty command, so argv[0] is all that is left.
TEST_F(run_translator, gives_the_translator_only_its_path_for_a_null_vector) {
  tsupport::env_block env{"FAKE_TRANSLATE_LOG=" + records_};
  capture::run_translator(nullptr, env.data());

  auto records = tsupport::read_translator_records(records_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ((strings{translator_}), records[0].argv);
}

// Success is silent unless debugging is on; a non-zero exit and a death by signal are reported in
// both cases.
TEST_F(run_translator, logs_how_the_translator_ended) {
  struct row {
    const char* name;
    int debug;
    strings env;
    strings status;
  };
  const row rows[] = {
      {"exit 0", 0, {}, {}},
      {"exit 0 debugging", 1, {}, {"tolmarix-translate finished successfully"}},
      {"exit 3", 0, {"FAKE_TRANSLATE_EXIT=3"}, {"tolmarix-translate exited with non-zero status: 3"}},
      {"SIGKILL", 0, {"FAKE_TRANSLATE_SIGNAL=9"}, {"tolmarix-translate died by signal: 9"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removed so that a status line of the previous row cannot count for this one.
    std::remove(log_.c_str());
    capture::capture_debug = r.debug;
    run({"cc", "-c", "main.c"}, r.env);
    EXPECT_EQ(r.status, status_lines());
  }
}

// When the exec fails, the child logs the reason and aborts, so the parent sees an ordinary death
// by signal 6 and reports that on a line of its own.
TEST_F(run_translator, reports_signal_6_when_the_translator_cannot_be_executed) {
  struct row {
    const char* name;
    std::string bin;  // TOLMARIX_BIN; empty: undefined
    std::string error;
  };
  const std::string missing = tmp_.mkdir("missing");
  const std::string plain = tmp_.mkdir("plain");
  // Without an execute bit the file is refused even when the test runs as root.
  tmp_.write("plain/tolmarix-translate", "not a program\n", 0644);
  const row rows[] = {
      {"missing", missing,
       "[ERROR] capture: failed to exec " + missing + "/tolmarix-translate: No such file or directory"},
      {"not executable", plain,
       "[ERROR] capture: failed to exec " + plain + "/tolmarix-translate: Permission denied"},
      {"TOLMARIX_BIN undefined", "",
       "[ERROR] capture: failed to exec tolmarix-translate: TOLMARIX_BIN is not set"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove(log_.c_str());
    // Also drops the row written by SetUp, so the last case really has no TOLMARIX_BIN.
    capture::clear_snapshot();
    if (!r.bin.empty()) set_row("TOLMARIX_BIN", r.bin);
    run({"cc", "-c", "main.c"}, {});
    auto lines = log_lines();
    EXPECT_EQ((strings{r.error}), tsupport::lines_starting(lines, "[ERROR]"));
    EXPECT_EQ((strings{"tolmarix-translate died by signal: 6"}), tsupport::lines_starting(lines, "tolmarix-translate "));
  }
}

TEST_F(run_translator, traces_the_directory_then_the_command_with_blanks_quoted) {
  run({"cc", "-DMSG=a b", "main.c"}, {});

  auto records = tsupport::read_translator_records(records_);
  ASSERT_EQ(1u, records.size());
  // The trace is written by the child before the exec, which keeps the process id, so the id the
  // translator recorded must match the prefix.
  const std::string prefix = "[" + std::to_string(records[0].pid) + "] ";
  EXPECT_EQ((strings{prefix + "CWD: " + current_dir(),
                     prefix + "COMPILING: " + translator_ + " cc \"-DMSG=a b\" main.c"}),
            tsupport::lines_starting(log_lines(), "["));
}

TEST_F(run_translator, writes_neither_trace_line_with_zero_verbosity) {
  capture::zero_verbosity = 1;
  run({"cc", "-c", "main.c"}, {"FAKE_TRANSLATE_EXIT=3"});

  EXPECT_EQ(1u, tsupport::read_translator_records(records_).size());
  // The whole log is compared: the status line stays, and nothing else may be written.
  EXPECT_EQ((strings{"tolmarix-translate exited with non-zero status: 3"}), log_lines());
}

TEST_F(run_translator, gives_the_translator_every_entry_of_a_large_environment) {
  set_row("TOLMARIX_EMIT", "/snap/emit");
  for (std::size_t entries : {std::size_t{100}, capture::child_env_slots + 812}) {
    SCOPED_TRACE(entries);
    std::remove(log_.c_str());
    std::remove(records_.c_str());
    strings env;
    for (std::size_t i = 1; i < entries; ++i) env.push_back("V" + std::to_string(i) + "=x");
    env.insert(env.begin() + 10, "LD_PRELOAD=/x.so");  // never handed on
    run({"cc", "-c", "main.c"}, env);

    auto records = tsupport::read_translator_records(records_);
    ASSERT_EQ(1u, records.size());
    const strings& got = records[0].env;
    // The source (FAKE_TRANSLATE_LOG and the V entries), then the two snapshot rows.
    ASSERT_EQ(entries + 2, got.size());
    EXPECT_EQ("V" + std::to_string(entries - 1) + "=x", got[entries - 1]);
    EXPECT_EQ((strings{"TOLMARIX_BIN=" + bin_, "TOLMARIX_EMIT=/snap/emit"}), strings(got.end() - 2, got.end()));
    EXPECT_EQ(strings{}, tsupport::lines_starting(log_lines(), "[WARNING]"));
  }
}

// A type that a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

TEST_F(run_translator, restarts_an_interrupted_wait_and_traces_it_when_debugging) {
  // This translator interrupts its parent's wait a few times.
  std::remove(translator_.c_str());
  // The link had to go first, because writing through it would overwrite the helper program
  // itself. The shell takes the place of the forked child, so $PPID is this test process.
  tmp_.write("bin/tolmarix-translate",
             "#!/bin/sh\nfor i in 1 2 3; do sleep 0.05; kill -USR1 $PPID; done\nsleep 0.05\nexit 3\n", 0755);
  struct sigaction act = {}, old = {};
  act.sa_handler = on_usr1;  // no SA_RESTART: waitpid returns EINTR
  sigaction(SIGUSR1, &act, &old);
  capture::capture_debug = 1;
  usr1_seen = 0;
  run({"cc", "-c", "main.c"}, {});
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_GT(usr1_seen, 0);
  // The expected number comes from the handler and is not fixed at 3, because a signal sent while
  // the same one is still pending is merged with it.
  auto interrupted = tsupport::lines_starting(log_lines(), "waitpid returned EINTR");
  EXPECT_EQ(strings(static_cast<std::size_t>(usr1_seen), "waitpid returned EINTR (status=123456), restarting it"),
            interrupted);
  EXPECT_EQ((strings{"tolmarix-translate exited with non-zero status: 3"}), status_lines());
}

TEST_F(run_translator, warns_and_returns_when_the_child_cannot_be_waited_for) {
  // With SIGCHLD ignored the kernel reaps the child and waitpid says ECHILD.
  struct sigaction act = {}, old = {};
  act.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &act, &old);
  // waitpid still blocks until the child has ended, so the record is complete when it is read.
  // Only the exit status is lost, which is why no status line is expected.
  run({"cc", "-c", "main.c"}, {"FAKE_TRANSLATE_EXIT=3"});
  sigaction(SIGCHLD, &old, nullptr);

  auto records = tsupport::read_translator_records(records_);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ((strings{"[WARNING] waitpid claims child pid " + std::to_string(records[0].pid) +
                     " does not exist, so I don't know what happened to tolmarix-translate (bug 5669)"}),
            tsupport::lines_starting(log_lines(), "[WARNING]"));
  EXPECT_EQ(strings{}, status_lines());
}

TEST_F(run_translator, takes_no_heap_in_the_calling_process) {
  if (!tsupport::heap_counter_available()) GTEST_SKIP() << "no allocation counter in this build";
  // Both blocks are built before the scope begins, since building them allocates.
  tsupport::env_block argv{"cc", "-c", "main.c"};
  tsupport::env_block env{"FAKE_TRANSLATE_LOG=" + records_, "FAKE_TRANSLATE_EXIT=3"};
  std::size_t allocations;
  {
    tsupport::no_heap_scope scope;
    capture::run_translator(argv.data(), env.data());
    // Stored inside the scope and compared outside it, so the comparison cannot add to the count.
    // What the translator allocates happens in its own process and is not seen here.
    allocations = scope.allocations();
  }
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ((strings{"tolmarix-translate exited with non-zero status: 3"}), status_lines());
}

}  // namespace
