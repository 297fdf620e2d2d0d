// Capture decision: classification of a command, the child's environment,
// disengaging listed programs, and verification of the LD_PRELOAD value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory/memory.h"

namespace capture {

// ---- classify.cpp ----------------------------------------------------------------

struct exec_plan {
  std::int32_t java_translation;  // rewrite the Java command line
  std::int32_t compiler_command;  // suite frontend, or a compile sent to the translator
};

// Per thread: one thread's compile must never look like another thread's
// nested exec (a vfork child shares its parent thread's values).
extern constinit thread_local int exec_nesting_depth;
extern constinit thread_local int last_exec_pid;

// Classifies argv[0], runs the translator for a compile, builds the child
// environment into *child_env_out (allocating from heap) and fills plan.
void prepare_exec(const char* path, char* const* argv, char* const* translator_envp,
                  const char* resolved_path, char*** child_env_out, char* const* envp,
                  exec_plan* plan, pseudoheap* heap);

int is_suite_frontend(const char* program);
int match_site_compiler(const char* program, const char* const* patterns, int* is_java);

// ---- child_env.cpp -----------------------------------------------------------------

constexpr std::size_t child_env_slots = 8192;
extern char* child_envp[child_env_slots];
// Slots of a child environment built from a caller array of `count` entries:
// the restored rows, our LD_PRELOAD entry, the caller's entries, room for the
// translate-in-child marker and the null, at most child_env_slots.
constexpr std::size_t child_env_array_slots(std::size_t count) {
  std::size_t want = count + 29 /* snapshot rows */ + 3;  // + one marker of ours
  return want < child_env_slots ? want : child_env_slots;
}

void set_env_flag(char** env, const char* varname, char newval, pseudoheap* heap);
// The second half of prepare_exec: builds the child environment from envp
// (null allowed) and this call's decision in an array taken from heap
// (child_envp only when heap has no room); *child_env_out = that array.
void build_child_env(char* const* envp, int translated, const exec_plan& plan,
                     char*** child_env_out, pseudoheap* heap);

// ---- preload_verify.cpp -------------------------------------------------------------

struct preload_scan {
  char* child_entry;   // the caller's LD_PRELOAD entry (or our stripped copy) when it passed
  char** caller_slot;  // slot of the last "LD_PRELOAD=" entry, null when none
};

// Scans envp; verifies every LD_PRELOAD entry. Bogus paths are cut in a copy
// taken from heap (null heap: sizing scan, nothing is copied or logged twice).
void find_preload_entry(char* const* envp, preload_scan* scan, pseudoheap* heap);
int verify_envstr_value(char* env_str, const char* expected, const char* separator);
int strip_bogus_libcapture_paths(char* value, const char* expected, const char* separator,
                                 int* stripped_count);
char* next_token(char* text, char separator_char, char* previous, std::size_t* length);
int is_bogus_libcapture_path(const char* path);
// One "LD_PRELOAD=" entry verified as find_preload_entry does: *text gets the
// entry as verification left it (a copy from heap when bogus paths were cut,
// else the caller's string). 1 when it passed. Null heap: nothing is copied.
int verify_preload_entry(char* entry, pseudoheap* heap, char** text);
// Bytes verify_preload_entry copies for entry (0 when there is nothing to cut).
std::size_t preload_entry_copy_bytes(const char* entry);
// Length of entry once its bogus paths are cut.
std::size_t preload_entry_length(const char* entry);

// ---- disengage.cpp ------------------------------------------------------------------

int should_disengage(const char* path, int kind);
// Bytes of string copies scrub_capture_env may take from its heap for env.
std::size_t scrub_room_needed(char* const* env);
// Builds the disengaged program's environment as a copy in an array from heap
// (child_envp only when heap has no room; the caller's array and strings are
// never written); null when env is null.
char** scrub_capture_env(char* const* env, pseudoheap* heap);
int is_capture_entry(const char* env_string);
// Executable-path operations shared with the entry points and the Java rewrite.
char* get_executable_path(const char* command, char* out /* 8192 bytes */);
char* locate_executable(const char* command);
char* resolve_full_path(const char* command, char* resolved /* >= 4096 bytes */);
// Removes, in place, every item of env_string's value that contains pattern;
// each character of separator ends an item. 1 when the value is then empty.
int remove_matching_items(const char* pattern, char* env_string, const char* separator);
// The path this library was loaded from ("" when unknown); found once.
const char* capture_library_path();
// The live PATH, or the C library's default list written into fallback.
const char* search_path_list(char* fallback, std::size_t size);
// dir "/" file, or file alone for an empty dir, into out; false when it does not fit.
bool build_candidate(char* out, std::size_t size, const char* dir, std::size_t dir_len,
                     const char* file);
// A regular file that access(X_OK) accepts.
bool is_executable_file(const char* path);

}  // namespace capture
