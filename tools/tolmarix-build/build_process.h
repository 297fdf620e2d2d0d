// Running the build: its own process group, the signals that reach the
// driver forwarded to that group, every process of the build reaped by the
// driver (it is their subreaper), and a short wait for the processes that
// outlive the build's top process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tbuild {

struct build_request {
  std::vector<std::string> argv;  // run as given, execve of argv[0]
  std::vector<std::string> env;
  int late_wait_ms = 3000;  // for processes left when the top process ends
  // Called when the top process ends: the number of compiles recorded so far.
  std::function<std::size_t()> count_records;
  // The live line's text, polled a few times a second; empty: no live line.
  // It is drawn on a terminal's bottom row (see --live-line).
  std::function<std::string()> progress;
};

struct build_outcome {
  int status = 0;                   // as a shell reports it: the exit status or 128 + signal
  int forwarded = 0;                // the signal forwarded to the build, or 0
  bool from_terminal = false;       // forwarded came from the terminal, to the build as well
  bool abandoned = false;           // a second signal: the build was killed, nothing more to do
  std::size_t records_at_end = 0;   // count_records() when the top process ended
  std::vector<pid_t> left_running;  // still running after the wait
};

// Throws failure when the build cannot be started at all.
build_outcome run_build(const build_request& request);

// The processes below the driver now (the build's, and orphans it reaps).
std::size_t processes_below();

// The driver's own messages must never end it or land in a file: a closed
// standard descriptor gets /dev/null (close-on-exec, so the build still finds
// it closed) and SIGPIPE is ignored in the driver (the build gets the
// caller's disposition back). Called first thing in main.
void guard_own_output();

}  // namespace tbuild
