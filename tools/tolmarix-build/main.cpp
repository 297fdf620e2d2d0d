// tolmarix-build: runs a build with the capture library preloaded and the
// TOLMARIX_* settings in place, returns the build's status and writes the
// compilation database. Every capture gets its own run directory (mode 0700)
// under OUTPUT/.tolmarix, so no capture overwrites what an earlier one left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "compdb.h"

extern char** environ;

namespace {

// Status for failures of the driver itself, as env(1) and timeout(1) do.
constexpr int k_exit_driver = 125;
constexpr int k_exit_cannot_run = 126;
constexpr int k_exit_not_found = 127;

constexpr const char* k_default_site_cc =
    "gcc;g++;cc;c++;clang;clang++;*-gcc;*-g++;gcc-*;g++-*;clang-*;clang++-*;"
    "*-gcc-*;*-g++-*;javac";
// No real compiler has this path, and an entry before the compiler's path that
// carries TEMPLATE sends every javac through the translator's argument file.
constexpr const char* k_default_java_config = "/nonexistent/template-javac#TEMPLATE###";
constexpr const char* k_database_file = "compile_commands.json";

struct failure {
  std::string text;
};

void say(const std::string& text) { std::cerr << "tolmarix-build: " << text << "\n"; }

std::string errno_text() { return std::strerror(errno); }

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

std::string self_dir() {
  std::string exe = real_path("/proc/self/exe");
  if (exe.empty()) throw failure{"cannot find my own location: " + errno_text()};
  return dir_name(exe);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dirs(const std::string& p) {
  if (p.empty() || is_dir(p)) return;
  make_dirs(dir_name(p));
  if (mkdir(p.c_str(), 0777) != 0 && errno != EEXIST)
    throw failure{"cannot create output directory " + p + ": " + errno_text()};
}

// A directory that only this user can write: created 0700, or an existing one
// that is ours and writable by nobody else.
void private_dir(const std::string& p, bool must_be_new) {
  if (mkdir(p.c_str(), 0700) == 0) {
    if (chmod(p.c_str(), 0700) != 0)  // whatever the umask
      throw failure{"cannot set the mode of " + p + ": " + errno_text()};
    return;
  }
  if (errno != EEXIST || must_be_new)
    throw failure{"cannot create " + p + ": " + errno_text()};
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0)
    throw failure{p + " must be a directory of this user that no one else can write"};
}

std::string run_id() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm;
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return std::string("run-") + stamp + "-" + std::to_string(getpid());
}

struct settings {
  std::string output = ".";
  std::string site_cc;
  std::vector<std::string> add_site_cc;
  std::vector<std::string> disengage;
  std::string java_config = k_default_java_config;
  bool debug = false;
  bool quiet = false;
  bool replace = false;
  bool no_vfork = false;
  int java_buf_size = 0;  // 0: leave TOLMARIX_JAVA_CMD_LINE_BUF_SIZE unset
  std::vector<std::string> command;
};

struct layout {
  std::string bin_dir, library, translator;
  std::string output_dir, run_dir, log, emit, temp;
};

