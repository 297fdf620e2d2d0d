// The per-call configuration: the settings each intercepted call reads, the
// fatal and the tolerated list errors with their messages on both channels,
// and the command-line buffer size with its two log lines and its bound.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"
#include "test_support.h"

// Checks how load_capture_config turns environment variables into the global settings of the
// capture namespace. The fixture gives a test an empty snapshot, a known environment and a log in
// a temporary directory; the test then changes variables, runs the load and compares the globals,
// standard error and the log file. Loads that end the process run in a child through EXPECT_EXIT,
// and the log they leave on disk is read by the parent. The globals outlive a test, so SetUp has
// to put back those that a load may leave alone. Some tests also swap environ for an array of
// their own, to play the start-up environment or a program that replaced its own.
extern char** environ;

namespace {

using namespace capture;

// Cleared before and after a test, so that values from the shell that runs the tests, or from the
// test before, cannot reach a load. A setting missing from this list would leak in that way.
const char* const suite_vars[] = {"TOLMARIX_SITE_CC", "TOLMARIX_DISENGAGE_EXES", "TOLMARIX_DEBUG",
                                  "TOLMARIX_BIN",     "TOLMARIX_EMIT",           "TOLMARIX_JAVA_CONFIG",
                                  "TOLMARIX_OUTPUT",  "TOLMARIX_TEMP",           "TOLMARIX_JAVA_CMD_LINE_BUF_SIZE"};

// The separator goes before each entry but the first: list_of(3, "cc") gives "cc;cc;cc", so n
// entries of length L take n * (L + 1) - 1 characters.
std::string list_of(int entries, const std::string& each) {
  std::string s;
  for (int i = 0; i < entries; ++i) s += (i ? ";" : "") + each;
  return s;
}

// A null table and a table without entries both give an empty vector; a test that cares about the
// difference has to compare the pointer itself.
std::vector<std::string> entries_of(const char* const* table) {
  std::vector<std::string> r;
  for (; table && *table; ++table) r.emplace_back(*table);
  return r;
}

// Live variables only (the snapshot is empty), the log at a temp file as if
// start-up had seen TOLMARIX_OUTPUT.
class settings : public testing::Test {
 protected:
  void SetUp() override {
    clear_snapshot();
    for (const char* v : suite_vars) unsetenv(v);
    log_path = dir.file("build.log");
    setenv("TOLMARIX_SITE_CC", "gcc;cc", 1);
    setenv("TOLMARIX_OUTPUT", log_path.c_str(), 1);
    // Borrows the buffer of log_path, which therefore must not change during a test; TearDown sets
    // the pointer back to null before the string is destroyed.
    build_log_path = log_path.c_str();
    build_log_reset();
    capture_debug = 0;
    cmdline_buf_size = 4096;
    // A load keeps the previous list while the variable is unset, so a list from an earlier test
    // would still be in force here.
    disengage_exes = nullptr;
  }
  void TearDown() override {
    build_log_close();
    for (const char* v : suite_vars) unsetenv(v);
    build_log_path = nullptr;
    capture_debug = 0;
    cmdline_buf_size = 4096;
  }
  // Closes the log before reading it. The loops whose rows log in this process therefore call
  // build_log_reset before the next load.
  std::string log() {
    build_log_close();
    return tsupport::read_file(log_path);
  }

