// tolmarix-build: runs a build with the capture library preloaded and the
// TOLMARIX_* settings in place, returns the build's status and writes the
// compilation database. Every capture gets its own run directory (0700,
// unpredictable name) under OUTPUT/.tolmarix; the newest few are kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
constexpr const char* k_database_file = "compile_commands.json";
constexpr const char* k_usage = "usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]";

void say(const std::string& text) { std::cerr << "tolmarix-build: " << text << "\n"; }

std::string errno_text() { return std::strerror(errno); }

struct settings {
  std::string output = ".";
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
  if (cmd.find('/') != std::string::npos) return access(cmd.c_str(), X_OK) == 0 ? cmd : std::string();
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
    char buf[65536];
    for (ssize_t n; fd_.get() >= 0 && (n = read(fd_.get(), buf, sizeof buf)) > 0;) {
      carry_.append(buf, static_cast<std::size_t>(n));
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
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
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
  c.exists = f.kind == tbuild::existing_file::ours;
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
};

// The earlier database as entries; one that cannot be read is renamed to a
// name no later run writes (nullopt), and the user is told.
std::optional<std::vector<tbuild::entry>> earlier_entries(const tbuild::output_dir& out, const tbuild::existing_file& f,
                                                          const console& con) {
  try {
    return tbuild::from_json(nlohmann::json::parse(f.text));
  } catch (const std::exception& e) {
    std::string kept = tbuild::keep_aside(out.dir.get(), k_database_file, "unreadable");
    con.warn("the earlier " + out.path + "/" + k_database_file + " cannot be read (" + e.what() + "); it is kept as " +
             out.path + "/" + kept + " and a new one is written");
    return std::nullopt;
  }
}

// Merges (unless --replace) with the earlier database, which is kept as .bak.
database_result write_database(const tbuild::output_dir& out, const std::vector<tbuild::entry>& current, bool replace,
                               const console& con) {
  database_result r;
  std::vector<tbuild::entry> previous;
  auto f = tbuild::read_at(out.dir.get(), k_database_file);
  if (f.kind == tbuild::existing_file::foreign)
    con.warn("the earlier " + out.path + "/" + k_database_file + " is " + f.why + "; it is not merged");
  if (f.kind == tbuild::existing_file::ours) {
    auto earlier = replace ? std::optional<std::vector<tbuild::entry>>(std::in_place) : earlier_entries(out, f, con);
    if (earlier) {
      previous = std::move(*earlier);
      tbuild::write_at(out.dir.get(), std::string(k_database_file) + ".bak", f.text);
      r.backed_up = true;
    }
  }
  auto all = tbuild::merge(previous, current);
  r.entries = all.size();
  r.kept = all.size() - std::min(all.size(), current.size());
  tbuild::write_at(out.dir.get(), k_database_file,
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

std::string counts_text(const std::map<tbuild::left_out, std::size_t>& counts) {
  static const std::map<tbuild::left_out, const char*> names = {
      {tbuild::left_out::preprocess_only, "preprocess-only"},
      {tbuild::left_out::source_gone, "source gone (probes)"},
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
  for (const auto& name : r.db.not_utf8)
    r.con.warn("left out of " + std::string(k_database_file) + ", its name is not UTF-8: " + name);
  r.con.info("compiler runs recorded: " + std::to_string(r.cap.records.size()) + " (" +
             std::to_string(r.db.runs_without_source) + " without a source file, e.g. link-only)");
  r.con.info("compile commands captured: " + std::to_string(r.db.entries.size()));
  if (!r.db.left.empty())
    r.con.info("left out: " + counts_text(r.db.left) +
               (r.db.left.count(tbuild::left_out::preprocess_only) || r.db.left.count(tbuild::left_out::source_gone)
                    ? " (--all keeps preprocess-only runs and gone sources)"
                    : ""));
  if (!r.db.kept_all.empty()) r.con.info("kept by --all: " + counts_text(r.db.kept_all));
  if (r.cap.bad_lines) r.con.warn("unreadable capture records: " + std::to_string(r.cap.bad_lines));
  r.con.info("compilation database: " + r.db_path + " (" + std::to_string(r.written.entries) + " entries" +
             (r.written.kept ? ", " + std::to_string(r.written.kept) + " kept from the earlier database" : "") +
             (r.written.backed_up ? "; the earlier one is in " + r.db_path + ".bak" : "") + ")");
}

// Builds and writes the database of a run directory under the output lock.
report make_database(const settings& s, const console& con, const tbuild::output_dir& out, int run_fd,
                     const std::string* records = nullptr) {
  report r{s,  con, out.path + "/" + k_database_file, {}, records ? parse_capture(*records) : read_capture(run_fd),
           {}, {}};
  r.db = tbuild::build_database(r.cap.records, database_options(s));
  auto lock = tbuild::lock_output(out, [&] { con.info("waiting for another capture writing " + r.db_path); });
  r.written = write_database(out, r.db.entries, s.replace, con);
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

void report_build(const console& con, const tbuild::build_outcome& b, std::size_t records_now) {
  if (b.forwarded)
    say("interrupted: " + signal_name(b.forwarded) +
        " passed on to the build; the database holds what was "
        "compiled before it stopped");
  con.info("build exited with status " + std::to_string(b.status));
  std::size_t late = records_now - std::min(records_now, b.records_at_end);
  if (late)
    con.info(std::to_string(late) + " compile" + (late == 1 ? "" : "s") +
             " started after the build's top process ended; all of them are in the database");
  if (!b.left_running.empty()) {
    std::string pids;
    for (pid_t p : b.left_running) pids += " " + std::to_string(p);
    con.warn(std::to_string(b.left_running.size()) + " process(es) of the build still running after the wait:" + pids +
             "; compiles they start now are not in the database (rebuild it later with --from)");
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

void quiet_summary(const report& r, int status) {
  if (r.con.quiet)
    say("build status " + std::to_string(status) + ", " + std::to_string(r.db.entries.size()) + " compile commands; " +
        r.db_path + " (" + std::to_string(r.written.entries) + " entries)");
}

std::function<std::string()> progress_of(const settings& s, line_counter& records, line_counter& runs) {
  if (s.quiet || !isatty(2)) return {};
  return [&] {
    return "tolmarix-build: " + std::to_string(records.count()) + " compiles captured, " +
           std::to_string(runs.count()) + " processes started";
  };
}

// After the build: the database and the summary.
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

int finish(const settings& s, const console& con, const tbuild::output_dir& out, const tbuild::run_dir& run, int status,
           int held_records) {
  try {
    std::optional<tbuild::output_dir> again = after_removed_run(s, con, run);
    std::string held = again && held_records >= 0 ? held_text(held_records) : std::string();
    report r = make_database(s, con, again ? *again : out, run.fd.get(), again ? &held : nullptr);
    report_database(r);
    report_run(r, read_log(run.fd.get()), run.path);
    report_lost_log(con, run.fd.get(), run.path, status);
    quiet_summary(r, status);
  } catch (const failure& f) {
    // The build's own failure outranks ours; its status must not be lost.
    say(f.text);
    say("capture database: " + run.path + "/emit/" + tbuild::k_capture_db_name);
    report_lost_log(con, run.fd.get(), run.path, status);
    return status != 0 ? status : k_exit_driver;
  }
  return status;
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
  } catch (const failure&) {
    tbuild::abandon(out, &run);
    throw;
  }
  if (b.abandoned) {
    say("second " + signal_name(b.forwarded) + ": the build was killed; no database written (capture data in " +
        run.path + ")");
    return b.status;
  }
  report_build(con, b, records.count());
  return finish(s, con, out, run, b.status, held_records.get());
}

// --from: the database of an earlier capture, without building again.
int rebuild(const settings& s, const console& con) {
  tbuild::unique_fd run(open(s.from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (run.get() < 0) throw failure{"cannot open the run directory " + s.from + ": " + errno_text()};
  if (tbuild::read_at(run.get(), std::string("emit/") + tbuild::k_capture_db_name).kind != tbuild::existing_file::ours)
    throw failure{s.from + " holds no capture database of this user (emit/" + tbuild::k_capture_db_name + ")"};
  tbuild::output_dir out = tbuild::open_output(s.output);
  report r = make_database(s, con, out, run.get());
  report_database(r);
  quiet_summary(r, 0);
  return 0;
}

void add_options(CLI::App& app, settings& s) {
  app.add_option("-o,--output", s.output, "directory for compile_commands.json and the capture data")
      ->capture_default_str();
  app.add_option("--from", s.from, "write the database from an earlier capture's run directory, without a build");
  app.add_flag("--all", s.all, "keep preprocess-only runs and sources that are gone at the end (probes)");
  app.add_option("--include", s.include, "only sources below this directory (repeatable)");
  app.add_option("--exclude", s.exclude, "no sources below this directory (repeatable)");
  app.add_flag("--replace", s.replace, "write only this capture's entries (the earlier database is kept as .bak)");
  app.add_flag("-q,--quiet", s.quiet, "one summary line on the console; warnings and errors still shown");
  app.add_option("--keep-runs", s.keep_runs, "run directories to keep in OUTPUT/.tolmarix; 0 keeps all")
      ->capture_default_str();
  app.add_option("--late-wait", s.late_wait, "seconds to wait for build processes left when the build's top ends")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option(
      "--site-cc", s.site_cc,
      "';'-separated compiler name patterns ('*' and '?'), replacing the default " + std::string(k_default_site_cc));
  app.add_option("--add-site-cc", s.add_site_cc, "one more compiler name pattern (repeatable)");
  app.add_option("--wrappers", s.wrappers, "';'-separated compiler wrappers, stripped from the database")
      ->capture_default_str();
  app.add_option("--disengage", s.disengage, "a program the capture gets out of the way of (repeatable)");
  app.add_option("--java-config", s.java_config, "Java compiler configuration")->capture_default_str();
  app.add_option("--java-cmd-line-buf-size", s.java_buf_size,
                 "size in bytes of the library's Java command-line buffers")
      ->check(CLI::Range(1, 64 * 1024 * 1024));
  app.add_flag("--quiet-log", s.quiet_log, "no command-line lines in the build log");
  app.add_flag("--debug", s.debug, "debug traces in the build log");
  app.add_flag("--no-vfork", s.no_vfork, "make the build's vfork calls full forks");
}

const char* k_description =
    "Runs a build with the capture library preloaded, records every compile and writes\n"
    "the Clang JSON compilation database compile_commands.json into the output directory:\n"
    "one entry per source, compiler wrappers stripped, no preprocess-only runs and no\n"
    "sources that are gone when the build ends. An earlier compile_commands.json is merged\n"
    "(entries for files compiled again are replaced) and kept as compile_commands.json.bak.\n"
    "Each capture keeps its build log and capture database in OUTPUT/.tolmarix/run-*/.\n";

// CLI11's usage line knows nothing of the build command after "--".
class usage_formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]\n";
  }
};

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
      "itself fails, 126 or 127 when the command cannot be run.");
  app.set_version_flag("--version", std::string("tolmarix-build ") + TOLMARIX_VERSION);
  add_options(app, s);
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
    say(std::string(e.what()) + "; " + k_usage + " (see --help)");
    return k_exit_driver;
  }
  if (s.command.empty() && s.from.empty()) {
    say(std::string("no build command given; ") + k_usage);
    return k_exit_driver;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    settings s;
    if (int status = parse(argc, argv, s); status >= 0) return status;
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
