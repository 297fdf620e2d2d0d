// The order of a capture: check and open the output directory, make the run
// directory, run the build, then (under the output directory's lock) merge
// and write the database, prune old runs, and report. The build's own
// failure outranks the driver's.
#include "capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <optional>

#include "build_process.h"
#include "compdb.h"
#include "environment.h"
#include "files.h"
#include "paths.h"
#include "report.h"
#include "run_dir.h"
#include "run_files.h"

namespace tbuild {

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string absolute(const std::string& p) {
  char cwd[PATH_MAX];
  return tcommon::join_path(getcwd(cwd, sizeof cwd) ? cwd : "/", p);
}

db_options database_options(const settings& s) {
  db_options o;
  o.all = s.all;
  for (const auto& d : s.include) o.include.push_back(absolute(d));
  for (const auto& d : s.exclude) o.exclude.push_back(absolute(d));
  o.wrappers = split_list(s.wrappers);
  const char* path = std::getenv("PATH");
  o.path = path ? path : "";
  return o;
}

// Merges (unless --replace) with the earlier database, which is kept as .bak;
// one that cannot be read is renamed to a name no later run writes, and the
// user is told. The database is written entry by entry to a new file that
// replaces the old one when complete.
database_result write_database(const settings& s, const output_dir& out, database_builder& db, const console& con) {
  database_result r;
  const std::string& name = s.db_name;
  existing_file f = open_existing(out.dir.get(), name);
  if (f.kind == existing_file::foreign)
    con.warn("the earlier " + out.path + "/" + name + " is " + f.why + "; it is not merged");
  atomic_file file(out.dir.get(), name);
  file.write(database_begin);
  std::size_t n = 0;
  if (f.kind == existing_file::ours) {
    bool readable = true;
    if (!s.replace) {
      try {
        fd_streambuf buf(f.fd.get());
        std::istream in(&buf);
        earlier_counts earlier = db.write_earlier(in, file, &n);
        r.kept = earlier.kept;
        r.earlier_left = std::move(earlier.left);
      } catch (const std::exception& e) {
        file.truncate();
        file.write(database_begin);
        n = 0;
        readable = false;
        std::string kept = keep_aside(out.dir.get(), name, "unreadable");
        con.warn("the earlier " + out.path + "/" + name + " cannot be read (" + e.what() + "); it is kept as " +
                 out.path + "/" + kept + " and a new one is written");
      }
    }
    if (readable) {
      atomic_file bak(out.dir.get(), name + ".bak");
      bak.append_file(f.fd.get());
      bak.commit();
      r.backed_up = true;
    }
  }
  db.write_current(file, &n);
  file.write(database_end(n));
  file.commit();
  r.entries = n;
  return r;
}

// Builds and writes the database of a run directory under the output lock,
// from the records read through held when there is one (at its start).
report make_database(const settings& s, const console& con, const output_dir& out, int run_fd, int held = -1) {
  report r{s, con, out.path + "/" + s.db_name, {}, {}, {}};
  spool_file spool(out.dir.get());
  database_builder db(database_options(s), spool);
  existing_file records;
  if (held < 0) records = open_existing(run_fd, tcommon::capture_db_path());
  int fd = held >= 0 ? held : records.kind == existing_file::ours ? records.fd.get() : -1;
  if (fd >= 0) {
    line_reader in(fd);
    for (std::string line; in.next(&line);) db.add_line(line);
  }
  r.db = db.counts();
  auto lock = lock_output(out, [&] { con.info("waiting for another capture writing " + r.db_path); });
  r.written = write_database(s, out, db, con);
  prune_runs(out, s.keep_runs);
  return r;
}

// The capture database, created with the run and held open: a build that
// removes the run directory (a git clean of an output directory inside the
// source tree) leaves what was recorded readable here.
unique_fd hold_records(int run_fd) {
  return unique_fd(
      openat(run_fd, tcommon::capture_db_path().c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool removed_during_build(int run_fd) {
  struct stat st;
  return fstat(run_fd, &st) == 0 && st.st_nlink == 0;
}

// The capture is over once the build and the wait for its last processes
// are: the build log loses every write permission, which tells each process
// of the build that outlives it (a build server) to leave no trace of it from
// then on; a log nobody wrote is made for the purpose. The survivors are
// recorded, so that no later capture prunes the run directory under them.
void end_capture(int run_fd, const build_outcome& b) {
  unique_fd log(openat(run_fd, tcommon::build_log_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (log.get() >= 0) (void)fchmod(log.get(), 0444);
  if (!b.left_running.empty()) {
    try {
      record_survivors(run_fd, b.left_running);
    } catch (const failure&) {
      // The run directory went with the build: nothing to keep.
    }
  }
}

// The build removed the run directory (and with it, often, the output
// directory): the user is told, and the database is written from what the
// held records kept, into the output directory made again.
std::optional<output_dir> after_removed_run(const settings& s, const console& con, const run_dir& run) {
  if (!removed_during_build(run.fd.get())) return std::nullopt;
  con.warn("the capture's run directory " + run.path +
           " was removed while the build ran (the build cleaned it away, e.g. a git clean of an output directory "
           "inside the source tree): its build log is lost and compiles after the removal were not recorded; the "
           "database is written from what was recorded before. Put the output directory (-o) outside what the "
           "build removes.");
  return open_output(s.output);
}

// After the build: the database, then the summary (whatever becomes of the
// console, the database is written).
int finish(const settings& s, const console& con, const output_dir& out, const run_dir& run, const build_outcome& b,
           std::size_t records_now, int held_records) {
  int status = b.status;
  try {
    std::optional<output_dir> again = after_removed_run(s, con, run);
    report r =
        again ? make_database(s, con, *again, run.fd.get(), held_records) : make_database(s, con, out, run.fd.get());
    report_build(con, b, records_now);
    report_database(r);
    report_run(r, read_log(run.fd.get()), run.path);
    report_lost_log(con, run.fd.get(), run.path, status);
    quiet_summary(r, build_status_text(status));
  } catch (const failure& f) {
    // The build's own failure outranks ours; its status must not be lost.
    report_build(con, b, records_now);
    say(f.text);
    say("capture database: " + run.path + "/" + tcommon::capture_db_path());
    report_lost_log(con, run.fd.get(), run.path, status);
    return status != 0 ? status : k_exit_driver;
  }
  return status;
}

// The lost-log file is kept only when it holds something, or while processes
// of the build may still write it.
void drop_empty_lost_log(int run_fd, const build_outcome& b) {
  struct stat lost;
  if (b.left_running.empty() && fstatat(run_fd, tcommon::lost_log_name, &lost, AT_SYMLINK_NOFOLLOW) == 0 &&
      lost.st_size == 0)
    unlinkat(run_fd, tcommon::lost_log_name, 0);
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

}  // namespace

int capture(const settings& s, const console& con) {
  suite su = locate_suite();
  std::string found = find_command(s.command[0]);
  if (found.empty()) {
    int err = errno;
    say("cannot run " + s.command[0] + ": " + std::strerror(err));
    return err == ENOENT ? k_exit_not_found : k_exit_cannot_run;
  }
  output_dir out = open_output(s.output);
  run_dir run;
  build_outcome b;
  unique_fd held_records;
  line_counter records(-1, ""), runs(-1, "");
  try {
    run = make_run_dir(out);
    held_records = hold_records(run.fd.get());
    records = line_counter(run.fd.get(), tcommon::capture_db_path());
    runs = line_counter(run.fd.get(), tcommon::build_log_name, std::string(tcommon::executing_marker));
    // Started by a preloaded shell's exec, so that the library sees the
    // command too: a build command that is itself a compile is translated.
    build_request rq{{"/bin/sh", "-c", "exec \"$@\"", "sh"},
                     build_environment(s, su, run.path),
                     static_cast<int>(s.late_wait * 1000),
                     [&] { return records.count(); },
                     progress_of(s, records, runs)};
    rq.argv.insert(rq.argv.end(), s.command.begin(), s.command.end());
    b = run_build(rq);
    end_capture(run.fd.get(), b);
    drop_empty_lost_log(run.fd.get(), b);
  } catch (const failure&) {
    abandon(out, &run);
    throw;
  }
  if (b.abandoned) {
    say("second " + signal_name(b.forwarded) + ": the build was killed; no database written (capture data in " +
        run.path + ")");
    return b.status;
  }
  return finish(s, con, out, run, b, records.count(), held_records.get());
}

// --from: the database of an earlier capture, without building again.
int rebuild(const settings& s, const console& con) {
  unique_fd run(open(s.from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (run.get() < 0) throw failure{"cannot open the run directory " + s.from + ": " + errno_text()};
  if (open_existing(run.get(), tcommon::capture_db_path()).kind != existing_file::ours)
    throw failure{s.from + " holds no capture database of this user (" + tcommon::capture_db_path() + ")" +
                  newest_run_hint(s.from)};
  output_dir out = open_output(s.output);
  report r = make_database(s, con, out, run.get());
  report_database(r);
  quiet_summary(r, "from " + s.from);
  return 0;
}

}  // namespace tbuild
