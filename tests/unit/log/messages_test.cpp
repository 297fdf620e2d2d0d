// The message functions: exact texts of command lines and call traces, one
// write per logical line (line feeds inside an argument included), append or
// abort, and a standard error that may fail without ending the process.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stderr_capture.h"

#include "log/log.h"
#include "process/process.h"
#include "test_support.h"

namespace {

using namespace capture;

// The write hook takes no context argument, so it reaches the running test's vector through this
// pointer. It is dereferenced without a check, so it must be set whenever the hook is installed:
// SetUp sets it before the hook, and TearDown clears it after.
std::vector<std::string>* recorded = nullptr;
// Records the bytes before the real write, so each element stands for one attempted write call,
// even one that fails or is cut short. The length is passed on explicitly, which keeps line feeds
// and zero bytes inside the data.
long record_write(int fd, const void* data, std::size_t n) {
  recorded->emplace_back(static_cast<const char*>(data), n);
  return ::write(fd, data, n);
}

using tsupport::stderr_capture;

class messages : public testing::Test {
 protected:
  void SetUp() override {
    log_path = dir.file("build.log");
    build_log_path = log_path.c_str();
    build_log_reset();
    recorded = &writes;
    build_log_write_hook = &record_write;
  }
  void TearDown() override {
    build_log_close();
    build_log_write_hook = nullptr;
    recorded = nullptr;
    build_log_path = nullptr;
  }
  std::string file() {
    build_log_close();
    return tsupport::read_file(log_path);
  }
  void disable_log() {
    bad_path = dir.path();  // a directory: no log can be opened there
    build_log_path = bad_path.c_str();
    build_log_reset();
  }
  std::string pid_prefix() { return tsupport::cat("[", getpid(), "] "); }

