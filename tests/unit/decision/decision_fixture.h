// Shared set-up of the decision tests: every process global the decision reads
// starts cleared, the build log goes to a temp file, and a pseudoheap is sized
// exactly the way the entry points size it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "process/process.h"
#include "decision/decision.h"
#include "entry/entry.h"
#include "path/path.h"
#include "log/log.h"
#include "memory/memory.h"
#include "test_support.h"

namespace dtest {

inline void clear_snapshot() { capture::clear_snapshot(); }

inline std::size_t row_index(const char* name) {
  for (std::size_t r = 0; r < capture::snapshot_row_count; ++r)
    if (strcmp(capture::snapshot_names[r], name) == 0) return r;
  return capture::snapshot_row_count;
}

inline std::vector<std::string> strings(char* const* v) {
  std::vector<std::string> r;
  for (; v && *v; ++v) r.emplace_back(*v);
  return r;
}

class decision_test : public testing::Test {
 protected:
  void SetUp() override {
    log_path = dir.file("build.log");
    capture::build_log_path = log_path.c_str();
    capture::begin_intercepted_call();
    capture::capture_debug = 0;
    capture::zero_verbosity = 0;
    capture::in_compiler = 0;
    capture::in_compiler_descendant = 0;
    capture::top_process_marked = 0;
    capture::top_process_cleared = 0;
    capture::top_process_pid = 0;
    capture::site_compilers = nullptr;
    capture::java_config = nullptr;
    capture::exec_nesting_depth = 0;
    capture::last_exec_pid = -1;
    clear_snapshot();
    set_preload_value("");
  }
  void TearDown() override {
    capture::build_log_close();
    capture::build_log_path = nullptr;
    capture::capture_debug = 0;
    capture::site_compilers = nullptr;
    capture::java_config = nullptr;
    clear_snapshot();
  }

  // Fills every row named by each NAME=value entry, as start-up does (the
  // site-compiler variable stands in two rows).
  void set_snapshot(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      std::string name = e.substr(0, e.find('='));
      for (std::size_t r = 0; r < capture::snapshot_row_count; ++r)
        if (name == capture::snapshot_names[r]) {
          ASSERT_LT(e.size(), capture::snapshot_entry_bytes);
          capture::set_snapshot_row(r, e.c_str());
        }
    }
  }
  void set_preload_value(const std::string& v) {
    preload_value = v;
    capture::tolmarix_preload_value = preload_value.c_str();
  }
  std::vector<std::string> log_lines() {
    capture::build_log_close();
    return tsupport::read_lines(log_path);
  }
  // The lines that hold needle.
  std::vector<std::string> logged(const std::string& needle) { return tsupport::grep(log_lines(), needle); }

  tsupport::temp_dir dir;
  std::string log_path;
  std::string preload_value;
};

// A pseudoheap of exactly the size an entry point sets aside for envp.
class call_heap {
 public:
  explicit call_heap(char* const* envp)
      : bytes_(capture::get_env_pseudoheap_size(envp) + capture::preload_copy_room(envp)),
        block_(bytes_ / 8 + 2) {
    capture::ph_init(&heap, block_.data(), static_cast<std::int32_t>(bytes_));
  }
  explicit call_heap(std::size_t bytes) : bytes_(bytes), block_(bytes / 8 + 2) {
    capture::ph_init(&heap, block_.data(), static_cast<std::int32_t>(bytes_));
  }
  std::size_t bytes() const { return bytes_; }
  capture::pseudoheap heap;

 private:
  std::size_t bytes_;
  std::vector<std::uint64_t> block_;
};

}  // namespace dtest
