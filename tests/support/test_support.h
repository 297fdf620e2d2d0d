// Test support shared by unit, preload and e2e tests: running real processes,
// temporary directories, environment blocks and paths to the built artifacts.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tsupport {

// The parts (texts and numbers) one after another: cat("S", i, ".java").
// Written by appending, never "text" + std::to_string(i): a literal put in
// front of a temporary string makes gcc 12 at -O3 warn (-Wrestrict) inside
// the standard library.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Paths of the built artifacts.
std::string lib_path();                         // build/lib/libtolmarix-capture.so
std::string helper_path(const std::string& n);  // build/tests/helpers/<n>
std::string tool_path(const std::string& n);    // build/bin/<n>
std::string source_dir();

struct proc_result {
  int status = -1;  // raw waitpid status
  pid_t pid = -1;   // the process run started
  std::string out;
  std::string err;
  bool exited() const;
  int exit_code() const;  // -1 when not exited normally
  int term_signal() const;  // 0 when not signalled
};

// Runs argv with exactly the environment env (no PATH search unless argv[0]
// holds no '/', then PATH of env is searched). Kills it after timeout_s.
proc_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& cwd = "", const std::string& stdin_data = "",
                int timeout_s = 120);

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to name (creating directories), with the given mode.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const;
  std::string mkdir(const std::string& name, mode_t mode = 0755) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// The lines of a text (a process's output), without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
std::vector<std::string> read_lines(const std::string& path);
bool file_exists(const std::string& path);
// The lines that begin with prefix, in order.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix);

// One run of the fake translator as it recorded itself: BEGIN pid, CWD, ARGV i
// a, ENV e, END (complete once END was read).
struct translator_record {
  long pid = 0;
  std::string cwd;
  std::vector<std::string> argv, env;
  bool complete = false;
};
std::vector<translator_record> read_translator_records(const std::string& path);

// The environment a build under the capture typically has: the library in
// LD_PRELOAD and TOLMARIX_LD_PRELOAD, the log at log_path, site compilers
// `site_cc`, TOLMARIX_BIN at bin_dir (when not empty), PATH from this process.
// Entries in extra override (same name) or are appended.
std::vector<std::string> capture_env(const std::string& log_path, const std::string& site_cc,
                                     const std::string& bin_dir,
                                     const std::vector<std::string>& extra = {});
// env with the entries of NAME removed.
std::vector<std::string> without(std::vector<std::string> env, const std::string& name);
// env with NAME=value set (replacing an existing entry).
std::vector<std::string> with(std::vector<std::string> env, const std::string& name,
                              const std::string& value);

// A null-terminated array of mutable C strings for unit tests.
class env_block {
 public:
  env_block(std::initializer_list<std::string> entries);
  explicit env_block(const std::vector<std::string>& entries);
  env_block(const env_block&) = delete;
  env_block& operator=(const env_block&) = delete;
  char** data() { return ptrs_.data(); }
  std::size_t size() const { return ptrs_.size() - 1; }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> ptrs_;
};

// Lines of the build log that contain needle.
std::vector<std::string> grep(const std::vector<std::string>& lines, const std::string& needle);

}  // namespace tsupport