  tsupport::temp_dir dir;
  std::string log_path, bad_path;
  std::vector<std::string> writes;
};

TEST_F(messages, log_command_line_quotes_only_arguments_holding_a_blank) {
  struct row {
    std::vector<std::string> argv;
    std::string rendered;  // after "LABEL: ", before the final line feed
  };
  // Only a space brings quotes: a tab does not, and a quote inside an argument is not escaped. An
  // empty argument still gets its separator, so a, "", b comes out as a, two spaces, b.
  const row rows[] = {
      {{"cc", "-c", "a b.c"}, "cc -c \"a b.c\""},
      {{"cc", "a\tb"}, "cc a\tb"},
      {{"cc", "-DX=\"y\""}, "cc -DX=\"y\""},
      {{"cc", "a \"b"}, "cc \"a \"b\""},
      {{"a", "", "b"}, "a  b"},
      {{"", "x"}, " x"},
      {{" "}, "\" \""},
      {{}, ""},
  };
  std::string expected;
  for (const row& r : rows) {
    tsupport::env_block a(r.argv);
    log_command_line("EXECUTING", a.data());
    expected += pid_prefix() + "EXECUTING: " + r.rendered + "\n";
  }
  EXPECT_EQ(expected, file());
  // One write per command line.
  EXPECT_EQ(std::size(rows), writes.size());
}

TEST_F(messages, log_command_line_writes_an_argument_with_a_line_feed_inside_its_one_write) {
  tsupport::env_block a{"sh", "-c", "echo a; \\\necho b"};
  log_command_line("/bin/sh handoff", a.data());
  // The argument holds blanks, so it is quoted, and its line feeds stay raw between the quotes.
  // The second vector has line feeds but no blanks, so it comes out without quotes.
  const std::string line = pid_prefix() + "/bin/sh handoff: sh -c \"echo a; \\\necho b\"\n";
  EXPECT_EQ(std::vector<std::string>{line}, writes);
  tsupport::env_block b{"x", "1\n2\n", "3"};
  writes.clear();
  log_command_line("COMPILING", b.data());
  EXPECT_EQ(std::vector<std::string>{pid_prefix() + "COMPILING: x 1\n2\n 3\n"}, writes);
}

TEST_F(messages, log_command_line_writes_a_long_line_in_one_write) {
  tsupport::env_block a{"cc", std::string(120000, 'I'), "-o", "x"};
  log_command_line("EXECUTING", a.data());
  ASSERT_EQ(1u, writes.size());
  // 11 is the label with its colon and space, 2 is "cc", 6 is the blank before the long argument
  // plus " -o" and " x", and 1 is the line feed.
  EXPECT_EQ(pid_prefix().size() + 11 + 2 + 120000 + 6 + 1, writes[0].size());
}

TEST_F(messages, log_intercepted_call_writes_the_file_line_then_one_line_per_argument) {
  tsupport::env_block a{"cc", "-c", "a b.c"};
  log_intercepted_call("execve", "/usr/bin/cc", a.data());
  // An empty vector leaves only the file line, and a null file name is printed as "(null)".
  tsupport::env_block none{};
  log_intercepted_call("posix_spawnp", "cc", none.data());
  log_intercepted_call("execv", nullptr, none.data());
  EXPECT_EQ(
      "[CAPTURE] execve: file: /usr/bin/cc\n  ARG: cc\n  ARG: -c\n  ARG: a b.c\n"
      "[CAPTURE] posix_spawnp: file: cc\n"
      "[CAPTURE] execv: file: (null)\n",
      file());
}

TEST_F(messages, log_intercepted_call_keeps_an_argument_with_a_line_feed_in_one_write) {
  tsupport::env_block a{"sh", "-c", "a\nb"};
  log_intercepted_call("execve", "/bin/sh", a.data());
  // The test does not fix how many writes the call makes, so it checks the joined text first and
  // then that some single write holds the whole two-line argument.
  std::string joined;
  for (auto& w : writes) joined += w;
  EXPECT_EQ("[CAPTURE] execve: file: /bin/sh\n  ARG: sh\n  ARG: -c\n  ARG: a\nb\n", joined);
  bool whole = false;
  for (auto& w : writes) whole = whole || w.find("  ARG: a\nb\n") != std::string::npos;
  EXPECT_TRUE(whole);
}

TEST_F(messages, log_int_and_the_pid_prefix_write_plain_decimal) {
  log_int(-1);
  log_or_abort("\n");
  log_int(0);
  log_or_abort("\n");
  // INT32_MIN has no positive counterpart in 32 bits, so code that negates the number before
  // taking its digits would fail here.
  log_int(INT32_MIN);
  log_or_abort("\n");
  log_int(INT32_MAX);
  log_or_abort("\n");
  write_pid_prefix();
  log_or_abort("end\n");
  EXPECT_EQ("-1\n0\n-2147483648\n2147483647\n" + pid_prefix() + "end\n", file());
}

TEST_F(messages, appends_abort_the_process_when_the_log_is_disabled) {
  struct row {
    const char* name;
    std::function<void()> call;
  };
  char arg0[] = "cc";
  char* argv[] = {arg0, nullptr};
  const row rows[] = {
      {"log_or_abort", [] { log_or_abort("x\n"); }},
      {"log_int", [] { log_int(7); }},
      {"write_pid_prefix", [] { write_pid_prefix(); }},
      {"log_command_line", [&] { log_command_line("EXECUTING", argv); }},
      {"log_intercepted_call", [&] { log_intercepted_call("execve", "/bin/cc", argv); }},
  };
  disable_log();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each call runs in a child process, so its abort ends only that child and the next row still
    // runs. The child inherits the disabled log set up before the loop.
    EXPECT_EXIT(r.call(), testing::KilledBySignal(SIGABRT), "cannot write");
  }
}