std::string join_list(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// The build's environment: ours without any TOLMARIX_* it inherited (a build
// started from a captured build gets this capture's settings only), then the
// settings the library reads.
std::vector<std::string> build_environment(const settings& s, const layout& l) {
  std::vector<std::string> env;
  std::vector<std::string> user_preload;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("TOLMARIX", 0) == 0) continue;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      std::istringstream items(entry.substr(11));
      std::string item;
      while (items >> item)  // blanks separate; ':' too
        for (std::size_t i = 0, j; i <= item.size(); i = j + 1) {
          j = item.find(':', i);
          if (j == std::string::npos) j = item.size();
          std::string one = item.substr(i, j - i);
          if (!one.empty() && one != l.library && real_path(one) != l.library)
            user_preload.push_back(one);
        }
      continue;
    }
    env.push_back(entry);
  }
  std::vector<std::string> preload = {l.library};
  preload.insert(preload.end(), user_preload.begin(), user_preload.end());

  std::string site = s.site_cc.empty() ? k_default_site_cc : s.site_cc;
  for (const auto& extra : s.add_site_cc) site += ";" + extra;

  env.push_back("LD_PRELOAD=" + join_list(preload, " "));
  env.push_back("TOLMARIX_LD_PRELOAD=" + l.library);
  env.push_back("TOLMARIX_SITE_CC=" + site);
  env.push_back("TOLMARIX_BIN=" + l.bin_dir);
  env.push_back("TOLMARIX_EMIT=" + l.emit);
  env.push_back("TOLMARIX_OUTPUT=" + l.log);
  env.push_back("TOLMARIX_TEMP=" + l.temp);
  env.push_back("TOLMARIX_JAVA_CONFIG=" + s.java_config);
  env.push_back("TOLMARIX_COMPILER_PATH_MISMATCH_FILE=" + l.run_dir + "/java-path-mismatch");
  env.push_back("TOLMARIX_JAVA14_WARNING_FILE=" + l.run_dir + "/java14-warning");
  env.push_back("TOLMARIX_IS_COMPILER=0");
  env.push_back("TOLMARIX_IS_COMPILER_DESCENDANT=0");
  env.push_back("TOLMARIX_TOP_PROCESS=1");
  if (!s.disengage.empty()) env.push_back("TOLMARIX_DISENGAGE_EXES=" + join_list(s.disengage, ";"));
  if (s.debug) env.push_back("TOLMARIX_DEBUG=1");
  if (s.quiet) env.push_back("TOLMARIX_ZERO_VERBOSITY=1");
  // A build's vfork stays a vfork: as a fork it copies the page tables of the
  // calling process (gcc starts cc1 and as this way) and costs a page fault
  // for every page either side writes afterwards, on every compile; and a
  // program that relies on vfork's sharing keeps working as it does without us.
  if (!s.no_vfork) env.push_back("TOLMARIX_USING_VFORK=1");
  if (s.java_buf_size > 0)
    env.push_back("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=" + std::to_string(s.java_buf_size));
  return env;
}

layout prepare(const settings& s) {
  layout l;
  l.bin_dir = self_dir();
  l.library = real_path(l.bin_dir + "/../lib/libtolmarix-capture.so");
  if (l.library.empty())
    throw failure{"capture library not found: " + l.bin_dir +
                  "/../lib/libtolmarix-capture.so: " + errno_text()};
  if (l.library.find_first_of(" :") != std::string::npos)
    throw failure{"the capture library's path holds a blank or a colon, which LD_PRELOAD "
                  "cannot carry: " + l.library};
  l.translator = l.bin_dir + "/tolmarix-translate";
  if (access(l.translator.c_str(), X_OK) != 0)
    throw failure{"translator not found: " + l.translator + ": " + errno_text()};

  make_dirs(s.output);
  l.output_dir = real_path(s.output);
  if (l.output_dir.empty() || !is_dir(l.output_dir))
    throw failure{"output directory " + s.output + " is not a directory"};
  if (access(l.output_dir.c_str(), W_OK) != 0)
    throw failure{"cannot write the output directory " + l.output_dir + ": " + errno_text()};
  private_dir(l.output_dir + "/.tolmarix", false);
  l.run_dir = l.output_dir + "/.tolmarix/" + run_id();
  private_dir(l.run_dir, true);
  l.log = l.run_dir + "/build.log";
  l.emit = l.run_dir + "/emit";
  l.temp = l.run_dir + "/temp";
  private_dir(l.emit, true);
  private_dir(l.temp, true);
  return l;
}

pid_t child_pid = -1;

void forward_signal(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

// Where execvp would find the command, or empty (errno tells why).
std::string find_command(const std::string& cmd, const std::vector<std::string>& env) {
  if (cmd.find('/') != std::string::npos) {
    if (access(cmd.c_str(), X_OK) == 0) return cmd;
    return {};
  }
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) {
      path = e.substr(5);
      break;
    }
  int first_error = ENOENT;
  for (std::size_t i = 0, j; i <= path.size(); i = j + 1) {
    j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + cmd;
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    first_error = EACCES;
  }
  errno = first_error;
  return {};
}

