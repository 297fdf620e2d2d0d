// The summary's wording lives here; the numbers come from the capture, the
// build's outcome and the files of the run directory.
#include "report.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "run_files.h"

namespace tbuild {

namespace {

// "1 entry", "2 entries".
std::string count_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A filter that names no directory (a typing error, or a file) can only
// leave everything out, or nothing: say so.
void warn_about_filters(const settings& s, const console& con) {
  // stat follows links, so a symbolic link to a directory passes without a warning. The effect
  // argument finishes the sentence for both kinds of mistake.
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

// Joins the reasons in the map's key order, as in "2 preprocess-only, 1 not UTF-8". An empty map
// gives an empty string, so report_database tests for emptiness before it prints a heading.
std::string counts_text(const std::map<left_out, std::size_t>& counts) {
  // Each reason that can reach counts_text needs a row here: the lookup is by at(), which throws
  // for a key it does not find.
  static const std::map<left_out, const char*> names = {
      {left_out::preprocess_only, "preprocess-only"},
      {left_out::source_gone, "source gone (probes)"},
      {left_out::directory_gone, "directory gone (probes)"},
      {left_out::no_source_file, "of /dev/null or standard input (option probes)"},
      {left_out::not_utf8, "not UTF-8"},
      {left_out::filtered, "filtered by --include/--exclude"}};
  std::string out;
  for (const auto& [why, n] : counts) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + names.at(why);
  return out;
}

}  // namespace

// Meant to be called again and again while the file grows. The descriptor, its read offset, the
// unmatched tail and the total all stay in the object, so a call reads only what was appended
// since the last one.
std::size_t line_counter::count() {
  // A file that cannot be opened yet leaves the descriptor at -1: the read loop is skipped, the
  // total so far is returned, and the next call tries again.
  if (fd_.get() < 0) fd_ = unique_fd(openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  for (ssize_t n; fd_.get() >= 0 && (n = read(fd_.get(), buf_.data(), buf_.size())) > 0;) {
    carry_.append(buf_.data(), static_cast<std::size_t>(n));
    // Each match is erased together with all before it, so it is counted once and matches do not
    // overlap. needle_ must not be empty, since find would then succeed at 0 forever.
    for (std::size_t at; (at = carry_.find(needle_)) != std::string::npos;) {
      ++count_;
      carry_.erase(0, at + needle_.size());
    }
    // Keeps a tail as long as the needle, because a match may be split between two reads: with
    // needle "ab\n", a read ending in "ab" and a next one starting with "\n" still count as one.
    // The tail holds no whole match, as the loop above has just run out of them, so nothing is
    // counted twice.
    if (carry_.size() > needle_.size()) carry_.erase(0, carry_.size() - needle_.size());
  }
  return count_;
}

// The build writes to the same terminal, so the live line is drawn only when
// asked for, and never where escape sequences mean nothing.
std::function<std::string()> progress_of(const settings& s, line_counter& records, line_counter& runs) {
  const char* term = std::getenv("TERM");
  // The empty function returned here tests as false, which is how a caller can tell that there is
  // no live line to draw.
  if (!s.live_line || !isatty(2) || !term || !*term || std::string_view(term) == "dumb") return {};
  // Captures by reference: the settings and both counters must outlive the returned function.
  // Calling it advances the counters, as count() reads on in their files.
  return [&] {
    // Without command lines in the build log, the processes are counted as they run.
    std::string processes = s.quiet_log ? count_of(processes_below(), "process", "processes") + " running"
                                        : count_of(runs.count(), "process", "processes") + " started";
    return "tolmarix-build: " + count_of(records.count(), "compile", "compiles") + " captured, " + processes;
  };
}

log_counts read_log(int run_dir) {
  log_counts c;
  existing_file f = open_existing(run_dir, tcommon::build_log_name);
  struct stat st;
  // An empty log counts as absent, which report_run words as "nothing was logged". The order
  // matters: fstat runs only on a descriptor that was opened, and st is looked at only once fstat
  // has filled it.
  c.exists = f.kind == existing_file::ours && fstat(f.fd.get(), &st) == 0 && st.st_size > 0;
  if (!c.exists) return c;
  line_reader in(f.fd.get());
  for (std::string line; in.next(&line);) {
    // A line has one kind, so a translator failure is not counted among the errors as well.
    tcommon::log_line kind = tcommon::classify_log_line(line);
    if (kind == tcommon::log_line::translator_failure)
      ++c.translator_failures;
    else if (kind == tcommon::log_line::error)
      ++c.errors;
  }
  return c;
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

void report_database(const report& r) {
  for (const auto& name : r.db.not_utf8) r.con.warn("left out of " + r.s.db_name + ", its name is not UTF-8: " + name);
  for (const auto& name : r.db.arguments_not_utf8)
    r.con.warn("left out of " + r.s.db_name + ", its command line is not UTF-8: " + name);
  r.con.info("compiler runs recorded: " + std::to_string(r.db.records) + " (" +
             std::to_string(r.db.runs_without_source) + " without a source file, e.g. link-only)");
  r.con.info("compile commands captured: " + std::to_string(r.db.entries));
  warn_about_filters(r.s, r.con);
  // The hint about --all is added only when at least one of the reasons it names occurred; runs
  // left out just by a filter or for their encoding do not bring it up.
  if (!r.db.left.empty())
    r.con.info("left out: " + counts_text(r.db.left) +
               (r.db.left.count(left_out::preprocess_only) || r.db.left.count(left_out::source_gone) ||
                        r.db.left.count(left_out::directory_gone)
                    ? " (--all keeps preprocess-only runs and gone sources)"
                    : ""));
  if (!r.written.earlier_left.empty())
    r.con.info("left out of the earlier database: " + counts_text(r.written.earlier_left));
  if (!r.db.kept_all.empty()) r.con.info("kept by --all: " + counts_text(r.db.kept_all));
  if (r.db.bad_lines) r.con.warn("unreadable capture records: " + std::to_string(r.db.bad_lines));
  // With 12 entries, 3 of them kept, and a backup, the brackets read "(12 entries, 3 kept from the
  // earlier database; the earlier one is in PATH.bak)".
  r.con.info("compilation database: " + r.db_path + " (" + count_of(r.written.entries, "entry", "entries") +
             (r.written.kept ? ", " + std::to_string(r.written.kept) + " kept from the earlier database" : "") +
             (r.written.backed_up ? "; the earlier one is in " + r.db_path + ".bak" : "") + ")");
}

// How the build ended, as a shell reports it: 128 + N is signal N.
std::string build_status_text(int status) {
  // Status 130 gives 2 and so "build ended by SIGINT (status 130)"; status 1 gives -127 and is
  // reported as a plain exit. sigabbrev_np returns the name without "SIG", or null for a number it
  // has no name for, which also falls back to the plain wording.
  int sig = status - 128;
  const char* name = sig > 0 && sig < NSIG ? sigabbrev_np(sig) : nullptr;
  if (!name) return "build exited with status " + std::to_string(status);
  return "build ended by SIG" + std::string(name) + " (status " + std::to_string(status) + ")";
}

void report_build(const console& con, const build_outcome& b, std::size_t records_now) {
  std::string how = build_status_text(b.status);
  // The second branch recognises a signal by the opening words of build_status_text, so the two
  // must change together. It also covers a build tool that turns Ctrl-C into an ordinary nonzero
  // status. After a forwarded signal the status line gets no such addition, because the message
  // here has already said it.
  if (b.forwarded && !b.from_terminal)
    say("interrupted: " + signal_name(b.forwarded) +
        " passed on to the build; the database holds what was "
        "compiled before it stopped");
  else if (how.rfind("build ended by", 0) == 0 || (b.from_terminal && b.status != 0))  // Ctrl-C reached the build
    how += "; the database holds what was compiled before it stopped";
  con.info(how);
  // The min keeps the unsigned subtraction from wrapping: 12 records now and 10 at the end give 2
  // late ones, while 5 now and 7 at the end give 0.
  std::size_t late = records_now - std::min(records_now, b.records_at_end);
  if (late)
    con.info(std::to_string(late) + " compile" + (late == 1 ? "" : "s") +
             " started after the build's top process ended; all of them are in the database");
  if (!b.left_running.empty()) {
    std::string pids;
    for (pid_t p : b.left_running) pids.append(" ").append(std::to_string(p));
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
  r.con.info("build log: " + run_path + "/" + tcommon::build_log_name + (log.exists ? "" : " (nothing was logged)"));
  r.con.info("capture database: " + run_path + "/" + tcommon::capture_db_path());
}

void report_lost_log(const console& con, int run_dir, const std::string& run_path, int status) {
  if (status == 0) return;
  const std::string_view head = tcommon::lost_log_head;
  std::string cause;
  std::vector<std::string> ended;
  existing_file f = open_existing(run_dir, tcommon::lost_log_name);
  // When the file is missing or foreign there is nothing to read; the loop condition tests the
  // kind first, so the reader is not used then.
  line_reader in(f.fd.get());
  for (std::string line; f.kind == existing_file::ours && in.next(&line);) {
    // Takes a line apart from its end. In "HEAD: No space left on device (pid 42, cc1)", the last
    // " (pid " ends the cause and the last ": " before it starts it. The colon must not lie inside
    // the head; lines of another form are skipped. The cause is kept from the first line that has
    // one, the process from each accepted line.
    std::size_t pid = line.rfind(" (pid ");
    std::size_t colon = pid == std::string::npos ? pid : line.rfind(": ", pid);
    if (line.rfind(head, 0) != 0 || colon == std::string::npos || colon < head.size()) continue;
    if (cause.empty()) cause = line.substr(colon + 2, pid - colon - 2);
    ended.push_back(line.substr(pid + 2, line.size() - pid - 3));  // "pid N, program"
  }
  const std::string log = run_path + "/" + tcommon::build_log_name;
  // With no process on record, a full file system is the only other sign looked for. If there is
  // room, the build failed without any evidence against the log, and nothing is said.
  if (ended.empty()) {
    struct statvfs fs;
    if (fstatvfs(run_dir, &fs) == 0 && fs.f_bavail == 0)
      con.warn("the capture's build log " + log + " could not be written: its file system is full");
    return;
  }
  std::string who;
  constexpr std::size_t k_named = 10;
  // Names at most ten: with 13 ended processes, the text lists ten and closes with "and 3 more".
  for (std::size_t i = 0; i < ended.size() && i < k_named; ++i) who += (i ? ", " : "") + ended[i];
  if (ended.size() > k_named) who += " and " + std::to_string(ended.size() - k_named) + " more";
  con.warn("the capture's build log " + log + " could not be written (" + cause + "); ended by it: " + who);
}

void quiet_summary(const report& r, const std::string& what) {
  if (!r.con.quiet) return;
  auto count = [](const std::map<left_out, std::size_t>& m) {
    auto at = m.find(left_out::filtered);
    return at == m.end() ? 0 : at->second;
  };
  // Adds what the filters dropped from this capture and from the earlier database. Other reasons
  // for leaving something out do not appear in the quiet line.
  std::size_t filtered = count(r.db.left) + count(r.written.earlier_left);
  std::string left = filtered ? ", " + std::to_string(filtered) + " left out by --include/--exclude" : "";
  say(what + ", " + count_of(r.db.entries, "compile command", "compile commands") + left + "; " + r.db_path + " (" +
      count_of(r.written.entries, "entry", "entries") + ")");
}

}  // namespace tbuild
