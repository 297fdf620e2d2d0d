// tolmarix-build: runs a build with the capture library preloaded and the
// TOLMARIX_* settings in place, returns the build's status and writes the
// compilation database. Every capture gets its own run directory (0700,
// unpredictable name) under OUTPUT/.tolmarix; the newest few are kept.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "build_process.h"
#include "compdb.h"
#include "outdir.h"

extern char** environ;

namespace {

using tbuild::failure;

// Status for failures of the driver itself, as env(1) and timeout(1) do.
constexpr int k_exit_driver = 125;
constexpr int k_exit_cannot_run = 126;
constexpr int k_exit_not_found = 127;

// Compiler names only: a version is a digit, 1 or 2 and a digit (gcc-12,
// clang-14) or digit.digit (gcc-4.9), never a word, so that gcc-ar, gcc-nm,
// clang-tidy, clang-format and scripts named gcc-*.sh are no compiles.
constexpr const char* k_default_site_cc =
    "gcc;g++;cc;c++;c89;c99;clang;clang++;"
    "gcc-?;gcc-1?;gcc-2?;gcc-?.?;g++-?;g++-1?;g++-2?;g++-?.?;"
    "clang-?;clang-1?;clang-2?;clang++-?;clang++-1?;clang++-2?;"
    "*-gcc;*-gcc-?;*-gcc-1?;*-gcc-2?;*-gcc-?.?;*-g++;*-g++-?;*-g++-1?;*-g++-2?;*-g++-?.?;"
    "*-clang;*-clang++;javac";
// No real compiler has this path, and an entry before the compiler's path that
// carries TEMPLATE sends every javac through the translator's argument file.
constexpr const char* k_default_java_config = "/nonexistent/template-javac#TEMPLATE###";
constexpr const char* k_usage = "usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]";

void say(const std::string& text) { std::cerr << "tolmarix-build: " << text << "\n"; }

std::string errno_text() { return std::strerror(errno); }

// "1 entry", "2 entries".
std::string count_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct settings {
  std::string output = ".";                       // the output directory
  std::string db_name = "compile_commands.json";  // the database file in it
  std::string from;
  std::string site_cc;
  std::vector<std::string> add_site_cc;
  std::string wrappers = tbuild::k_default_wrappers;
  std::vector<std::string> disengage;
  std::string java_config = k_default_java_config;
  std::vector<std::string> include, exclude;
  bool all = false;
  bool debug = false;
  bool quiet = false;
  bool quiet_log = false;
  bool live_line = false;
  bool replace = false;
  bool no_vfork = false;
  std::size_t keep_runs = 5;
  double late_wait = 3;
  int java_buf_size = 0;  // 0: leave TOLMARIX_JAVA_CMD_LINE_BUF_SIZE unset
  std::vector<std::string> command;
};

// Informational lines go away with --quiet; warnings and errors never do.
struct console {
  bool quiet = false;
  void info(const std::string& text) const {
    if (!quiet) say(text);
  }
  void warn(const std::string& text) const { say("warning: " + text); }
};

struct suite {
  std::string bin_dir, library, translator;
};

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

std::string dir_name(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ';');)
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string join_list(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

suite locate_suite() {
  suite s;
  std::string exe = real_path("/proc/self/exe");
  if (exe.empty()) throw failure{"cannot find my own location: " + errno_text()};
  s.bin_dir = dir_name(exe);
  s.library = real_path(s.bin_dir + "/../lib/libtolmarix-capture.so");
  if (s.library.empty())
    throw failure{"capture library not found: " + s.bin_dir + "/../lib/libtolmarix-capture.so: " + errno_text()};
  if (s.library.find_first_of(" :") != std::string::npos)
    throw failure{"the capture library's path holds a blank or a colon, which LD_PRELOAD cannot carry: " + s.library};
  s.translator = s.bin_dir + "/tolmarix-translate";
  if (access(s.translator.c_str(), X_OK) != 0)
    throw failure{"translator not found: " + s.translator + ": " + errno_text()};
  return s;
}

// The user's LD_PRELOAD items, without our library (blanks and ':' separate).
std::vector<std::string> user_preload(const std::string& value, const std::string& library) {
  std::vector<std::string> out;
  std::istringstream items(value);
  for (std::string item; items >> item;)
    for (std::size_t i = 0, j; i <= item.size(); i = j + 1) {
      j = item.find(':', i);
      if (j == std::string::npos) j = item.size();
      std::string one = item.substr(i, j - i);
      if (!one.empty() && one != library && real_path(one) != library) out.push_back(one);
    }
  return out;
}

// The site compilers the library matches: the compilers and the wrappers, so
// that a wrapped compile is translated once, as the wrapper's run, and what
// the wrapper starts is a compiler's descendant.
std::string site_compilers(const settings& s) {
  std::string site = s.site_cc.empty() ? k_default_site_cc : s.site_cc;
  for (const auto& extra : s.add_site_cc) site += ";" + extra;
  for (const auto& w : split_list(s.wrappers)) site += ";" + w;
  return site;
}

// The library's settings for a build whose run directory is run.
std::vector<std::string> capture_settings(const settings& s, const suite& su, const std::string& run) {
  std::vector<std::string> env = {"TOLMARIX_LD_PRELOAD=" + su.library,
                                  "TOLMARIX_SITE_CC=" + site_compilers(s),
                                  "TOLMARIX_BIN=" + su.bin_dir,
                                  "TOLMARIX_EMIT=" + run + "/emit",
                                  "TOLMARIX_OUTPUT=" + run + "/build.log",
                                  "TOLMARIX_TEMP=" + run + "/temp",
                                  "TOLMARIX_JAVA_CONFIG=" + s.java_config,
                                  "TOLMARIX_COMPILER_PATH_MISMATCH_FILE=" + run + "/java-path-mismatch",
                                  "TOLMARIX_JAVA14_WARNING_FILE=" + run + "/java14-warning",
                                  "TOLMARIX_IS_COMPILER=0",
                                  "TOLMARIX_IS_COMPILER_DESCENDANT=0",
                                  "TOLMARIX_TOP_PROCESS=1"};
  if (!s.disengage.empty()) env.push_back("TOLMARIX_DISENGAGE_EXES=" + join_list(s.disengage, ";"));
  if (s.debug) env.push_back("TOLMARIX_DEBUG=1");
  if (s.quiet_log) env.push_back("TOLMARIX_ZERO_VERBOSITY=1");
  // A build's vfork stays a vfork: as a fork it copies the page tables of the
  // calling process (gcc starts cc1 and as this way), on every compile.
  if (!s.no_vfork) env.push_back("TOLMARIX_USING_VFORK=1");
  if (s.java_buf_size > 0) env.push_back("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=" + std::to_string(s.java_buf_size));
  return env;
}

// The build's environment: ours without any TOLMARIX_* it inherited (a build
// started from a captured build gets this capture's settings only), then the
// settings the library reads.
std::vector<std::string> build_environment(const settings& s, const suite& su, const std::string& run) {
  std::vector<std::string> env;
  std::vector<std::string> preload = {su.library};
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("TOLMARIX", 0) == 0) continue;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      for (auto& p : user_preload(entry.substr(11), su.library)) preload.push_back(std::move(p));
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("LD_PRELOAD=" + join_list(preload, " "));
  for (auto& e : capture_settings(s, su, run)) env.push_back(std::move(e));
  return env;
}