// Runs the build; its exit status, or 128 + signal. The command is started by
// a preloaded shell's exec, so that the library sees it too: a build command
// that is itself a compile is translated like any other.
int run_build(bool* ran, const std::vector<std::string>& command,
              const std::vector<std::string>& env) {
  *ran = false;
  if (find_command(command[0], env).empty()) {
    int err = errno;
    say("cannot run " + command[0] + ": " + std::strerror(err));
    return err == ENOENT ? k_exit_not_found : k_exit_cannot_run;
  }
  std::vector<std::string> through_shell = {"/bin/sh", "-c", "exec \"$@\"", "sh"};
  through_shell.insert(through_shell.end(), command.begin(), command.end());
  std::vector<char*> argv, envp;
  for (const auto& a : through_shell) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw failure{"pipe: " + errno_text()};
  // The terminal sends these to the whole group: the build handles them, we
  // wait for it and still write what was captured.
  struct sigaction ignore = {}, forward = {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  forward.sa_handler = forward_signal;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t pid = fork();
  if (pid < 0) throw failure{"fork: " + errno_text()};
  if (pid == 0) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    close(report[0]);
    execve(argv[0], argv.data(), envp.data());
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(k_exit_not_found);
  }
  child_pid = pid;
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);
  close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw failure{"waitpid: " + errno_text()};
  child_pid = -1;
  *ran = got != sizeof err;
  if (got == sizeof err) {
    errno = err;
    say("cannot run /bin/sh: " + errno_text());
    return k_exit_cannot_run;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return k_exit_driver;
}

struct capture_result {
  std::vector<tbuild::record> records;
  std::size_t bad_lines = 0;
};

capture_result read_capture(const std::string& path) {
  capture_result r;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (auto rec = tbuild::parse_record(line))
      r.records.push_back(std::move(*rec));
    else
      ++r.bad_lines;
  }
  return r;
}

struct log_counts {
  bool exists = false;
  std::size_t translator_failures = 0;
  std::size_t errors = 0;
};

log_counts read_log(const std::string& path) {
  log_counts c;
  std::ifstream in(path, std::ios::binary);
  if (!in) return c;
  c.exists = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("tolmarix-translate exited with non-zero status", 0) == 0 ||
        line.rfind("tolmarix-translate died", 0) == 0)
      ++c.translator_failures;
    else if (line.rfind("[ERROR]", 0) == 0 || line.rfind("capture-unix: assertion failed", 0) == 0)
      ++c.errors;
  }
  return c;
}

void write_file_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      unlink(tmp.c_str());
      throw failure{"cannot write " + tmp + ": " + errno_text()};
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = errno_text();
    unlink(tmp.c_str());
    throw failure{"cannot write " + path + ": " + why};
  }
}

struct database_result {
  std::size_t entries = 0, kept = 0;
  bool backed_up = false;
};

// The earlier database is merged (unless --replace) and always kept as .bak.
database_result write_database(const std::string& path, const std::vector<tbuild::entry>& current,
                               bool replace) {
  database_result r;
  std::vector<tbuild::entry> previous;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    write_file_atomically(path + ".bak", text.str());
    r.backed_up = true;
    if (!replace) {
      try {
        previous = tbuild::from_json(nlohmann::json::parse(text.str()));
      } catch (const std::exception& e) {
        say("warning: the earlier " + std::string(k_database_file) +
            " cannot be read (" + e.what() + "); it is kept as " + path + ".bak");
      }
    }
  }
  auto all = tbuild::merge(previous, current);
  r.entries = all.size();
  r.kept = all.size() - std::min(all.size(), current.size());
  write_file_atomically(
      path, tbuild::to_json(all).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n");
  return r;
}