TEST_F(messages, write_stderr_and_log_survives_a_disabled_log) {
  disable_log();
  stderr_capture err(dir.file("stderr"));
  write_stderr_and_log("[WARNING] capture: ");
  write_stderr_and_log("something\n");
  EXPECT_EQ("[ERROR] capture (open bl): cannot write " + bad_path + ": Is a directory\n[WARNING] capture: something\n",
            err.text());
}

TEST_F(messages, write_stderr_and_log_writes_both_channels_and_the_log_as_one_line) {
  stderr_capture err(dir.file("stderr"));
  write_stderr_and_log("[ERROR] capture: ");
  write_stderr_and_log("reason");
  write_stderr_and_log("\n");
  EXPECT_EQ("[ERROR] capture: reason\n", err.text());
  // The three pieces reach the log as one write, made once the line feed has completed the line.
  EXPECT_EQ(std::vector<std::string>{"[ERROR] capture: reason\n"}, writes);
}

TEST_F(messages, write_stderr_drops_the_message_when_standard_error_cannot_take_it) {
  struct row {
    const char* what;
    std::function<void()> break_stderr;
  };
  const row rows[] = {
      {"closed descriptor", [] { close(2); }},
      {"broken pipe",
       [] {
         // With the read end closed, a write raises SIGPIPE, whose default action kills the
         // process; the expected exit code 0 shows that this does not happen. Code 90 marks a
         // failed set-up instead.
         int p[2];
         if (pipe(p) != 0) _exit(90);
         close(p[0]);
         dup2(p[1], 2);
       }},
      {"full non-blocking pipe",
       [] {
         int p[2];
         if (pipe2(p, O_NONBLOCK) != 0) _exit(90);
         std::string junk(1 << 20, 'j');
         // Partial writes go on until one fails, which leaves the pipe full. The non-blocking flag
         // belongs to the open pipe end, so descriptor 2 shares it after dup2 and a write there
         // fails at once rather than waiting.
         while (write(p[1], junk.data(), junk.size()) > 0) {
         }
         dup2(p[1], 2);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EXIT(
        {
          r.break_stderr();
          write_stderr("[WARNING] capture: dropped\n");
          write_stderr_and_log("[WARNING] capture: dropped too\n");
          _exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
  // The three children append to the same log. Only the write_stderr_and_log text is expected
  // there, once per row, and it must be in the file before _exit, which flushes nothing.
  std::string each = "[WARNING] capture: dropped too\n";
  EXPECT_EQ(each + each + each, file());
}

TEST_F(messages, write_stderr_leaves_errno_alone) {
  stderr_capture err(dir.file("stderr"));
  errno = ERANGE;
  write_stderr("x\n");
  EXPECT_EQ(ERANGE, errno);
}

TEST_F(messages, fatal_error_names_the_errno_of_the_failure_not_of_its_own_writes) {
  EXPECT_DEATH(
      {
        errno = ENOSPC;
        fatal_error("[ERROR] capture: fork");
      },
      "^\\[ERROR\\] capture: fork: No space left on device\n$");
  EXPECT_EQ("[ERROR] capture: fork: No space left on device\n", file());
  // The log open fails (EISDIR) before the first piece; the report keeps ECHILD.
  disable_log();
  EXPECT_DEATH(
      {
        errno = ECHILD;
        fatal_error("[ERROR] capture: waitpid");
      },
      "cannot write .*: Is a directory\n\\[ERROR\\] capture: waitpid: No child processes\n$");
}

TEST_F(messages, a_failed_check_reports_its_condition_on_stderr_and_in_the_log) {
  int one = 1;
  EXPECT_DEATH(CAPTURE_CHECK(one == 2), "^capture-unix: assertion failed: one == 2\n$");
  EXPECT_DEATH(CAPTURE_CHECK_MSG(one == 2, "!\"overran buf\""), "capture-unix: assertion failed: !\"overran buf\"\n");
  EXPECT_EQ(
      "capture-unix: assertion failed: one == 2\n"
      "capture-unix: assertion failed: !\"overran buf\"\n",
      file());
}

}  // namespace