// Where execvp would find the command, or empty (errno tells why).
std::string find_command(const std::string& cmd) {
  if (cmd.find('/') != std::string::npos) {
    // As execve would answer, before anything is made for the build.
    struct stat st;
    if (stat(cmd.c_str(), &st) != 0) return {};
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return S_ISREG(st.st_mode) && access(cmd.c_str(), X_OK) == 0 ? cmd : std::string();
  }
  std::string path = std::getenv("PATH") ? env_value("PATH") : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  for (std::size_t i = 0, j; i <= path.size(); i = j + 1) {
    j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string candidate = (j == i ? "." : path.substr(i, j - i)) + "/" + cmd;
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    first_error = EACCES;
  }
  errno = first_error;
  return {};
}

// Lines of a growing file of the run directory, counted as they arrive.
class line_counter {
 public:
  line_counter(int dir, std::string name, std::string needle = "\n")
      : dir_(dir), name_(std::move(name)), needle_(std::move(needle)) {}
  std::size_t count() {
    if (fd_.get() < 0) fd_ = tbuild::unique_fd(openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    for (ssize_t n; fd_.get() >= 0 && (n = read(fd_.get(), buf_.data(), buf_.size())) > 0;) {
      carry_.append(buf_.data(), static_cast<std::size_t>(n));
      for (std::size_t at; (at = carry_.find(needle_)) != std::string::npos;) {
        ++count_;
        carry_.erase(0, at + needle_.size());
      }
      if (carry_.size() > needle_.size()) carry_.erase(0, carry_.size() - needle_.size());
    }
    return count_;
  }

 private:
  int dir_;
  std::string name_, needle_, carry_;
  std::vector<char> buf_ = std::vector<char>(65536);  // not on the stack: a small one must do
  tbuild::unique_fd fd_;
  std::size_t count_ = 0;
};

struct capture_result {
  std::vector<tbuild::record> records;
  std::size_t bad_lines = 0;
};

capture_result parse_capture(const std::string& text) {
  capture_result r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (auto rec = tbuild::parse_record(line))
      r.records.push_back(std::move(*rec));
    else
      ++r.bad_lines;
  }
  return r;
}

capture_result read_capture(int run_dir) {
  return parse_capture(tbuild::read_at(run_dir, std::string("emit/") + tbuild::k_capture_db_name).text);
}

