/*
 * Gives tests what they need to run a program in a controlled environment and inspect what it left
 * behind. A typical test makes a temp_dir, builds an environment with capture_env, passes both to
 * run, then reads the captured output or files through the line helpers. Environments travel as
 * NAME=value strings, and run or env_block turns them into the null-terminated pointer arrays that
 * exec calls take. Missing files read as empty, whereas failures to set up a pipe, fork or
 * temporary directory throw.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tsupport {

std::string lib_path() { return TOLMARIX_LIB_PATH; }
std::string helper_path(const std::string& n) { return std::string(TOLMARIX_HELPER_DIR) + "/" + n; }
std::string tool_path(const std::string& n) { return std::string(TOLMARIX_TOOL_DIR) + "/" + n; }
std::string source_dir() { return TOLMARIX_SOURCE_DIR; }

bool proc_result::exited() const { return WIFEXITED(status); }
// Exit code and signal exclude each other: a child killed by SIGKILL gives -1 here and 9 from
// term_signal.
int proc_result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int proc_result::term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// The result points into the strings of v, so v must outlive it and stay unmodified.
static std::vector<char*> cvec(std::vector<std::string>& v) {
  std::vector<char*> r;
  for (auto& s : v) r.push_back(s.data());
  r.push_back(nullptr);
  return r;
}

proc_result run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
                const std::string& cwd, const std::string& stdin_data, int timeout_s) {
  std::vector<std::string> argv = argv_in, env = env_in;
  int out_p[2], err_p[2], in_p[2];
  // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies on 0, 1 and 2
  // survive. Without it the child would hold the write end of its own stdin and never see end of
  // file there.
  if (pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC) || pipe2(in_p, O_CLOEXEC))
    throw std::runtime_error("pipe");
  // A bare name is looked up in the PATH of the child's environment, not the caller's. Only prog
  // changes, so the child still sees argv[0] as given.
  std::string prog = argv.at(0);
  if (prog.find('/') == std::string::npos) {
    std::string path = "/usr/bin:/bin";
    for (auto& e : env)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
      std::string c = (d.empty() ? "." : d) + "/" + prog;
      if (access(c.c_str(), X_OK) == 0) { prog = c; break; }
    }
  }
  // Built before the fork, so the child has only system calls left to make.
  auto cargv = cvec(argv);
  auto cenv = cvec(env);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in_p[0], 0);
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    // 126 means the directory change failed and 127 that execve failed; a program exiting with
    // those codes itself looks the same.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // A process group of its own lets the time-out kill the child's descendants too.
    setpgid(0, 0);
    execve(prog.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never reach end of
  // file.
  close(in_p[0]);
  close(out_p[1]);
  close(err_p[1]);
  if (!stdin_data.empty()) {
    ssize_t w = write(in_p[1], stdin_data.data(), stdin_data.size());
    (void)w;
  }
  close(in_p[1]);
  proc_result r;
  r.pid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // Recomputed from the fixed deadline each round, so steady output or interrupted polls cannot
    // extend the time-out.
    int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The second kill covers a child that has not reached setpgid yet, when no group -pid exists.
    if (ms <= 0) { kill(-pid, SIGKILL); kill(pid, SIGKILL); break; }
    int n = poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t k = read(fds[i].fd, buf, sizeof buf);
        // poll ignores negative descriptors, so one stream can end while the other is still read.
        if (k <= 0) { close(fds[i].fd); fds[i].fd = -1; open_fds--; }
        else (i == 0 ? r.out : r.err).append(buf, k);
      }
    }
  }
  for (auto& f : fds) if (f.fd >= 0) close(f.fd);
  while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {}
  return r;
}

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolmarix-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, hence a writable, null-terminated copy.
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back(0);
  if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp");
  path_ = b.data();
}
temp_dir::~temp_dir() {
  std::error_code ec;
  // Make everything removable first (tests create unreadable files).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before increment, which is what opens a directory, so a mode 000 directory
    // can still be entered. Symlinks are skipped because chmod would follow them and alter the
    // target.
    if (!it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}
std::string temp_dir::write(const std::string& name, const std::string& content, mode_t mode) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    // The inner scope closes the file before returning; executing a script or program still open
    // for writing can fail with ETXTBSY.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // An explicit chmod gives the exact mode, whatever the umask.
  chmod(p.c_str(), mode);
  return p;
}
std::string temp_dir::mkdir(const std::string& name, mode_t mode) const {
  std::string p = file(name);
  std::filesystem::create_directories(p);
  chmod(p.c_str(), mode);
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> r;
  std::string s = read_file(path), line;
  std::stringstream ss(s);
  while (std::getline(ss, line)) r.push_back(line);
  return r;
}
bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Matching includes the "=", so removing PATH leaves a variable such as PATHEXT alone.
std::vector<std::string> without(std::vector<std::string> env, const std::string& name) {
  std::vector<std::string> r;
  for (auto& e : env)
    if (e.rfind(name + "=", 0) != 0) r.push_back(e);
  return r;
}
std::vector<std::string> with(std::vector<std::string> env, const std::string& name,
                              const std::string& value) {
  auto r = without(std::move(env), name);
  r.push_back(name + "=" + value);
  return r;
}

// Starts from a fresh list: of the caller's variables, only PATH and HOME are carried over.
// Entries in extra replace defaults of the same name, and those without "=" are ignored.
std::vector<std::string> capture_env(const std::string& log_path, const std::string& site_cc,
                                     const std::string& bin_dir,
                                     const std::vector<std::string>& extra) {
  const char* path = getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + std::string(getenv("HOME") ? getenv("HOME") : "/tmp"),
      "LD_PRELOAD=" + lib_path(),
      "TOLMARIX_LD_PRELOAD=" + lib_path(),
      "TOLMARIX_OUTPUT=" + log_path,
      "TOLMARIX_SITE_CC=" + site_cc,
  };
  if (!bin_dir.empty()) env.push_back("TOLMARIX_BIN=" + bin_dir);
  for (auto& e : extra) {
    auto eq = e.find('=');
    env = eq == std::string::npos ? env : with(env, e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

env_block::env_block(std::initializer_list<std::string> entries)
    : env_block(std::vector<std::string>(entries)) {}
env_block::env_block(const std::vector<std::string>& entries) {
  for (auto& e : entries) {
    storage_.emplace_back(e.begin(), e.end());
    storage_.back().push_back(0);
  }
  // Pointers are taken in a second pass, once storage_ has stopped growing.
  for (auto& s : storage_) ptrs_.push_back(s.data());
  ptrs_.push_back(nullptr);
}

std::vector<std::string> grep(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> r;
  for (auto& l : lines)
    if (l.find(needle) != std::string::npos) r.push_back(l);
  return r;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> r;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) r.push_back(l);
  return r;
}

// Each BEGIN opens a record and later lines fill the newest one; lines before the first BEGIN are
// dropped. Only END marks a record complete, so a writer cut short can be told apart.
std::vector<translator_record> read_translator_records(const std::string& path) {
  std::vector<translator_record> records;
  for (const std::string& line : read_lines(path)) {
    if (line.rfind("BEGIN ", 0) == 0) {
      records.emplace_back();
      records.back().pid = std::stol(line.substr(6));
    } else if (records.empty()) {
      continue;
    } else if (line.rfind("CWD ", 0) == 0) {
      records.back().cwd = line.substr(4);
    } else if (line.rfind("ARGV ", 0) == 0) {
      // Skips the field after ARGV and keeps the rest, spaces included: in "ARGV 0 -c" the search
      // from 5 finds the space at 6, leaving "-c".
      records.back().argv.push_back(line.substr(line.find(' ', 5) + 1));
    } else if (line.rfind("ENV ", 0) == 0) {
      records.back().env.push_back(line.substr(4));
    } else if (line == "END") {
      records.back().complete = true;
    }
  }
  return records;
}

}  // namespace tsupport