  tsupport::temp_dir dir;
  std::string log_path;
};

TEST_F(settings, reads_every_setting_or_null_when_unset) {
  setenv("TOLMARIX_BIN", "/suite/bin", 1);
  setenv("TOLMARIX_TEMP", "/suite/tmp", 1);
  load_capture_config();
  EXPECT_EQ((std::vector<std::string>{"gcc", "cc"}), entries_of(site_compilers));
  EXPECT_STREQ("/suite/bin", bin_dir);
  EXPECT_STREQ("/suite/tmp", temp_dir);
  EXPECT_EQ(nullptr, emit_dir);
  EXPECT_EQ(nullptr, java_config);
  EXPECT_STREQ(log_path.c_str(), build_log_path);
  EXPECT_EQ(nullptr, disengage_exes);
  EXPECT_EQ(4096, cmdline_buf_size);
  EXPECT_EQ(0, capture_debug);
  EXPECT_EQ("", log());
  // Comes last because it takes the log away: the path found by the first load must not survive
  // its variable.
  unsetenv("TOLMARIX_OUTPUT");
  load_capture_config();
  EXPECT_EQ(nullptr, build_log_path);
}

TEST_F(settings, reads_the_start_up_value_of_a_snapshot_row_before_the_live_one) {
  // The two sources hold different values for one name, so the result tells which of them was
  // read.
  set_snapshot_row(0, "TOLMARIX_BIN=/start");
  setenv("TOLMARIX_BIN", "/live", 1);
  load_capture_config();
  EXPECT_STREQ("/start", bin_dir);
}

TEST_F(settings, turns_debugging_on_for_any_value_and_never_off) {
  struct row {
    const char* value;  // null: unset
    int debug;
  };
  // Presence alone counts: an empty value and "0" turn debugging on just as "1" does.
  const row rows[] = {{nullptr, 0}, {"", 1}, {"0", 1}, {"1", 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    capture_debug = 0;
    if (r.value)
      setenv("TOLMARIX_DEBUG", r.value, 1);
    else
      unsetenv("TOLMARIX_DEBUG");
    load_capture_config();
    EXPECT_EQ(r.debug, capture_debug);
  }
  // The last row left the flag at 1, and a load without the variable must not clear it.
  unsetenv("TOLMARIX_DEBUG");
  load_capture_config();
  EXPECT_EQ(1, capture_debug);
}

TEST_F(settings, keeps_the_last_disengage_list_while_the_variable_is_unset) {
  setenv("TOLMARIX_DISENGAGE_EXES", "make;ninja.exe", 1);
  load_capture_config();
  EXPECT_EQ((std::vector<std::string>{"make", "ninja.exe"}), entries_of(disengage_exes));
  // Unlike temp_dir or build_log_path, which become null when their variable goes, this list stays
  // in force.
  unsetenv("TOLMARIX_DISENGAGE_EXES");
  load_capture_config();
  EXPECT_EQ((std::vector<std::string>{"make", "ninja.exe"}), entries_of(disengage_exes));
}

TEST_F(settings, aborts_with_its_message_on_both_channels_without_site_compilers) {
  unsetenv("TOLMARIX_SITE_CC");
  // The load aborts in a child process, whose standard error is matched here. The anchors make the
  // message the only output allowed.
  EXPECT_EXIT(load_capture_config(), testing::KilledBySignal(SIGABRT),
              "^\\[ERROR\\] capture: TOLMARIX_SITE_CC not set; must use tolmarix-build\n$");
  EXPECT_EQ("[ERROR] capture: TOLMARIX_SITE_CC not set; must use tolmarix-build\n", log());
}

TEST_F(settings, accepts_an_empty_site_compiler_list_as_one_empty_pattern) {
  // Set but empty is not the same as unset, which aborts: the empty text counts as one entry of
  // length zero.
  setenv("TOLMARIX_SITE_CC", "", 1);
  load_capture_config();
  EXPECT_EQ(std::vector<std::string>{""}, entries_of(site_compilers));
}

TEST_F(settings, aborts_on_an_unusable_site_compiler_list_and_accepts_the_largest_usable_one) {
  struct row {
    std::string value;
    const char* reason;  // null: accepted
  };
  // Pairs on both sides of two bounds, 8,172 characters and 255 entries. 256 times "cc" is only
  // 767 characters, so that row can fail by its count alone.
  const row rows[] = {
      {std::string(8172, 'c'), nullptr},
      {std::string(8173, 'c'), "aggregate site compiler string too long"},
      {list_of(255, "cc"), nullptr},
      {list_of(256, "cc"), "too many site compilers specified"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.value.size() << " characters");
    // The whole file is compared below, so lines from an earlier row must be gone.
    unlink(log_path.c_str());
    setenv("TOLMARIX_SITE_CC", r.value.c_str(), 1);
    if (!r.reason) {
      load_capture_config();
      // The length tells the accepted rows apart: 8,172 characters without a separator are one
      // entry, the other row is 255 entries in 764 characters.
      EXPECT_EQ(r.value.size() == 8172 ? 1u : 255u, entries_of(site_compilers).size());
      continue;
    }
    const std::string line = std::string("[ERROR] capture: ") + r.reason + "\n";
    EXPECT_EXIT(load_capture_config(), testing::KilledBySignal(SIGABRT),
                tsupport::cat("^\\[ERROR\\] capture: ", r.reason, "\n$"));
    EXPECT_EQ(line, log());
  }
}

TEST_F(settings, warns_and_goes_on_without_a_disengage_list_that_is_unusable) {
  struct row {
    std::string value;
    const char* reason;  // null: accepted
  };
  // 199 entries pass and 200 are refused; 25,599 characters pass and 25,600 are refused. 200 times
  // "tool" is 999 characters, far from the length bound, so each refused row breaks one bound
  // only.
  const row rows[] = {
      {list_of(199, "tool"), nullptr},
      {list_of(200, "tool"), "too many disengage executables specified (max 200)"},
      {std::string(25599, 'd'), nullptr},
      {std::string(25600, 'd'), "$TOLMARIX_DISENGAGE_EXES string too long"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.value.size() << " characters");
    unlink(log_path.c_str());
    build_log_reset();
    // Without this, the table of an earlier accepted row could pass for the result of this one.
    disengage_exes = nullptr;
    setenv("TOLMARIX_DISENGAGE_EXES", r.value.c_str(), 1);
    // A bad list here is only a warning and the load returns, so it runs in this process with
    // standard error captured instead of in a child.
    testing::internal::CaptureStderr();
    load_capture_config();
    std::string err = testing::internal::GetCapturedStderr();
    if (!r.reason) {
      EXPECT_NE(nullptr, disengage_exes);
      EXPECT_EQ("", err);
      EXPECT_EQ("", log());
      continue;
    }
    const std::string line = std::string("[WARNING] capture: ") + r.reason + "\n";
    EXPECT_EQ(nullptr, disengage_exes);
    EXPECT_EQ(line, err);
    EXPECT_EQ(line, log());
  }
}

TEST_F(settings, uses_the_whole_live_disengage_list_when_its_start_up_row_was_cut) {
  // Sixteen entries, 15,000 characters: past a snapshot row, within the list.
  std::string list = list_of(15, std::string(1000, 'x')) + ";last-tool";
  std::string entry = "TOLMARIX_DISENGAGE_EXES=" + list;
  char** saved = environ;
  tsupport::env_block start{entry, "TOLMARIX_SITE_CC=cc", "TOLMARIX_OUTPUT=" + log_path};
  // Only capture_init sees this array, as the start-up environment. The real one is put back
  // before setenv below and before the block is destroyed.
  environ = start.data();
  capture_init();
  environ = saved;
  setenv("TOLMARIX_DISENGAGE_EXES", list.c_str(), 1);
  begin_intercepted_call();
  load_capture_config();
  auto got = entries_of(disengage_exes);
  ASSERT_EQ(16u, got.size());
  // The last entry lies beyond the 8,191 characters a row keeps, so finding it proves that the
  // live value was read.
  EXPECT_EQ("last-tool", got.back());
  // Gone from the live environment: the cut row is never used as a list.
  unsetenv("TOLMARIX_DISENGAGE_EXES");
  begin_intercepted_call();
  testing::internal::CaptureStderr();
  load_capture_config();
  std::string err = testing::internal::GetCapturedStderr();
  // Null replaces the 16 entries of the load before. A start-up row still exists, so this is not
  // the unset case in which the last list is kept.
  EXPECT_EQ(nullptr, disengage_exes);
  EXPECT_EQ("[WARNING] capture: $TOLMARIX_DISENGAGE_EXES string too long\n", err);
  clear_snapshot();
}

TEST_F(settings, never_uses_a_cut_site_compiler_row_as_a_whole_list) {
  std::string entry = "TOLMARIX_SITE_CC=" + list_of(900, "gcc-12");  // the row keeps 8,191 of 9,317 characters
  // The name and its sign take 17 characters, the list 6,299 and the separator 1, so the cut falls
  // 1,874 characters into this last entry. Taken as whole, the row would end in a shortened
  // pattern.
  entry.append(";").append(3000, 'c');
  char** saved = environ;
  tsupport::env_block start{entry, "TOLMARIX_OUTPUT=" + log_path};
  environ = start.data();
  capture_init();
  environ = saved;
  unsetenv("TOLMARIX_SITE_CC");
  begin_intercepted_call();
  // The list also has 901 entries, more than the 255 allowed, yet the message expected is the one
  // about length.
  EXPECT_EXIT(load_capture_config(), testing::KilledBySignal(SIGABRT),
              "\\[ERROR\\] capture: aggregate site compiler string too long\n");
  clear_snapshot();
}

TEST_F(settings, reads_the_command_line_buffer_size_and_logs_it_in_two_lines) {
  struct row {
    const char* value;
    std::int32_t size;
  };
  // A k or K multiplies by 1024 only as the last character, so "16kb" is 16, and "k" alone is 0
  // times 1024. No value is refused: zero and negative sizes are stored as they come, and larger
  // ones keep their low 32 bits.
  const row rows[] = {
      {"8192", 8192},
      {"16k", 16384},
      {"16K", 16384},
      {"16kb", 16},
      {"k", 0},
      {"", 0},
      {"-1", -1},
      {"0", 0},
      {"64k", 65536},
      {"  12", 12},
      {"-1k", -1024},
      {"2147483647", 2147483647},
      {"2097152k", INT32_MIN},      // 2^31: low 32 bits
      {"99999999k", -679216128},    // 102,399,998,976: low 32 bits
      {"99999999999", 1215752191},  // strtol wide, then low 32 bits
  };
  cmdline_buf_size = 8192;  // the first line names 4096 whatever the previous value
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "\"" << r.value << "\"");
    unlink(log_path.c_str());
    build_log_reset();
    setenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE", r.value, 1);
    load_capture_config();
    EXPECT_EQ(r.size, cmdline_buf_size);
    EXPECT_EQ(
        "\n[CAPTURE] Overriding default size of command line buffer (4096 bytes)\n"
        "[CAPTURE] New buffer size is " +
            std::to_string(r.size) + " bytes\n\n",
        log());
  }
}

