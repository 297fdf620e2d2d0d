// What the driver tells the user: the live line while the build runs, and
// after it the summary of the build, the database and the run directory.
// Counts come from the run directory's files, read line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "build_process.h"
#include "compdb.h"
#include "console.h"
#include "files.h"
#include "settings.h"

namespace tbuild {

// Lines of a growing file of the run directory, counted as they arrive.
class line_counter {
 public:
  line_counter(int dir, std::string name, std::string needle = "\n")
      : dir_(dir), name_(std::move(name)), needle_(std::move(needle)) {}
  std::size_t count();

 private:
  int dir_;
  std::string name_, needle_, carry_;
  std::vector<char> buf_ = std::vector<char>(65536);  // not on the stack: a small one must do
  unique_fd fd_;
  std::size_t count_ = 0;
};

// With --live-line on a terminal that knows escape sequences: the live
// line's text.
std::function<std::string()> progress_of(const settings& s, line_counter& records, line_counter& runs);

struct log_counts {
  bool exists = false;
  std::size_t translator_failures = 0;
  std::size_t errors = 0;
};
log_counts read_log(int run_dir);

struct database_result {
  std::size_t entries = 0, kept = 0;
  bool backed_up = false;
  std::map<left_out, std::size_t> earlier_left;  // earlier entries the rules leave out now
};

struct report {
  const settings& s;
  const console& con;
  std::string db_path, run_path;
  capture_counts db;
  database_result written;
};

std::string signal_name(int sig);
void report_database(const report& r);
void report_build(const console& con, const build_outcome& b, std::size_t records_now);
void report_run(const report& r, const log_counts& log, const std::string& run_path);
// A build log that could not be written ends the processes that needed it (a
// capture that silently loses lines is worse): when the build failed, say so,
// with the cause and who was ended, from the library's lines beside the log.
void report_lost_log(const console& con, int run_dir, const std::string& run_path, int status);
// How the build ended, as a shell reports it: 128 + N is signal N.
std::string build_status_text(int status);
// With --quiet, the one line that is left; what is the build's status, or
// where --from read.
void quiet_summary(const report& r, const std::string& what);

}  // namespace tbuild
