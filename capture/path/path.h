// Executables on disk: the lookup along PATH, the regular-file test, where
// this library was loaded from, and whether a file will load it. Runs on the
// exec path (vfork children included): no heap, only static buffers, small
// fixed locals and the call's scratch blocks.
#pragma once

#include <string.h>

#include <cstddef>

namespace capture {

// ---- exec_path.cpp -------------------------------------------------------------

constexpr std::size_t exec_path_bytes = 8192;

// The live PATH, or the C library's default list written into fallback.
const char* search_path_list(char* fallback, std::size_t size);
// dir "/" file, or file alone for an empty dir, into out; false when it does not fit.
bool build_candidate(char* out, std::size_t size, const char* dir, std::size_t dir_len, const char* file);

// The candidates "dir/file" of a PATH list, in order: each next() builds the
// next one in out (size bytes) and is false at the end. An element whose
// candidate does not fit is passed over, so a PATH of any length is searched
// to its end. The list is read where it lies; nothing is copied.
class candidate_walk {
 public:
  explicit candidate_walk(const char* list) : p_(list), done_(!*list) {}
  bool next(const char* file, char* out, std::size_t size) {
    while (!done_) {
      const char* end = strchrnul(p_, ':');
      const bool fits = build_candidate(out, size, p_, static_cast<std::size_t>(end - p_), file);
      done_ = !*end;
      p_ = end + 1;
      if (fits) return true;
    }
    return false;
  }

 private:
  const char* p_;
  bool done_;
};

// A regular file that access(X_OK) accepts: a directory named like a
// compiler never counts as one.
bool is_executable_file(const char* path);
// The executable a command names: itself when it holds a '/', else the first
// executable file along PATH, written to out (exec_path_bytes); null when none.
char* get_executable_path(const char* command, char* out);
// get_executable_path into a static buffer.
char* locate_executable(const char* command);
// The real path of a command (looked up along PATH when bare) into resolved
// (at least 4096 bytes), or null.
char* resolve_full_path(const char* command, char* resolved);
// The path this library was loaded from ("" when unknown); found once.
const char* capture_library_path();

// ---- elf_check.cpp -------------------------------------------------------------

// The loader will run a preloaded library's constructor in a process started
// on path: a dynamically linked x86-64 ELF file (with an interpreter; a
// script's interpreter would see its own argv, not the caller's) without a
// set-id bit (the loader ignores LD_PRELOAD for those).
bool loads_preloaded_library(const char* path);
// For a script whose "#!" interpreter loads_preloaded_library: how many words
// the kernel puts before the caller's argv[1] in the interpreter's argv (the
// interpreter, its one optional argument, the script's path); else 0.
int script_interpreter_words(const char* path);
// A script whose "#!" interpreter cannot be executed: an exec of it fails
// (ENOENT, EACCES) and nothing runs.
bool interpreter_is_missing(const char* path);

}  // namespace capture
