// Shared set-up of the fuzz targets: the library's settings as a quiet build
// would have them (no debug traces, the log on /dev/null), and a check that
// reports through the fuzzer (abort shows the input that broke it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "log/log.h"
#include "process/process.h"

namespace fuzz {

inline void quiet_library() {
  capture::capture_debug = 0;
  capture::zero_verbosity = 0;
  capture::build_log_path = "/dev/null";
  capture::tolmarix_preload_value = "";
}

// A null-terminated array over private copies of the strings, so that the
// target can tell whether the library wrote into the caller's memory.
class env_copy {
 public:
  explicit env_copy(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) original_.push_back(std::string(e.c_str()));
    for (const std::string& e : original_) storage_.emplace_back(e.begin(), e.end()), storage_.back().push_back('\0');
    for (auto& s : storage_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
    saved_ptrs_ = ptrs_;
  }
  char** data() { return ptrs_.data(); }
  // The array and every string are as they were built.
  bool unchanged() const {
    if (ptrs_ != saved_ptrs_) return false;
    for (std::size_t i = 0; i < original_.size(); ++i)
      if (std::string(storage_[i].data()) != original_[i] || storage_[i].size() != original_[i].size() + 1) return false;
    return true;
  }
  const std::vector<std::string>& entries() const { return original_; }

 private:
  std::vector<std::string> original_;
  std::vector<std::vector<char>> storage_;
  std::vector<char*> ptrs_, saved_ptrs_;
};

// Pieces of data cut at the byte `sep` (the last piece may be empty).
inline std::vector<std::string> split_at(const std::string& data, char sep) {
  std::vector<std::string> out(1);
  for (char c : data) {
    if (c == sep)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

// Text up to the first NUL: what a C string made from the input holds.
inline std::string c_text(const std::string& s) { return std::string(s.c_str()); }

}  // namespace fuzz