// The capture database, created with the run and held open: a build that
// removes the run directory (a git clean of an output directory inside the
// source tree) leaves what was recorded readable here.
tbuild::unique_fd hold_records(int run_fd) {
  return tbuild::unique_fd(openat(run_fd, (std::string("emit/") + tbuild::k_capture_db_name).c_str(),
                                  O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

std::string held_text(int fd) {
  std::string text;
  std::vector<char> buf(65536);  // not on the stack: 32 KiB of it must do (clang inlines this into capture)
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

bool removed_during_build(int run_fd) {
  struct stat st;
  return fstat(run_fd, &st) == 0 && st.st_nlink == 0;
}

struct log_counts {
  bool exists = false;
  std::size_t translator_failures = 0;
  std::size_t errors = 0;
};

log_counts read_log(int run_dir) {
  log_counts c;
  auto f = tbuild::read_at(run_dir, "build.log");
  c.exists = f.kind == tbuild::existing_file::ours && !f.text.empty();
  std::istringstream in(f.text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("tolmarix-translate exited with non-zero status", 0) == 0 ||
        line.rfind("tolmarix-translate died", 0) == 0)
      ++c.translator_failures;
    else if (line.rfind("[ERROR]", 0) == 0 || line.rfind("capture-unix: assertion failed", 0) == 0)
      ++c.errors;
  }
  return c;
}

struct database_result {
  std::size_t entries = 0, kept = 0;
  bool backed_up = false;
  std::map<tbuild::left_out, std::size_t> earlier_left;  // earlier entries the rules leave out now
};

// The earlier database as entries; one that cannot be read is renamed to a
// name no later run writes (nullopt), and the user is told.
std::optional<std::vector<tbuild::entry>> earlier_entries(const tbuild::output_dir& out, const std::string& name,
                                                          const tbuild::existing_file& f, const console& con) {
  try {
    return tbuild::from_json(nlohmann::json::parse(f.text));
  } catch (const std::exception& e) {
    std::string kept = tbuild::keep_aside(out.dir.get(), name, "unreadable");
    con.warn("the earlier " + out.path + "/" + name + " cannot be read (" + e.what() + "); it is kept as " + out.path +
             "/" + kept + " and a new one is written");
    return std::nullopt;
  }
}

// Merges (unless --replace) with the earlier database, which is kept as .bak.
database_result write_database(const settings& s, const tbuild::output_dir& out,
                               const std::vector<tbuild::entry>& current, const tbuild::db_options& options,
                               const console& con) {
  database_result r;
  std::vector<tbuild::entry> previous;
  const std::string& name = s.db_name;
  auto f = tbuild::read_at(out.dir.get(), name);
  if (f.kind == tbuild::existing_file::foreign)
    con.warn("the earlier " + out.path + "/" + name + " is " + f.why + "; it is not merged");
  if (f.kind == tbuild::existing_file::ours) {
    auto earlier =
        s.replace ? std::optional<std::vector<tbuild::entry>>(std::in_place) : earlier_entries(out, name, f, con);
    if (earlier) {
      auto still = tbuild::filter_earlier(std::move(*earlier), options);
      previous = std::move(still.entries);
      r.earlier_left = std::move(still.left);
      tbuild::write_at(out.dir.get(), name + ".bak", f.text);
      r.backed_up = true;
    }
  }
  auto all = tbuild::merge(previous, current);
  r.entries = all.size();
  r.kept = all.size() - std::min(all.size(), current.size());
  tbuild::write_at(out.dir.get(), name,
                   tbuild::to_json(all).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  return r;
}

std::string absolute(const std::string& p) {
  char cwd[PATH_MAX];
  return tbuild::join_path(getcwd(cwd, sizeof cwd) ? cwd : "/", p);
}

tbuild::db_options database_options(const settings& s) {
  tbuild::db_options o;
  o.all = s.all;
  for (const auto& d : s.include) o.include.push_back(absolute(d));
  for (const auto& d : s.exclude) o.exclude.push_back(absolute(d));
  o.wrappers = split_list(s.wrappers);
  o.path = env_value("PATH");
  return o;
}

// A filter that names no directory (a typing error, or a file) can only
// leave everything out, or nothing: say so.
void warn_about_filters(const settings& s, const console& con) {
  auto check = [&](const char* option, const std::vector<std::string>& dirs, const char* effect) {
    for (const auto& d : dirs) {
      struct stat st;
      if (stat(d.c_str(), &st) != 0)
        con.warn(std::string(option) + " " + d + ": no such directory, so " + effect);
      else if (!S_ISDIR(st.st_mode))
        con.warn(std::string(option) + " " + d + ": not a directory, so " + effect);
    }
  };
  check("--include", s.include, "no source is below it");
  check("--exclude", s.exclude, "it leaves nothing out");
}

std::string counts_text(const std::map<tbuild::left_out, std::size_t>& counts) {
  static const std::map<tbuild::left_out, const char*> names = {
      {tbuild::left_out::preprocess_only, "preprocess-only"},
      {tbuild::left_out::source_gone, "source gone (probes)"},
      {tbuild::left_out::directory_gone, "directory gone (probes)"},
      {tbuild::left_out::no_source_file, "of /dev/null or standard input (option probes)"},
      {tbuild::left_out::not_utf8, "not UTF-8"},
      {tbuild::left_out::filtered, "filtered by --include/--exclude"}};
  std::string out;
  for (const auto& [why, n] : counts) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + names.at(why);
  return out;
}

struct report {
  const settings& s;
  const console& con;
  std::string db_path, run_path;
  capture_result cap;
  tbuild::database db;
  database_result written;
};

void report_database(const report& r) {
  for (const auto& name : r.db.not_utf8) r.con.warn("left out of " + r.s.db_name + ", its name is not UTF-8: " + name);
  r.con.info("compiler runs recorded: " + std::to_string(r.cap.records.size()) + " (" +
             std::to_string(r.db.runs_without_source) + " without a source file, e.g. link-only)");
  r.con.info("compile commands captured: " + std::to_string(r.db.entries.size()));
  warn_about_filters(r.s, r.con);
  if (!r.db.left.empty())
    r.con.info("left out: " + counts_text(r.db.left) +
               (r.db.left.count(tbuild::left_out::preprocess_only) || r.db.left.count(tbuild::left_out::source_gone) ||
                        r.db.left.count(tbuild::left_out::directory_gone)
                    ? " (--all keeps preprocess-only runs and gone sources)"
                    : ""));
  if (!r.written.earlier_left.empty())
    r.con.info("left out of the earlier database: " + counts_text(r.written.earlier_left));
  if (!r.db.kept_all.empty()) r.con.info("kept by --all: " + counts_text(r.db.kept_all));
  if (r.cap.bad_lines) r.con.warn("unreadable capture records: " + std::to_string(r.cap.bad_lines));
  r.con.info("compilation database: " + r.db_path + " (" + count_of(r.written.entries, "entry", "entries") +
             (r.written.kept ? ", " + std::to_string(r.written.kept) + " kept from the earlier database" : "") +
             (r.written.backed_up ? "; the earlier one is in " + r.db_path + ".bak" : "") + ")");
}

// Builds and writes the database of a run directory under the output lock.
report make_database(const settings& s, const console& con, const tbuild::output_dir& out, int run_fd,
                     const std::string* records = nullptr) {
  report r{s, con, out.path + "/" + s.db_name, {}, records ? parse_capture(*records) : read_capture(run_fd), {}, {}};
  auto options = database_options(s);
  r.db = tbuild::build_database(r.cap.records, options);
  auto lock = tbuild::lock_output(out, [&] { con.info("waiting for another capture writing " + r.db_path); });
  r.written = write_database(s, out, r.db.entries, options, con);
  tbuild::prune_runs(out, s.keep_runs);
  return r;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal " + std::to_string(sig);
  }
}

// How the build ended, as a shell reports it: 128 + N is signal N.
std::string build_status_text(int status) {
  int sig = status - 128;
  const char* name = sig > 0 && sig < NSIG ? sigabbrev_np(sig) : nullptr;
  if (!name) return "build exited with status " + std::to_string(status);
  return "build ended by SIG" + std::string(name) + " (status " + std::to_string(status) + ")";
}

void report_build(const console& con, const tbuild::build_outcome& b, std::size_t records_now) {
  std::string how = build_status_text(b.status);
  if (b.forwarded && !b.from_terminal)
    say("interrupted: " + signal_name(b.forwarded) +
        " passed on to the build; the database holds what was "
        "compiled before it stopped");
  else if (how.rfind("build ended by", 0) == 0)  // Ctrl-C on a terminal reaches the build, not us
    how += "; the database holds what was compiled before it stopped";
  con.info(how);
  std::size_t late = records_now - std::min(records_now, b.records_at_end);
  if (late)
    con.info(std::to_string(late) + " compile" + (late == 1 ? "" : "s") +
             " started after the build's top process ended; all of them are in the database");
  if (!b.left_running.empty()) {
    std::string pids;
    for (pid_t p : b.left_running) pids += " " + std::to_string(p);
    con.warn(count_of(b.left_running.size(), "process", "processes") +
             " of the build still running after the wait:" + pids +
             ". The capture has ended for them: they run on without it, and what they compile from now on is "
             "recorded nowhere, in this capture or a later one (a build server started here, such as sccache's or "
             "Bazel's, serves later builds uncaptured). Stop such a server before a capture (sccache --stop-server, "
             "bazel shutdown) to have its compiles recorded.");
  }
}

void report_run(const report& r, const log_counts& log, const std::string& run_path) {
  r.con.info("translator failures: " + std::to_string(log.translator_failures));
  if (log.errors) r.con.warn("errors in the build log: " + std::to_string(log.errors));
  r.con.info("build log: " + run_path + "/build.log" + (log.exists ? "" : " (nothing was logged)"));
  r.con.info("capture database: " + run_path + "/emit/" + tbuild::k_capture_db_name);
}

// A build log that could not be written ends the processes that needed it (a
// capture that silently loses lines is worse): when the build failed, say so,
// with the cause and who was ended, from the library's lines beside the log.
void report_lost_log(const console& con, int run_dir, const std::string& run_path, int status) {
  if (status == 0) return;
  const std::string head = "[ERROR] capture: cannot write build log ";
  std::string cause;
  std::vector<std::string> ended;
  std::istringstream in(tbuild::read_at(run_dir, tbuild::k_lost_log).text);
  for (std::string line; std::getline(in, line);) {
    std::size_t pid = line.rfind(" (pid ");
    std::size_t colon = pid == std::string::npos ? pid : line.rfind(": ", pid);
    if (line.rfind(head, 0) != 0 || colon == std::string::npos || colon < head.size()) continue;
    if (cause.empty()) cause = line.substr(colon + 2, pid - colon - 2);
    ended.push_back(line.substr(pid + 2, line.size() - pid - 3));  // "pid N, program"
  }
  const std::string log = run_path + "/build.log";
  if (ended.empty()) {
    struct statvfs fs;
    if (fstatvfs(run_dir, &fs) == 0 && fs.f_bavail == 0)
      con.warn("the capture's build log " + log + " could not be written: its file system is full");
    return;
  }
  std::string who;
  constexpr std::size_t k_named = 10;
  for (std::size_t i = 0; i < ended.size() && i < k_named; ++i) who += (i ? ", " : "") + ended[i];
  if (ended.size() > k_named) who += " and " + std::to_string(ended.size() - k_named) + " more";
  con.warn("the capture's build log " + log + " could not be written (" + cause + "); ended by it: " + who);
}

// The one line of -q; what is the build's status, or where --from read.
void quiet_summary(const report& r, const std::string& what) {
  if (!r.con.quiet) return;
  auto count = [](const std::map<tbuild::left_out, std::size_t>& m) {
    auto at = m.find(tbuild::left_out::filtered);
    return at == m.end() ? 0 : at->second;
  };
  std::size_t filtered = count(r.db.left) + count(r.written.earlier_left);
  std::string left = filtered ? ", " + std::to_string(filtered) + " left out by --include/--exclude" : "";
  say(what + ", " + count_of(r.db.entries.size(), "compile command", "compile commands") + left + "; " + r.db_path +
      " (" + count_of(r.written.entries, "entry", "entries") + ")");
}

// The build writes to the same terminal, so the live line is drawn only when
// asked for, and never where escape sequences mean nothing.
std::function<std::string()> progress_of(const settings& s, line_counter& records, line_counter& runs) {
  std::string term = env_value("TERM");
  if (!s.live_line || !isatty(2) || term.empty() || term == "dumb") return {};
  return [&] {
    // Without command lines in the build log, the processes are counted as they run.
    std::string processes = s.quiet_log ? count_of(tbuild::processes_below(), "process", "processes") + " running"
                                        : count_of(runs.count(), "process", "processes") + " started";
    return "tolmarix-build: " + count_of(records.count(), "compile", "compiles") + " captured, " + processes;
  };
}

// The capture is over once the build and the wait for its last processes
// are: the build log loses every write permission, which tells each process
// of the build that outlives it (a build server) to leave no trace of it from
// then on; a log nobody wrote is made for the purpose. The survivors are
// recorded, so that no later capture prunes the run directory under them.
void end_capture(int run_fd, const tbuild::build_outcome& b) {
  tbuild::unique_fd log(openat(run_fd, "build.log", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (log.get() >= 0) (void)fchmod(log.get(), 0444);
  if (!b.left_running.empty()) {
    try {
      tbuild::record_survivors(run_fd, b.left_running);
    } catch (const failure&) {
      // The run directory went with the build: nothing to keep.
    }
  }
}

// The build removed the run directory (and with it, often, the output
// directory): the user is told, and the database is written from what the
// held records kept, into the output directory made again.
std::optional<tbuild::output_dir> after_removed_run(const settings& s, const console& con, const tbuild::run_dir& run) {
  if (!removed_during_build(run.fd.get())) return std::nullopt;
  con.warn("the capture's run directory " + run.path +
           " was removed while the build ran (the build cleaned it away, e.g. a git clean of an output directory "
           "inside the source tree): its build log is lost and compiles after the removal were not recorded; the "
           "database is written from what was recorded before. Put the output directory (-o) outside what the "
           "build removes.");
  return tbuild::open_output(s.output);
}

// After the build: the database, then the summary (whatever becomes of the
// console, the database is written).
int finish(const settings& s, const console& con, const tbuild::output_dir& out, const tbuild::run_dir& run,
           const tbuild::build_outcome& b, std::size_t records_now, int held_records) {
  int status = b.status;
  try {
    std::optional<tbuild::output_dir> again = after_removed_run(s, con, run);
    std::string held = again && held_records >= 0 ? held_text(held_records) : std::string();
    report r = make_database(s, con, again ? *again : out, run.fd.get(), again ? &held : nullptr);
    report_build(con, b, records_now);
    report_database(r);
    report_run(r, read_log(run.fd.get()), run.path);
    report_lost_log(con, run.fd.get(), run.path, status);
    quiet_summary(r, build_status_text(status));
  } catch (const failure& f) {
    // The build's own failure outranks ours; its status must not be lost.
    report_build(con, b, records_now);
    say(f.text);
    say("capture database: " + run.path + "/emit/" + tbuild::k_capture_db_name);
    report_lost_log(con, run.fd.get(), run.path, status);
    return status != 0 ? status : k_exit_driver;
  }
  return status;
}

// The lost-log file is kept only when it holds something, or while processes
// of the build may still write it.
void drop_empty_lost_log(int run_fd, const tbuild::build_outcome& b) {
  struct stat lost;
  if (b.left_running.empty() && fstatat(run_fd, tbuild::k_lost_log, &lost, AT_SYMLINK_NOFOLLOW) == 0 &&
      lost.st_size == 0)
    unlinkat(run_fd, tbuild::k_lost_log, 0);
}

int capture(const settings& s, const console& con) {
  suite su = locate_suite();
  std::string found = find_command(s.command[0]);
  if (found.empty()) {
    int err = errno;
    say("cannot run " + s.command[0] + ": " + std::strerror(err));
    return err == ENOENT ? k_exit_not_found : k_exit_cannot_run;
  }
  tbuild::output_dir out = tbuild::open_output(s.output);
  tbuild::run_dir run;
  tbuild::build_outcome b;
  tbuild::unique_fd held_records;
  line_counter records(-1, ""), runs(-1, "");
  try {
    run = tbuild::make_run_dir(out);
    held_records = hold_records(run.fd.get());
    records = line_counter(run.fd.get(), std::string("emit/") + tbuild::k_capture_db_name);
    runs = line_counter(run.fd.get(), "build.log", "] EXECUTING: ");
    // Started by a preloaded shell's exec, so that the library sees the
    // command too: a build command that is itself a compile is translated.
    tbuild::build_request rq{{"/bin/sh", "-c", "exec \"$@\"", "sh"},
                             build_environment(s, su, run.path),
                             static_cast<int>(s.late_wait * 1000),
                             [&] { return records.count(); },
                             progress_of(s, records, runs)};
    rq.argv.insert(rq.argv.end(), s.command.begin(), s.command.end());
    b = tbuild::run_build(rq);
    end_capture(run.fd.get(), b);
    drop_empty_lost_log(run.fd.get(), b);
  } catch (const failure&) {
    tbuild::abandon(out, &run);
    throw;
  }
  if (b.abandoned) {
    say("second " + signal_name(b.forwarded) + ": the build was killed; no database written (capture data in " +
        run.path + ")");
    return b.status;
  }
  return finish(s, con, out, run, b, records.count(), held_records.get());
}

// "; name one of its run directories" when dir is an output directory (or its
// .tolmarix) rather than a run directory.
std::string newest_run_hint(const std::string& dir) {
  for (const std::string& state : {dir + "/.tolmarix", dir}) {
    DIR* d = opendir(state.c_str());
    std::string newest;
    for (dirent* e; d && (e = readdir(d));)
      if (std::strncmp(e->d_name, "run-", 4) == 0 && e->d_name > newest)
        newest = e->d_name;  // names begin with the time
    if (d) closedir(d);
    if (!newest.empty())
      return std::string("; name one of the run directories below it, the newest is ")
          .append(state)
          .append("/")
          .append(newest);
  }
  return {};
}

// --from: the database of an earlier capture, without building again.
int rebuild(const settings& s, const console& con) {
  tbuild::unique_fd run(open(s.from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (run.get() < 0) throw failure{"cannot open the run directory " + s.from + ": " + errno_text()};
  if (tbuild::read_at(run.get(), std::string("emit/") + tbuild::k_capture_db_name).kind != tbuild::existing_file::ours)
    throw failure{s.from + " holds no capture database of this user (emit/" + tbuild::k_capture_db_name + ")" +
                  newest_run_hint(s.from)};
  tbuild::output_dir out = tbuild::open_output(s.output);
  report r = make_database(s, con, out, run.get());
  report_database(r);
  quiet_summary(r, "from " + s.from);
  return 0;
}

// A value that must be a number from low to high; want says so in the user's words.
CLI::Validator number_in(double low, double high, bool whole, const std::string& want) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(text.c_str(), &end);
        bool ok = !text.empty() && *end == '\0' && errno == 0 && v >= low && v <= high &&
                  (!whole || text.find_first_not_of("0123456789") == std::string::npos);
        return ok ? std::string() : "takes " + want + ", not \"" + text + "\"";
      },
      "");
}

void add_options(CLI::App& app, settings& s) {
  app.add_option("-o,--output", s.output,
                 "directory for compile_commands.json and the capture data, or the database file itself"
                 " when it ends in .json (default: the current directory)")
      ->type_name("DIR");
  app.add_option("--from", s.from, "write the database from an earlier capture's run directory, without a build")
      ->type_name("RUN_DIR");
  app.add_flag("--all", s.all, "keep preprocess-only runs and sources that are gone at the end (probes)");
  app.add_option("--include", s.include, "only sources below this directory (repeatable)")
      ->type_name("DIR")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--exclude", s.exclude, "no sources below this directory (repeatable)")
      ->type_name("DIR")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--replace", s.replace, "write only this capture's entries (the earlier database is kept as .bak)");
  app.add_flag("-q,--quiet", s.quiet, "one summary line on the console; warnings and errors still shown");
  app.add_option("--keep-runs", s.keep_runs, "run directories to keep in OUTPUT/.tolmarix (default: 5; 0 keeps all)")
      ->type_name("N")
      ->check(number_in(0, 1e9, true, "a whole number of runs (0 keeps all)"));
  app.add_option("--late-wait", s.late_wait,
                 "seconds to wait for build processes left when the build's top ends (default: 3)")
      ->type_name("SECONDS")
      ->check(number_in(0, 3600, false, "a number of seconds from 0 to 3600"));
  app.add_option(
         "--site-cc", s.site_cc,
         "';'-separated compiler name patterns ('*' and '?'), replacing the default " + std::string(k_default_site_cc))
      ->type_name("LIST");
  app.add_option("--add-site-cc", s.add_site_cc, "one more compiler name pattern (repeatable)")
      ->type_name("PATTERN")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--wrappers", s.wrappers,
                 "';'-separated compiler wrappers, stripped from the database (default: " +
                     std::string(tbuild::k_default_wrappers) + ")")
      ->type_name("LIST");
  app.add_option("--disengage", s.disengage, "a program the capture gets out of the way of (repeatable)")
      ->type_name("PROGRAM")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--java-config", s.java_config,
                 "Java compiler configuration (default: every javac through the capture's argument file)")
      ->type_name("CONFIG");
  app.add_option("--java-cmd-line-buf-size", s.java_buf_size,
                 "size of the library's Java command-line buffers (default: the library's own)")
      ->type_name("BYTES")
      ->check(number_in(1, 64 * 1024 * 1024, true, "a whole number of bytes from 1 to 67108864"));
  app.add_flag("--quiet-log", s.quiet_log, "no command-line lines in the build log");
  app.add_flag("--debug", s.debug, "debug traces in the build log");
  app.add_flag("--no-vfork", s.no_vfork, "make the build's vfork calls full forks");
  app.add_flag("--live-line", s.live_line,
               "on a terminal, a live count of compiles and processes on its bottom row, below the build's "
               "output (not with TERM=dumb)");
}

const char* k_description =
    "Runs a build with the capture library preloaded, records every compile and writes\n"
    "the Clang JSON compilation database compile_commands.json into the output directory:\n"
    "one entry per source, compiler wrappers stripped, no preprocess-only runs and no\n"
    "sources that are gone when the build ends. An earlier compile_commands.json is merged\n"
    "(an entry of a file compiled again to the same output is replaced; the entries that this\n"
    "capture's rules leave out go) and kept as compile_commands.json.bak.\n"
    "Each capture keeps its build log and capture database in OUTPUT/.tolmarix/run-*/.\n";

// CLI11's usage line knows nothing of the build command after "--".
class usage_formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]\n";
  }
};

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " (did you mean --output?)" for a near miss of a long option, or nothing.
std::string near_miss(CLI::App& app, const std::string& word) {
  std::string best;
  std::size_t best_distance = 3;
  for (const CLI::Option* o : app.get_options())
    for (const auto& name : o->get_lnames()) {
      std::size_t d = edit_distance(word, "--" + name);
      if (d < best_distance) best_distance = d, best = "--" + name;
    }
  return best.empty() ? "" : " (did you mean " + best + "?)";
}

