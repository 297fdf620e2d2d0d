// The truth of a build, read from strace rather than from anything the capture
// writes, and the capture's outputs in the same shape, so the tests compare
// two independent accounts of one build.
#include "e2e_support.h"

#include <dirent.h>
#include <limits.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

// Turns an strace log into the list of compiler runs a build made, and reads the capture's
// database, compile_commands.json and build log into values that can be compared with it.
// strace_run writes the trace, parse_trace rebuilds the process tree from it, and translated_runs
// and truth_compiles reduce the runs to the same key types that capture_records and database_keys
// return. truth_compiles looks for each source on disk, so it has to run while the build tree
// still exists. Unreadable traces and records are reported as gtest failures while the function
// still returns a value, so these helpers belong inside a running test.
extern char** environ;

namespace e2e {

// The version suffixes are spelled out with single-character wildcards on purpose: "gcc-?" and
// "gcc-1?" take gcc-9 and gcc-12, while a plain "gcc-*" would also take gcc-ar and gcc-nm, which
// compile nothing.
std::vector<std::string> default_site_cc() {
  return {"gcc",      "g++",       "cc",        "c++",      "c89",      "c99",        "clang",      "clang++",
          "gcc-?",    "gcc-1?",    "gcc-2?",    "gcc-?.?",  "g++-?",    "g++-1?",     "g++-2?",     "g++-?.?",
          "clang-?",  "clang-1?",  "clang-2?",  "clang++-?", "clang++-1?", "clang++-2?", "*-gcc",    "*-gcc-?",
          "*-gcc-1?", "*-gcc-2?",  "*-gcc-?.?", "*-g++",    "*-g++-?",  "*-g++-1?",   "*-g++-2?",   "*-g++-?.?",
          "*-clang",  "*-clang++", "javac"};
}

static std::string file_name(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The directory is cut off first, so a pattern has to match the whole bare name:
// "/usr/bin/x86_64-linux-gnu-gcc-12" is tested as "x86_64-linux-gnu-gcc-12" and matches
// "*-gcc-1?".
bool is_site_compiler(const std::string& argv0, const std::vector<std::string>& patterns) {
  std::string name = file_name(argv0);
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

std::string tool(const std::string& name) { return tsupport::tool_path(name); }
std::string e2e_source_dir() { return tsupport::source_dir() + "/tests/e2e"; }

std::string build_jobs_flag() {
  const char* jobs = getenv("TOLMARIX_TEST_BUILD_JOBS");
  // atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
  // ends in the same fallback, "-j4".
  const int n = jobs ? atoi(jobs) : 0;
  return tsupport::cat("-j", n > 0 ? n : 4);
}

int strace_run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd, const std::string& trace_file, int timeout_s) {
  // parse_trace depends on these options. -xx prints strings wholly in hex, so no quote, bracket
  // or newline from an argument can reach the parser; the large -s keeps long arguments from being
  // cut; signal=none keeps signal lines out. The "--" stops strace from taking the traced
  // command's options as its own.
  std::vector<std::string> cmd = {"strace", "-f", "-q", "--seccomp-bpf", "-s", "1000000", "-xx",
                                  "-e", "trace=execve,chdir,fork,vfork,clone,clone3",
                                  "-e", "signal=none", "-o", trace_file, "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  auto r = tsupport::run(cmd, env, cwd, "", timeout_s);
  if (!r.exited()) ADD_FAILURE() << "strace run ended abnormally: " << r.err;
  return r.exit_code();
}

namespace {

// One traced call, reduced to what the walk over the process tree needs. A spawn leaves strings
// empty, and exec and chdir count only when result is 0.
struct event {
  enum kind_t { exec, chdir, spawn } kind;
  std::vector<std::string> strings;  // exec: path then argv; chdir: path
  long result = -1;                   // spawn: the new pid
  // For a call split by another process's output this is the line of its first half. A vfork
  // returns after its child has already run, so the line of the return would come too late to find
  // the child.
  long line = 0;                      // where the call began in the trace
};

// A "\xHH..." literal at text[pos]; advances pos past it.
bool read_hex_string(const std::string& t, std::size_t& pos, std::string* out) {
  if (pos >= t.size() || t[pos] != '"') return false;
  ++pos;
  out->clear();
  while (pos < t.size() && t[pos] != '"') {
    // Anything but a complete \xHH group makes the string unreadable; the bound also keeps the two
    // hex digits inside the text before stoi sees them.
    if (t[pos] != '\\' || pos + 3 >= t.size() || t[pos + 1] != 'x') return false;
    *out += static_cast<char>(std::stoi(t.substr(pos + 2, 2), nullptr, 16));
    pos += 4;
  }
  if (pos >= t.size()) return false;
  ++pos;
  // A cut string ends in "...": the trace would not be the whole truth.
  return t.compare(pos, 3, "...") != 0;
}

// strace pads before " = RESULT"; no argument text holds a ')' (-xx).
long result_of(const std::string& call) {
  auto paren = call.rfind(')');
  if (paren == std::string::npos) return -2;
  auto eq = call.find("= ", paren);
  if (eq == std::string::npos) return -2;
  return std::strtol(call.c_str() + eq + 2, nullptr, 10);
}

// False means either a call of no interest or one that could not be read; parse_trace tells the
// two apart by the call's name. On success ev holds the kind, the strings and the result, but line
// is left for the caller to fill.
bool parse_call(const std::string& call, event* ev) {
  auto paren = call.find('(');
  if (paren == std::string::npos) return false;
  std::string name = call.substr(0, paren);
  std::size_t pos = paren + 1;
  if (name == "execve") {
    ev->kind = event::exec;
    std::string s;
    if (!read_hex_string(call, pos, &s)) return false;
    ev->strings.push_back(s);
    if (call.compare(pos, 3, ", [") == 0) {
      pos += 3;
      // Reads the argv list up to its ']'. An element that is not a quoted string, such as the
      // "..." of a shortened list, makes read_hex_string fail, so the call is counted as bad
      // rather than kept with arguments missing.
      while (pos < call.size() && call[pos] != ']') {
        if (!read_hex_string(call, pos, &s)) return false;
        ev->strings.push_back(s);
        if (call.compare(pos, 2, ", ") == 0) pos += 2;
      }
    }
    ev->result = result_of(call);
    return true;
  }
  if (name == "chdir") {
    ev->kind = event::chdir;
    std::string s;
    if (!read_hex_string(call, pos, &s)) return false;
    ev->strings.push_back(s);
    ev->result = result_of(call);
    return true;
  }
  if (name == "fork" || name == "vfork" || name == "clone" || name == "clone3") {
    ev->kind = event::spawn;
    ev->result = result_of(call);
    return true;
  }
  return false;
}

// Works on the text alone and resolves no symbolic links. An absolute path ignores dir;
// join("/b/src", "../x/./a.c") gives "/b/x/a.c". The result has no trailing slash, except that the
// root is "/".
std::string join(const std::string& dir, const std::string& path) {
  std::string whole = (!path.empty() && path[0] == '/') ? path : dir + "/" + path;
  std::vector<std::string> parts;
  std::stringstream ss(whole);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::vector<exec_run> parse_trace(const std::string& trace_file, const std::string& root_cwd,
                                  const std::vector<std::string>& patterns) {
  std::ifstream in(trace_file);
  // Process ids are reused within one build (pid_max may be 32768): a process
  // is its pid and its life, counted by the exit lines before it.
  using proc = std::pair<int, int>;
  std::map<proc, std::vector<event>> events;
  std::map<proc, long> first_line;  // the first trace line of each life
  std::map<int, int> lives;
  // First halves of calls that strace cut with "<unfinished ...>", by pid, each with the line it
  // began on. A process can be inside one call at a time, so one slot per pid is enough.
  std::map<int, std::pair<std::string, long>> pending;
  int root = -1;
  std::string line;
  std::size_t bad = 0;
  long number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    int pid = std::atoi(line.c_str());
    // The first pid in the trace is the command strace started, and the walk begins from it.
    if (root < 0) root = pid;
    // emplace keeps an existing entry, so later lines of the same life do not move its first line.
    first_line.emplace(proc{pid, lives[pid]}, number);
    std::string rest = line.substr(line.find_first_not_of(' ', sp));
    if (rest.rfind("+++ ", 0) == 0) {  // exited or killed
      // Later lines with this pid belong to a new process. Without the new life, a reused pid
      // would mix the events of two unrelated processes.
      ++lives[pid];
      pending.erase(pid);
      continue;
    }
    long began = number;
    std::string call;
    const std::string unfinished = " <unfinished ...>";
    if (rest.rfind("<... ", 0) == 0) {
      auto close = rest.find(" resumed>");
      if (close == std::string::npos) {
        ++bad;
        continue;
      }
      // 9 is the length of " resumed>". Joining the halves restores the text of an uncut call, so
      // parse_call needs no separate case for it.
      call = pending[pid].first + rest.substr(close + 9);
      began = pending[pid].second;
      pending.erase(pid);
    } else if (rest.size() > unfinished.size() &&
               rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      pending[pid] = {rest.substr(0, rest.size() - unfinished.size()), number};
      continue;
    } else {
      call = rest;
    }
    event ev{};
    if (parse_call(call, &ev)) {
      // Events are stored in the order the calls finished, while ev.line keeps where each one
      // began.
      ev.line = began;
      events[{pid, lives[pid]}].push_back(std::move(ev));
    } else if (call.rfind("execve(", 0) == 0 || call.rfind("chdir(", 0) == 0) {
      // Other lines that parse_call rejects are ignored, but a lost execve or chdir would leave a
      // run missing or give later runs a wrong directory, so these fail the test below.
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0u) << "unreadable lines in " << trace_file;
  EXPECT_GE(root, 0) << "empty trace " << trace_file;

  std::vector<exec_run> runs;
  // Replays one process life in order and descends into a child at the point where it was spawned.
  // cwd and below_compiler are passed by value: a child starts with its parent's state at that
  // moment, and later changes on either side do not reach the other.
  std::function<void(proc, std::string, bool)> walk = [&](proc p, std::string cwd,
                                                           bool below_compiler) {
    int pid = p.first;
    for (const auto& ev : events[p]) {
      if (ev.kind == event::chdir && ev.result == 0) {
        cwd = join(cwd, ev.strings[0]);
      } else if (ev.kind == event::spawn && ev.result > 0) {
        // The child is the first life of that pid to show up after the call began.
        int child = static_cast<int>(ev.result);
        for (int life = 0; first_line.count({child, life}); ++life)
          if (first_line[{child, life}] > ev.line) {
            walk({child, life}, cwd, below_compiler);
            break;
          }
      } else if (ev.kind == event::exec && ev.result == 0) {
        exec_run r;
        r.pid = pid;
        r.cwd = cwd;
        // strings[0] is the path given to execve, not an argument. Matching uses argv[0], which
        // may differ from that path.
        r.argv.assign(ev.strings.begin() + 1, ev.strings.end());
        r.site = !r.argv.empty() && is_site_compiler(r.argv[0], patterns);
        r.descendant = below_compiler;
        // Set after r.descendant is taken, so a compiler does not count as its own descendant. It
        // stays set for the rest of this process and for children spawned from here on; a "cc"
        // script that execs gcc therefore yields one translated run, not two.
        if (r.site) below_compiler = true;
        runs.push_back(std::move(r));
      }
    }
  };
  if (root >= 0) walk({root, 0}, root_cwd, false);
  return runs;
}

// A multiset, because a build may run the same command twice in one directory and the capture must
// then hold two records.
std::multiset<run_key> translated_runs(const std::vector<exec_run>& runs) {
  std::multiset<run_key> out;
  for (const auto& r : runs)
    if (r.site && !r.descendant) out.emplace(r.cwd, r.argv);
  return out;
}

namespace {

bool names_source(const std::string& a) {
  static const std::set<std::string> exts = {"c", "cc", "cpp", "cxx", "C",   "i",
                                             "ii", "s", "S",   "java", "c++"};
  auto dot = a.rfind('.');
  auto slash = a.rfind('/');
  // The dot has to be in the last path component: "out.c/prog" has no extension here, and neither
  // has a name without a dot.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return exts.count(a.substr(dot + 1)) > 0;
}

}  // namespace

// What clang tools can replay: no preprocess-only runs, no sources that are
// gone (probes), one source per entry with the run's other sources removed.
std::set<compile_key> truth_compiles(const std::vector<exec_run>& runs) {
  // Options whose value is the next argument. Skipping that value keeps the "x.c" of "-o x.c" from
  // being taken for a source. Joined forms such as "-Idir" need no entry, since they start with
  // '-'.
  static const std::set<std::string> takes_value = {
      "-o", "-MF", "-MT", "-MQ", "-I", "-D", "-U", "-include", "-imacros", "-isystem",
      "-iquote", "-x", "-L", "-l", "-Xlinker", "-d", "-cp", "-classpath", "-sourcepath"};
  std::set<compile_key> out;
  for (const auto& r : runs) {
    if (!r.site || r.descendant) continue;
    auto has = [&](const char* opt) { return std::find(r.argv.begin(), r.argv.end(), opt) != r.argv.end(); };
    // -M and -MM imply preprocessing only, so without -c such a run compiles nothing.
    if (has("-E") || ((has("-M") || has("-MM")) && !has("-c"))) continue;
    std::vector<std::size_t> sources;
    for (std::size_t i = 1; i < r.argv.size(); ++i) {
      const std::string& a = r.argv[i];
      if (takes_value.count(a)) {
        ++i;
        continue;
      }
      if (!a.empty() && a[0] != '-' && a[0] != '@' && names_source(a)) sources.push_back(i);
    }
    for (std::size_t s : sources) {
      std::string file = join(r.cwd, r.argv[s]);
      // Looks at the disk now, not at the time of the run; a source the build has since deleted
      // gives no entry.
      if (access(file.c_str(), F_OK) != 0) continue;
      std::vector<std::string> args;
      // "cc -c a.c b.c" gives two entries, with the arguments "cc -c a.c" and "cc -c b.c". The
      // source stays as it was spelled in args, while file is the absolute path.
      for (std::size_t i = 0; i < r.argv.size(); ++i)
        if (i == s || std::find(sources.begin(), sources.end(), i) == sources.end()) args.push_back(r.argv[i]);
      out.emplace(r.cwd, file, args);
    }
  }
  return out;
}

std::multiset<run_key> capture_records(const std::string& capture_db) {
  std::multiset<run_key> out;
  std::ifstream in(capture_db);
  std::string line;
  while (std::getline(in, line)) {
    // One JSON object per line. The false turns off parse exceptions, so a torn record is reported
    // and the rest are still read; a whole record without "cwd" or "argv" makes at() throw.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "a capture record that is not whole JSON: " << line;
      continue;
    }
    out.emplace(j.at("cwd").get<std::string>(), j.at("argv").get<std::vector<std::string>>());
  }
  return out;
}

std::set<compile_key> database_keys(const std::string& compile_commands) {
  std::set<compile_key> out;
  std::ifstream in(compile_commands);
  auto db = nlohmann::json::parse(in, nullptr, false);
  if (db.is_discarded() || !db.is_array()) {
    ADD_FAILURE() << compile_commands << " is not a JSON array";
    return out;
  }
  for (const auto& e : db) {
    auto key = compile_key(e.at("directory").get<std::string>(), e.at("file").get<std::string>(),
                           e.at("arguments").get<std::vector<std::string>>());
    // A set would hide a repeated entry, so the result of the insert is checked here.
    EXPECT_TRUE(out.insert(key).second) << "duplicate entry for " << std::get<1>(key);
  }
  return out;
}

std::vector<std::string> run_dirs(const std::string& output_dir) {
  std::vector<std::string> out;
  std::string base = output_dir + "/.tolmarix";
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("run-", 0) == 0) out.push_back(base + "/" + e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string only_run_dir(const std::string& output_dir) {
  auto dirs = run_dirs(output_dir);
  EXPECT_EQ(dirs.size(), 1u) << "run directories in " << output_dir;
  // The expectation above does not stop the test, so a caller may get an empty string when there
  // is no directory, or the first by name when there are several.
  return dirs.empty() ? std::string() : dirs[0];
}

// Keys are relative to dir, so two trees in different places can be compared. A name in skip is
// left out at any depth, together with everything below it if it is a directory.
std::map<std::string, std::string> tree_contents(const std::string& dir,
                                                 const std::set<std::string>& skip) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string path = rel.empty() ? dir : dir + "/" + rel;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || skip.count(name)) continue;
      std::string r = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      // lstat does not follow links, so a link to a parent directory cannot make the walk endless.
      // Links and empty directories leave no entry in the result.
      if (lstat((dir + "/" + r).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        walk(r);
      else if (S_ISREG(st.st_mode))
        out[r] = tsupport::read_file(dir + "/" + r);
    }
    closedir(d);
  };
  walk("");
  return out;
}

// A file present in both with different content is listed by its bare name; one present on a
// single side carries a note saying which. An empty result means the two maps are equal.
std::vector<std::string> tree_differences(const std::map<std::string, std::string>& a,
                                          const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, content] : a) {
    auto it = b.find(name);
    if (it == b.end())
      out.push_back(name + " (only in the first)");
    else if (it->second != content)
      out.push_back(name);
  }
  for (const auto& [name, content] : b)
    if (!a.count(name)) out.push_back(name + " (only in the second)");
  return out;
}

std::vector<std::string> malformed_log_lines(const std::vector<std::string>& lines,
                                            bool multiline_args) {
  static const std::regex whole(
      "\\[[0-9]+\\] (EXECUTING|COMPILING|CWD|/bin/sh handoff): .*|"
      "tolmarix-translate (exited with non-zero status: [0-9]+|died by signal: [0-9]+)");
  // The kinds of line that carry arguments and so can run on past a newline. A CWD or exit-status
  // line is left out, so text following one of those is reported even with multiline_args.
  static const std::regex command_line("\\[[0-9]+\\] (EXECUTING|COMPILING|/bin/sh handoff): .*");
  static const std::regex line_start("\\[[0-9]+\\] (EXECUTING|COMPILING|CWD): ");
  std::vector<std::string> out;
  bool in_command = false;  // the last whole line was a command line
  for (const auto& l : lines) {
    bool torn = l.find("(no NL!)") != std::string::npos;
    std::smatch m;
    // Another line's start inside this one: two writes met.
    if (std::regex_search(l, m, line_start) && m.position(0) > 0) torn = true;
    if (!torn && std::regex_match(l, whole)) {
      in_command = std::regex_match(l, command_line);
      continue;
    }
    // After "[7] EXECUTING: sh -c echo a" a line "b" is accepted and in_command stays set, so an
    // argument may span several lines.
    if (!torn && multiline_args && in_command) continue;  // an argument's own newline
    out.push_back(l);
  }
  return out;
}

// Needs "cg" and exactly six letters or digits between two slashes: "/tmp/cgAb12Z9/dummy.c"
// becomes "/tmp/cgXXXXXX/dummy.c".
std::string without_temp_names(const std::string& s) {
  static const std::regex cg("/cg[A-Za-z0-9]{6}/");
  return std::regex_replace(s, cg, "/cgXXXXXX/");
}

static std::vector<std::string> without_temp_names(std::vector<std::string> v) {
  for (auto& a : v) a = without_temp_names(a);
  return v;
}

// Keys that become equal are still counted separately here, so the number of runs is kept; in the
// set version below they merge into one.
std::multiset<run_key> normalized(const std::multiset<run_key>& keys) {
  std::multiset<run_key> out;
  for (const auto& [cwd, argv] : keys) out.emplace(without_temp_names(cwd), without_temp_names(argv));
  return out;
}

std::set<compile_key> normalized(const std::set<compile_key>& keys) {
  std::set<compile_key> out;
  for (const auto& [dir, file, args] : keys)
    out.emplace(without_temp_names(dir), without_temp_names(file), without_temp_names(args));
  return out;
}

std::vector<std::string> bare_env() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // "TOLMARIX" has no '=', so it drops each variable whose name starts that way; the other
    // prefixes name one variable each.
    if (s.rfind("LD_PRELOAD=", 0) == 0 || s.rfind("TOLMARIX", 0) == 0 ||
        s.rfind("MAKEFLAGS=", 0) == 0 || s.rfind("MFLAGS=", 0) == 0 ||
        s.rfind("MAKELEVEL=", 0) == 0 || s.rfind("MAKE_TERMOUT=", 0) == 0 ||
        s.rfind("MAKE_TERMERR=", 0) == 0)
      continue;
    out.push_back(s);
  }
  return out;
}

void copy_tree(const std::string& from, const std::string& to) {
  auto r = tsupport::run({"cp", "-a", from, to}, bare_env());
  // ASSERT_EQ leaves this function only, so the calling test goes on unless it checks for a fatal
  // failure itself. cp puts the tree inside to when that directory already exists.
  ASSERT_EQ(r.exit_code(), 0) << r.err;
}

std::string driver() { return tool("tolmarix-build"); }

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Unlike database_keys, this lets the parser throw on malformed JSON, and several entries for one
// file become a single name.
std::set<std::string> files_of(const std::string& compile_commands) {
  std::set<std::string> out;
  if (!tsupport::file_exists(compile_commands)) return out;
  for (const auto& e : nlohmann::json::parse(tsupport::read_file(compile_commands)))
    out.insert(e.at("file").get<std::string>());
  return out;
}

}  // namespace e2e
