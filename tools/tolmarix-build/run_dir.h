// The output directory of tolmarix-build, written safely when others share
// it: every file the driver writes or reads there goes through a descriptor
// of the directory (openat), never through a name another user could swap.
// Below it, .tolmarix holds the run directories and the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "files.h"

namespace tbuild {

struct output_dir {
  std::string path;  // absolute, no symbolic links
  unique_fd dir;     // OUT
  unique_fd state;   // OUT/.tolmarix, 0700
  bool created_dir = false, created_state = false;
};

// Opens (creating when missing) the output directory and its .tolmarix.
// Refuses, before anything is written, a directory that another user could
// rename entries in: OUT or a directory above it, without the sticky bit,
// writable by all users, by its group when that group has a member other than
// this user and root (or is not this user's), or by another user or such a
// group through its ACL; or owned by someone other than this user or root.
output_dir open_output(const std::string& path);

struct run_dir {
  std::string name, path;  // run-<time>-<random>, its absolute path
  unique_fd fd;            // held with a shared lock while the run lives
};

// A new run directory in OUT/.tolmarix (unpredictable name, 0700) with its
// emit/ and temp/ directories.
run_dir make_run_dir(const output_dir& out);
// Removes what this run created: its run directory, and .tolmarix and OUT
// when it made them and they are empty now.
void abandon(const output_dir& out, const run_dir* run);
// Removes the oldest run directories beyond the newest keep (0: keep all),
// never one that a running capture holds, nor one with a recorded process
// that outlived its capture and still runs. Returns how many were removed.
std::size_t prune_runs(const output_dir& out, std::size_t keep);

// Records in a run directory the processes that outlived its capture (their
// start times beside them, so that a reused process id does not count).
void record_survivors(int run_fd, const std::vector<pid_t>& pids);

// The exclusive lock on OUT that serialises the database update of captures
// into one directory; calls waiting() once when another capture holds it.
unique_fd lock_output(const output_dir& out, const std::function<void()>& waiting);

}  // namespace tbuild