bool takes_value(const CLI::Option* o) { return o->get_items_expected_min() > 0; }

// A single-dash word longer than an option, which CLI11 would read as a short
// option with its value glued on (-output as -o utput).
std::string glued_short_option(CLI::App& app, const std::string& a) {
  std::string name = a.substr(0, a.find('='));
  if (app.get_option_no_throw("-" + name)) return "unknown option " + a + " (did you mean -" + name + "?)";
  std::string text = "unknown option " + a + near_miss(app, "-" + name);
  std::string flag = a.substr(0, 2);
  if (const CLI::Option* o = app.get_option_no_throw(flag))
    text += takes_value(o) ? "; " + flag + " takes its value as the next argument: " + flag + " " + a.substr(2)
                           : std::string("; give each short option on its own");
  return text;
}

// The first argument before "--" that CLI11 would reject or misread, said as
// a user needs to hear it; empty when there is none.
std::string wrong_argument(CLI::App& app, const std::vector<const char*>& opts, bool dashes) {
  for (std::size_t i = 1; i < opts.size(); ++i) {
    std::string a = opts[i];
    std::string name = a.substr(0, a.find('='));
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      const CLI::Option* o = app.get_option_no_throw(name);
      if (!o) return "unknown option " + name + near_miss(app, name);
      if (!takes_value(o) && name.size() != a.size()) return name + " takes no value";
      if (takes_value(o) && name.size() == a.size()) ++i;  // the value is the next argument
    } else if (a.size() > 2 && a[0] == '-') {
      return glued_short_option(app, a);
    } else if (a.size() == 2 && a[0] == '-') {
      const CLI::Option* o = app.get_option_no_throw(a);
      if (!o) return "unknown option " + a;
      if (takes_value(o)) ++i;
    } else {
      return dashes ? "unexpected argument \"" + a + "\" before \"--\""
                    : "the build command must follow \"--\", as in tolmarix-build -o out -- make";
    }
  }
  return {};
}