TEST_F(settings, leaves_the_buffer_size_alone_and_logs_nothing_while_unset) {
  // A size other than the default shows that an unset variable keeps the current size and does not
  // bring back 4096.
  cmdline_buf_size = 8192;
  load_capture_config();
  EXPECT_EQ(8192, cmdline_buf_size);
  EXPECT_EQ("", log());
}

TEST_F(settings, ends_the_process_with_status_4_when_the_buffer_size_is_set_without_a_log) {
  // The path that SetUp stored in build_log_path does not help, because the load takes it from the
  // variable again and finds none.
  unsetenv("TOLMARIX_OUTPUT");
  setenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE", "8192", 1);
  EXPECT_EXIT(load_capture_config(), testing::ExitedWithCode(4),
              "^\\[ERROR\\] capture: not started from tolmarix-build\n$");
}

TEST_F(settings, aborts_when_the_log_cannot_take_the_buffer_size_lines) {
  std::string bad = dir.path();  // a directory: no log can be opened there
  setenv("TOLMARIX_OUTPUT", bad.c_str(), 1);
  setenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE", "8192", 1);
  // A path that cannot be opened aborts, while a missing path ends with status 4 as in the test
  // before.
  EXPECT_EXIT(load_capture_config(), testing::KilledBySignal(SIGABRT), "cannot write " + bad);
}

