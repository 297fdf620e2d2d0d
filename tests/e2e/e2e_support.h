// Support for the end-to-end tests: the truth of a build from an strace of it
// (every successful exec with its working directory and whether it runs
// below a compiler), the capture's own records, the compilation database as
// a set, digests of build trees and the shape of build-log lines.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace e2e {

// The driver's default site-compiler patterns.
std::vector<std::string> default_site_cc();
// fnmatch on the file name of argv0: a second implementation, not the library's.
bool is_site_compiler(const std::string& argv0, const std::vector<std::string>& patterns);

struct exec_run {
  int pid = 0;
  std::string cwd;
  std::vector<std::string> argv;
  bool site = false;        // argv[0] matches a site-compiler pattern
  bool descendant = false;  // runs below a site-compiler run (would not be translated)
};

// Runs argv under strace -f (execve, chdir and process creation) in cwd and
// returns the exit status of the traced command; the trace goes to trace_file.
int strace_run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd, const std::string& trace_file, int timeout_s = 240);
// Successful execs of the trace, in process-tree order. Fails the test on a
// trace it cannot read. root_cwd is the working directory of the first process.
std::vector<exec_run> parse_trace(const std::string& trace_file, const std::string& root_cwd,
                                  const std::vector<std::string>& patterns);

using run_key = std::pair<std::string, std::vector<std::string>>;  // cwd, argv
using compile_key = std::tuple<std::string, std::string, std::vector<std::string>>;  // dir, file, args

// The runs the capture must translate: site compilers not below another one.
std::multiset<run_key> translated_runs(const std::vector<exec_run>& runs);
// The same keys with without_temp_names applied.
std::multiset<run_key> normalized(const std::multiset<run_key>& keys);
std::set<compile_key> normalized(const std::set<compile_key>& keys);
// The truth of what a build compiled: those runs that name a source file.
std::set<compile_key> truth_compiles(const std::vector<exec_run>& runs);

// The capture's records (tolmarix-translate's database) as (cwd, argv).
std::multiset<run_key> capture_records(const std::string& capture_db);
// compile_commands.json as a set; fails the test on a malformed file.
std::set<compile_key> database_keys(const std::string& compile_commands);

// The single run directory OUTPUT/.tolmarix/run-* (fails when not exactly one).
std::string only_run_dir(const std::string& output_dir);
std::vector<std::string> run_dirs(const std::string& output_dir);

// Relative path -> content of every regular file below dir, except the names in skip.
std::map<std::string, std::string> tree_contents(const std::string& dir,
                                                 const std::set<std::string>& skip = {});
// Names of the files that differ between two tree_contents results.
std::vector<std::string> tree_differences(const std::map<std::string, std::string>& a,
                                          const std::map<std::string, std::string>& b);

// Build-log lines that are not one whole line of a known shape. With
// multiline_args, lines after a command line may continue it: the library
// writes an argument's own newline as it is.
std::vector<std::string> malformed_log_lines(const std::vector<std::string>& lines,
                                            bool multiline_args = false);

// Replaces the random part of config.guess's mktemp directory (/tmp/cgXXXXXX/)
// in every string, so that two runs of a configure script compare.
std::string without_temp_names(const std::string& s);

// This process's environment without LD_PRELOAD, TOLMARIX_* and make's job
// server settings: what a bare build sees.
std::vector<std::string> bare_env();

// Copies a directory tree (cp -a).
void copy_tree(const std::string& from, const std::string& to);
std::string e2e_source_dir();  // tests/e2e of the source tree
// "-j<N>" for a build a test runs: N is TOLMARIX_TEST_BUILD_JOBS, which ctest
// sets to the processors it reserves for the test (4 when unset).
std::string build_jobs_flag();
std::string tool(const std::string& name);
std::string driver();  // the built tolmarix-build

// p with symbolic links resolved (p itself when it does not exist): temp
// directories may lie below a link, and the driver writes resolved paths.
std::string real(const std::string& p);
bool contains(const std::string& text, const std::string& part);
// The "file" of each entry of a compilation database; empty when it is missing.
std::set<std::string> files_of(const std::string& compile_commands);

}  // namespace e2e