int capture(const settings& s) {
  layout l = prepare(s);
  bool ran = false;
  int status = run_build(&ran, s.command, build_environment(s, l));
  if (!ran) {  // nothing ran: leave no empty run behind
    rmdir(l.emit.c_str());
    rmdir(l.temp.c_str());
    rmdir(l.run_dir.c_str());
    return status;
  }

  auto cap = read_capture(l.emit + "/" + tbuild::k_capture_db_name);
  auto current = tbuild::build_database(cap.records);
  std::size_t without_source = 0;
  for (const auto& r : cap.records)
    if (tbuild::entries_of(r).empty()) ++without_source;
  auto log = read_log(l.log);
  std::string db_path = l.output_dir + "/" + k_database_file;
  database_result db;
  try {
    db = write_database(db_path, current, s.replace);
  } catch (const failure& f) {
    // The build's own failure outranks ours; its status must not be lost.
    say(f.text);
    say("capture database: " + l.emit + "/" + tbuild::k_capture_db_name);
    return status != 0 ? status : k_exit_driver;
  }

  say("build exited with status " + std::to_string(status));
  say("compiler runs recorded: " + std::to_string(cap.records.size()) + " (" +
      std::to_string(without_source) + " without a source file, e.g. link-only)");
  say("compile commands captured: " + std::to_string(current.size()));
  say("translator failures: " + std::to_string(log.translator_failures));
  if (log.errors) say("errors in the build log: " + std::to_string(log.errors));
  if (cap.bad_lines) say("unreadable capture records: " + std::to_string(cap.bad_lines));
  say("compilation database: " + db_path + " (" + std::to_string(db.entries) + " entries" +
      (db.kept ? ", " + std::to_string(db.kept) + " kept from the earlier database" : "") +
      (db.backed_up ? "; the earlier one is in " + db_path + ".bak" : "") + ")");
  say("build log: " + (log.exists ? l.log : l.log + " (nothing was logged)"));
  say("capture database: " + l.emit + "/" + tbuild::k_capture_db_name);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  std::vector<std::string> opts(argv + 1, argv + argc);
  for (std::size_t i = 0; i < opts.size(); ++i)
    if (opts[i] == "--") {
      s.command.assign(opts.begin() + static_cast<long>(i) + 1, opts.end());
      opts.resize(i);
      break;
    }

  CLI::App app{
      "Runs a build with the capture library preloaded, records every compile and writes\n"
      "the Clang JSON compilation database compile_commands.json into the output directory.\n"
      "Each capture keeps its build log and capture database in OUTPUT/.tolmarix/run-*/;\n"
      "an earlier compile_commands.json is merged (entries for files compiled again are\n"
      "replaced) and kept as compile_commands.json.bak.",
      "tolmarix-build"};
  app.footer("Usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]\nExit status: the build's; 125 when tolmarix-build itself fails, 126 or 127 when\nthe command cannot be run.");
  app.set_version_flag("--version", std::string("tolmarix-build ") + TOLMARIX_VERSION);
  app.add_option("-o,--output", s.output, "directory for compile_commands.json and the capture data")
      ->capture_default_str();
  app.add_option("--site-cc", s.site_cc,
                 "';'-separated compiler name patterns ('*' and '?'), replacing the default " +
                     std::string(k_default_site_cc));
  app.add_option("--add-site-cc", s.add_site_cc, "one more compiler name pattern (repeatable)");
  app.add_option("--disengage", s.disengage,
                 "a program the capture gets out of the way of (repeatable)");
  app.add_option("--java-config", s.java_config, "Java compiler configuration")
      ->capture_default_str();
  app.add_option("--java-cmd-line-buf-size", s.java_buf_size,
                 "size in bytes of the library's Java command-line buffers")
      ->check(CLI::Range(1, 64 * 1024 * 1024));
  app.add_flag("--replace", s.replace,
               "write only this capture's entries (the earlier database is still kept as .bak)");
  app.add_flag("--debug", s.debug, "debug traces in the build log");
  app.add_flag("-q,--quiet", s.quiet, "no command-line lines in the build log");
  app.add_flag("--no-vfork", s.no_vfork, "make the build's vfork calls full forks");
  try {
    std::vector<std::string> rev(opts.rbegin(), opts.rend());
    app.parse(rev);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    say("usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...] (see --help)");
    return k_exit_driver;
  }
  if (s.command.empty()) {
    say("no build command given; usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]");
    return k_exit_driver;
  }
  try {
    return capture(s);
  } catch (const failure& f) {
    say(f.text);
    return k_exit_driver;
  } catch (const std::exception& e) {
    say(e.what());
    return k_exit_driver;
  }
}
