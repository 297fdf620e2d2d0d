// Many processes appending to one build log through the message functions:
// every command line, however long and whatever line feeds its arguments
// hold, must arrive whole, with other processes' lines only between lines.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "log/log.h"
#include "test_support.h"

namespace {

using namespace capture;

// Together the two constants give 32000 records, enough for the appends of the processes to
// overlap many times.
constexpr int writers = 16;
constexpr int lines_per_writer = 2000;

// The argument vector of line s of writer w. Most are short; every 97th holds
// one argument of 8,197 to 100,000 bytes; every 31st holds line feeds.
std::vector<std::string> args_for(int w, int s) {
  std::string tag = tsupport::cat("T", w, "_", s);
  if (s % 97 == 0) {
    std::size_t len;
    if (s == 0)
      len = w % 2 ? 100000 : 8197;
    else
      len = 8197 + (static_cast<std::size_t>(w * lines_per_writer + s) * 7919) % (100000 - 8197);
    return {tag, "-I" + std::string(len, static_cast<char>('a' + (w + s) % 26)), "-c", "x.c"};
  }
  if (s % 31 == 5) return {tag, "-c", "echo a; \\\necho b\n\nend", "x\ny"};
  return {tag, "-c", "-DW=" + std::to_string(w), "src/file " + std::to_string(s) + ".c"};
}

std::string rendered(int pid, int w, int s) {
  std::string line = tsupport::cat("[", pid, "] EXECUTING: ");
  bool first = true;
  for (const std::string& a : args_for(w, s)) {
    if (!first) line += ' ';
    first = false;
    line += a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
  }
  return line + "\n";
}

[[noreturn]] void run_writer(int w, int start_fd) {
  char go;
  // Blocks until no process holds the write end of the pipe any more. The resulting end of file
  // returns 0 and is the start signal; only an error ends the writer.
  if (read(start_fd, &go, 1) < 0) _exit(3);
  // Drops log state inherited through fork, so each writer opens its own descriptor.
  build_log_reset();
  for (int s = 0; s < lines_per_writer; ++s) {
    std::vector<std::string> a = args_for(w, s);
    // Points into the strings of a, which must stay alive and unchanged until the line is logged.
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    log_command_line("EXECUTING", argv.data());
  }
  build_log_close();
  // _exit skips the exit handlers and the test framework's cleanup, which belong to the parent.
  _exit(0);
}

TEST(concurrent_append, sixteen_processes_never_tear_a_line_of_another) {
  tsupport::temp_dir dir;
  const std::string path = dir.file("build.log");
  build_log_path = path.c_str();
  build_log_reset();
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::map<int, int> writer_of_pid;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // An inherited write end left open here would keep the end of file from arriving, and this
      // writer would wait for itself.
      close(start[1]);
      run_writer(w, start[0]);
    }
    writer_of_pid[pid] = w;
  }
  close(start[0]);
  close(start[1]);  // all writers start together
  for (int i = 0; i < writers; ++i) {
    int status = 0;
    pid_t pid = wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer pid " << pid;
  }
  build_log_path = nullptr;

  const std::string log = tsupport::read_file(path);
  EXPECT_LT(log.size(), 100u << 20);
  // The sequence number each writer must show next. Writers may interleave freely, but the records
  // of one writer have to appear in order, without gaps or repeats.
  std::vector<int> next_seq(writers, 0);
  std::size_t pos = 0, records = 0;
  std::string failure;
  while (pos < log.size() && failure.empty()) {
    // "[pid] EXECUTING: T<w>_<s> ..."
    std::size_t close_br = log.find("] EXECUTING: T", pos);
    // The value -1 is no child's process id, so text that does not begin with a bracket fails the
    // lookup below.
    int pid = close_br == std::string::npos || log[pos] != '[' ? -1 : std::atoi(log.c_str() + pos + 1);
    auto it = writer_of_pid.find(pid);
    if (it == writer_of_pid.end()) {
      failure = "no record starts at offset " + std::to_string(pos) + ": " + log.substr(pos, 80);
      break;
    }
    int w = it->second;
    // "] EXECUTING: T" has 14 characters, so this is the first digit of the writer number.
    std::size_t tag = close_br + 14;
    int tw = std::atoi(log.c_str() + tag);
    int s = std::atoi(log.c_str() + log.find('_', tag) + 1);
    if (tw != w || s != next_seq[w]) {
      failure = "writer " + std::to_string(w) + " record " + std::to_string(s) + " out of order at offset " +
                std::to_string(pos);
      break;
    }
    std::string expected = rendered(pid, w, s);
    if (log.compare(pos, expected.size(), expected) != 0) {
      failure = "record " + std::to_string(w) + "_" + std::to_string(s) + " torn at offset " + std::to_string(pos);
      break;
    }
    ++next_seq[w];
    ++records;
    // Advances by the length of the expected record and not to the next line feed, because
    // arguments may contain line feeds themselves.
    pos += expected.size();
  }
  EXPECT_EQ("", failure);
  // The loop alone would accept a log that ends early, so the totals prove that no record at the
  // end is missing.
  EXPECT_EQ(static_cast<std::size_t>(writers * lines_per_writer), records);
  EXPECT_EQ(std::vector<int>(writers, lines_per_writer), next_seq);
}

}  // namespace
