// Saves what tests of the search and disengage paths change in the process
// (the settings and flags they set, PATH, the working directory) and puts it
// back on destruction.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "process/process.h"

namespace tsupport {

class saved_process_state {
 public:
  saved_process_state()
      : sites_(capture::site_compilers),
        list_(capture::disengage_exes),
        log_(capture::build_log_path),
        preload_(capture::tolmarix_preload_value),
        debug_(capture::capture_debug) {
    const char* p = getenv("PATH");
    had_path_ = p != nullptr;
    if (p) path_ = p;
    char cwd[PATH_MAX];
    cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
  }
  ~saved_process_state() {
    capture::site_compilers = sites_;
    capture::disengage_exes = list_;
    capture::build_log_path = log_;
    capture::tolmarix_preload_value = preload_;
    capture::capture_debug = debug_;
    if (had_path_)
      setenv("PATH", path_.c_str(), 1);
    else
      unsetenv("PATH");
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  }
  saved_process_state(const saved_process_state&) = delete;
  saved_process_state& operator=(const saved_process_state&) = delete;

 private:
  const char* const* sites_;
  const char* const* list_;
  const char* log_;
  const char* preload_;
  int debug_;
  bool had_path_ = false;
  std::string path_, cwd_;
};

}  // namespace tsupport
