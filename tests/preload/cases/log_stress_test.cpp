// Sixteen processes under the built library tracing long calls into one log
// at once: every line of every trace and command line must arrive whole.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr int writers = 16;
constexpr int calls = 200;

// As ft_log_writer builds them.
std::string payload(int w, int s) {
  if (s % 10 == 0) {
    std::size_t len = 8197 + (static_cast<std::size_t>(w * 1000 + s) * 7919) % (100000 - 8197 + 1);
    std::string head = tsupport::cat("P", w, "_", s, "_");
    return head + std::string(len - head.size(), static_cast<char>('a' + (w + s) % 26));
  }
  if (s % 7 == 3) return "x\nW" + std::to_string(w) + "_S" + std::to_string(s) + "_cont";
  return "short";
}

bool parse_tag(const std::string& text, std::size_t at, int* w, int* s, std::size_t* end) {
  if (text.compare(at, 1, "W") != 0) return false;
  char* e = nullptr;
  *w = static_cast<int>(std::strtol(text.c_str() + at + 1, &e, 10));
  if (*e != '_' || e[1] != 'S') return false;
  *s = static_cast<int>(std::strtol(e + 2, &e, 10));
  *end = static_cast<std::size_t>(e - text.c_str());
  return *w >= 0 && *w < writers && *s >= 0 && *s < calls;
}

TEST(log_stress, sixteen_traced_processes_never_tear_a_line) {
  tsupport::temp_dir dir;
  const std::string log = dir.file("build.log");
  std::vector<std::string> env = tsupport::capture_env(log, "ft-no-such-cc", "", {"TOLMARIX_DEBUG=1"});
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string prog = tsupport::helper_path("ft_log_writer");
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) {
    std::string ws = std::to_string(w), ns = std::to_string(calls);
    std::vector<char*> argv = {const_cast<char*>(prog.c_str()), ws.data(), ns.data(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execve(argv[0], argv.data(), cenv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::set<std::string> env_lines;
  for (auto& e : env) env_lines.insert("  " + e);
  const std::string text = tsupport::read_file(log);
  EXPECT_LT(text.size(), 100u << 20);
  // One pass over the physical lines. A payload with a line feed continues on
  // the next line, which must then be its own continuation.
  std::size_t pos = 0, long_args = 0, traces = 0;
  std::vector<std::string> bad;
  std::string expect_next;  // the continuation line that must come next, if any
  while (pos < text.size() && bad.size() < 5) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      bad.push_back("unterminated tail at " + std::to_string(pos));
      break;
    }
    std::string line = text.substr(pos, nl - pos);
    std::size_t at = pos;
    pos = nl + 1;
    if (!expect_next.empty()) {
      if (line != expect_next) bad.push_back("continuation at " + std::to_string(at) + ": " + line.substr(0, 80));
      expect_next.clear();
      continue;
    }
    int w, s;
    std::size_t end;
    const std::string file_prefix = "[CAPTURE] execve: file: /nonexistent-ft/";
    if (line.rfind(file_prefix, 0) == 0) {
      if (!parse_tag(line, file_prefix.size(), &w, &s, &end) || end != line.size())
        bad.push_back("trace line at " + std::to_string(at) + ": " + line.substr(0, 80));
      ++traces;
      continue;
    }
    if (line.rfind("  ARG: W", 0) == 0) {
      if (!parse_tag(line, 7, &w, &s, &end) || end != line.size())
        bad.push_back("tag argument at " + std::to_string(at) + ": " + line.substr(0, 80));
      continue;
    }
    if (line.rfind("  ARG: P", 0) == 0) {
      char* e = nullptr;
      w = static_cast<int>(std::strtol(line.c_str() + 8, &e, 10));
      s = static_cast<int>(std::strtol(e + 1, nullptr, 10));
      if (w < 0 || w >= writers || s < 0 || s >= calls || line != "  ARG: " + payload(w, s))
        bad.push_back("long argument at " + std::to_string(at) + ": " + line.substr(0, 80));
      ++long_args;
      continue;
    }
    if (line == "  ARG: short") continue;
    if (line == "  ARG: x") {
      // Which writer's continuation follows is known only from that line.
      std::size_t nl2 = text.find('\n', pos);
      std::string next = text.substr(pos, nl2 == std::string::npos ? std::string::npos : nl2 - pos);
      if (!parse_tag(next, 0, &w, &s, &end) || next != payload(w, s).substr(2))
        bad.push_back("argument continuation at " + std::to_string(pos) + ": " + next.substr(0, 80));
      pos = nl2 == std::string::npos ? text.size() : nl2 + 1;
      continue;
    }
    // "[pid] EXECUTING: W<w>_S<s> <payload>"
    std::size_t ex = line.find("] EXECUTING: ");
    if (line.rfind("[", 0) == 0 && ex != std::string::npos) {
      if (!parse_tag(line, ex + 13, &w, &s, &end))
        bad.push_back("command line at " + std::to_string(at) + ": " + line.substr(0, 80));
      else {
        std::string p = payload(w, s);
        std::string first = p.substr(0, p.find('\n'));
        if (line.substr(end) != " " + first)
          bad.push_back("command line at " + std::to_string(at) + ": " + line.substr(0, 80));
        if (p.find('\n') != std::string::npos) expect_next = p.substr(p.find('\n') + 1);
      }
      continue;
    }
    // The library's own short traces (pseudoheap sizing and the like) and its
    // dump of the child's environment.
    if (line.rfind("[CAPTURE] [pid=", 0) == 0 && line.size() < 200) continue;
    if (line == "ENVIRONMENT VARIABLES:" || env_lines.count(line)) continue;
    if (line.rfind("  TOLMARIX_", 0) == 0 && line.size() < 200 && line.find("[CAPTURE]") == std::string::npos) continue;
    bad.push_back("unknown line at " + std::to_string(at) + ": " + line.substr(0, 80));
  }
  EXPECT_EQ(std::vector<std::string>{}, bad);
  EXPECT_EQ(static_cast<std::size_t>(writers * calls), traces);
  EXPECT_EQ(static_cast<std::size_t>(writers * calls / 10), long_args);
}

}  // namespace

namespace {

// The log's descriptor is kept between calls: a program that closes every
// descriptor, puts its own file on every low and high number, and spawns
// from several threads at once still gets every line, whole, in the log, and
// its own descriptors stay open and unwritten.
TEST(log_stress, a_program_that_closes_and_reuses_descriptors_loses_no_line_and_no_descriptor) {
  tsupport::temp_dir dir;
  const std::string log = dir.file("build.log");
  auto r = tsupport::run({tsupport::helper_path("fd_juggler"), dir.file("mine")},
                         tsupport::capture_env(log, "ft-no-such-cc", ""), dir.path());
  ASSERT_EQ(0, r.exit_code()) << r.err;
  EXPECT_EQ("OK\n", r.out);
  EXPECT_EQ("", r.err);
  // The spawns' lines carry the program's pid, a fork or vfork child's its own.
  const std::string tail = "] EXECUTING: /bin/true";
  std::size_t executing = 0;
  for (const std::string& line : tsupport::lines_of(tsupport::read_file(log))) {
    bool whole = line.size() > tail.size() + 1 && line[0] == '[' &&
                 line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                 line.find_first_not_of("0123456789", 1) == line.size() - tail.size();
    EXPECT_TRUE(whole) << line;
    executing += whole;
  }
  EXPECT_EQ(3u * 3u + 4u * 20u, executing);
  EXPECT_EQ("mine\n", tsupport::read_file(dir.file("mine")));
}

}  // namespace