// The live settings are found by one walk of environ, reused while environ
// looks the same: every way a program changes its environment between two
// calls must still be seen by the next call.
TEST_F(settings, sees_every_change_of_the_live_environment_between_calls) {
  setenv("TOLMARIX_TEMP", "/first", 1);
  load_capture_config();
  ASSERT_STREQ("/first", temp_dir);
  struct row {
    const char* what;
    void (*change)();
    const char* temp;  // null: unset
  };
  // The order matters, since each row starts from the environment the one before left: "added"
  // needs the variable removed first, and the value of the last row is checked again at the end.
  const row rows[] = {
      {"value replaced in its slot", [] { setenv("TOLMARIX_TEMP", "/replaced", 1); }, "/replaced"},
      {"removed", [] { unsetenv("TOLMARIX_TEMP"); }, nullptr},
      {"added at the end", [] { setenv("TOLMARIX_TEMP", "/added", 1); }, "/added"},
      {"removed and another variable added: same length",
       [] {
         unsetenv("TOLMARIX_TEMP");
         setenv("FT_UNRELATED", "x", 1);
       },
       nullptr},
      {"set where it had been absent, same array", [] { setenv("TOLMARIX_TEMP", "/again", 1); }, "/again"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.change();
    load_capture_config();
    if (r.temp) {
      EXPECT_STREQ(r.temp, temp_dir);
    } else {
      EXPECT_EQ(nullptr, temp_dir);
    }
  }
  // Another array (setenv above may have moved environ: saved only now).
  tsupport::env_block other{"TOLMARIX_SITE_CC=cc", "TOLMARIX_TEMP=/other-array", "TOLMARIX_OUTPUT=" + log_path};
  char** saved = environ;
  environ = other.data();
  load_capture_config();
  EXPECT_STREQ("/other-array", temp_dir);
  // Must happen before the block is destroyed, and the next load must drop what it found in the
  // other array and see the value of the last row again.
  environ = saved;
  load_capture_config();
  EXPECT_STREQ("/again", temp_dir);
  // Not among suite_vars, so TearDown would leave it set for later tests.
  unsetenv("FT_UNRELATED");
}

}  // namespace
