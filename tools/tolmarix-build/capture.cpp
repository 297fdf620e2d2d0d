// The order of a capture: check and open the output directory, make the run
// directory, run the build, then (under the output directory's lock) merge
// and write the database, prune old runs, and report. The build's own
// failure outranks the driver's.
#include "capture.h"

#include <fcntl.h>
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
database_result write_database(const output_dir& out, database_builder& db, bool replace, const console& con) {
  database_result r;
  existing_file f = open_existing(out.dir.get(), k_database_file);
  if (f.kind == existing_file::foreign)
    con.warn("the earlier " + out.path + "/" + k_database_file + " is " + f.why + "; it is not merged");
  atomic_file file(out.dir.get(), k_database_file);
  file.write(database_begin);
  std::size_t n = 0;
  if (f.kind == existing_file::ours) {
    bool readable = true;
    if (!replace) {
      try {
        fd_streambuf buf(f.fd.get());
        std::istream in(&buf);
        r.kept = db.write_earlier(in, file, &n);
      } catch (const std::exception& e) {
        file.truncate();
        file.write(database_begin);
        n = r.kept = 0;
        readable = false;
        std::string kept = keep_aside(out.dir.get(), k_database_file, "unreadable");
        con.warn("the earlier " + out.path + "/" + k_database_file + " cannot be read (" + e.what() +
                 "); it is kept as " + out.path + "/" + kept + " and a new one is written");
      }
    }
    if (readable) {
      atomic_file bak(out.dir.get(), std::string(k_database_file) + ".bak");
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

// Builds and writes the database of a run directory under the output lock.
report make_database(const settings& s, const console& con, const output_dir& out, int run_fd) {
  report r{s, con, out.path + "/" + k_database_file, {}, {}, {}};
  spool_file spool(out.dir.get());
  database_builder db(database_options(s), spool);
  existing_file records = open_existing(run_fd, tcommon::capture_db_path());
  if (records.kind == existing_file::ours) {
    line_reader in(records.fd.get());
    for (std::string line; in.next(&line);) db.add_line(line);
  }
  r.db = db.counts();
  auto lock = lock_output(out, [&] { con.info("waiting for another capture writing " + r.db_path); });
  r.written = write_database(out, db, s.replace, con);
  prune_runs(out, s.keep_runs);
  return r;
}

// After the build: the database and the summary.
int finish(const settings& s, const console& con, const output_dir& out, const run_dir& run, int status) {
  try {
    report r = make_database(s, con, out, run.fd.get());
    report_database(r);
    report_run(r, read_log(run.fd.get()), run.path);
    report_lost_log(con, run.fd.get(), run.path, status);
    quiet_summary(r, status);
  } catch (const failure& f) {
    // The build's own failure outranks ours; its status must not be lost.
    say(f.text);
    say("capture database: " + run.path + "/" + tcommon::capture_db_path());
    report_lost_log(con, run.fd.get(), run.path, status);
    return status != 0 ? status : k_exit_driver;
  }
  return status;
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
  line_counter records(-1, ""), runs(-1, "");
  try {
    run = make_run_dir(out);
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
  } catch (const failure&) {
    abandon(out, &run);
    throw;
  }
  if (b.abandoned) {
    say("second " + signal_name(b.forwarded) + ": the build was killed; no database written (capture data in " +
        run.path + ")");
    return b.status;
  }
  report_build(con, b, records.count());
  return finish(s, con, out, run, b.status);
}

// --from: the database of an earlier capture, without building again.
int rebuild(const settings& s, const console& con) {
  unique_fd run(open(s.from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (run.get() < 0) throw failure{"cannot open the run directory " + s.from + ": " + errno_text()};
  if (open_existing(run.get(), tcommon::capture_db_path()).kind != existing_file::ours)
    throw failure{s.from + " holds no capture database of this user (" + tcommon::capture_db_path() + ")"};
  output_dir out = open_output(s.output);
  report r = make_database(s, con, out, run.get());
  report_database(r);
  quiet_summary(r, 0);
  return 0;
}

}  // namespace tbuild