// CLI11's messages in the words of this program.
std::string readable(const CLI::ParseError& e) {
  std::string text = e.what();
  std::size_t colon = text.find(": ");
  if (colon != std::string::npos && e.get_name() == "ArgumentMismatch" && text.find(" required ") != std::string::npos)
    return text.substr(0, colon) + " needs a value";
  if (colon != std::string::npos && e.get_name() == "ValidationError") text.replace(colon, 2, " ");
  return text;
}

// Parses the options before "--"; returns an exit status, or -1 to go on.
int parse(int argc, char** argv, settings& s) {
  std::vector<const char*> opts = {argv[0]};
  bool dashes = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      s.command.assign(argv + i + 1, argv + argc);
      dashes = true;
      break;
    }
    opts.push_back(argv[i]);
  }
  CLI::App app{k_description, "tolmarix-build"};
  app.formatter(std::make_shared<usage_formatter>());
  app.footer(
      "Exit status: the build's (128 + signal when a signal ended it); 125 when tolmarix-build\n"
      "itself fails, 126 or 127 when the command cannot be run.\n");
  app.set_version_flag("--version", std::string("tolmarix-build ") + TOLMARIX_VERSION);
  add_options(app, s);
  if (std::string wrong = wrong_argument(app, opts, dashes); !wrong.empty()) {
    say(wrong + "; " + k_usage + " (see --help)");
    return k_exit_driver;
  }
  try {
    app.parse(static_cast<int>(opts.size()), opts.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    say(dashes ? std::string(e.what()) + "; " + k_usage
               : "the build command must follow \"--\"; " + std::string(k_usage));
    return k_exit_driver;
  } catch (const CLI::ParseError& e) {
    say(readable(e) + "; " + k_usage + " (see --help)");
    return k_exit_driver;
  }
  if (s.command.empty() && s.from.empty()) {
    say(std::string("no build command given; ") + k_usage);
    return k_exit_driver;
  }
  if (!s.command.empty() && !s.from.empty()) {
    say("--from writes the database of an earlier capture and runs no build: give either --from RUN_DIR or a build "
        "command after \"--\"");
    return k_exit_driver;
  }
  return -1;
}

// --output x.json names the database file itself (unless x.json is a
// directory); any other path that is not a directory is refused.
void resolve_output(settings& s) {
  struct stat st;
  bool exists = stat(s.output.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return;
  std::string base = s.output.substr(s.output.rfind('/') + 1);
  const std::string ext = ".json";
  if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
    s.db_name = base;
    s.output = dir_name(s.output);
  } else if (exists) {
    throw failure{"the output " + s.output +
                  " is a file, not a directory: give --output a directory, or a path ending in .json for the "
                  "database file itself"};
  }
}

}  // namespace

int main(int argc, char** argv) {
  tbuild::guard_own_output();
  try {
    settings s;
    if (int status = parse(argc, argv, s); status >= 0) return status;
    resolve_output(s);
    console con{s.quiet};
    return s.from.empty() ? capture(s, con) : rebuild(s, con);
  } catch (const failure& f) {
    say(f.text);
    return k_exit_driver;
  } catch (const std::exception& e) {
    say(e.what());
    return k_exit_driver;
  } catch (...) {
    return k_exit_driver;
  }
}
