// Capture decisions: what an exec is (classification), the child's
// environment and the size of the block it is built in, disengaging listed
// programs, and verification of the LD_PRELOAD value. A decision says what
// to do; it never starts a process (the entry sequence acts on it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory/memory.h"
#include "process/process.h"

namespace capture {

// ---- classify.cpp ----------------------------------------------------------------

// Where the translator runs for a compile.
enum class translation_site : std::uint8_t {
  none,                // no compile, or a compile nobody translates
  here,                // in the calling process, before the real call
  in_started_process,  // by the library's constructor in the process the call starts
};

struct exec_plan {
  bool java_rewrite = false;      // rewrite the Java command line
  bool compiler_command = false;  // suite frontend, or a compile sent to the translator
  bool compile = false;           // a compile: the child is marked as the compiler
  translation_site translation = translation_site::none;
  // A moved translation of a script: the words its interpreter's argv has
  // before the caller's argv[1], and the caller's argv[0], which the kernel
  // replaces by the script's path (0 and null for a program that loads the
  // library itself).
  std::uint8_t interpreter_words = 0;
  const char* argv0 = nullptr;
};

// Per thread: one thread's compile must never look like another thread's
// nested exec (a vfork child shares its parent thread's values).
extern constinit thread_local int exec_nesting_depth;
extern constinit thread_local int last_exec_pid;

// Classifies an exec of resolved_path with argv and writes its EXECUTING
// line. may_move: the translation may run in the started process (a spawn,
// or an exec while the build's vfork is real), which it does when that file
// will load this library.
exec_plan classify_exec(char* const* argv, const char* resolved_path, bool may_move);

bool is_suite_frontend(const char* program);
bool match_site_compiler(const char* program, const char* const* patterns, bool* is_java);

// ---- child_env.cpp -----------------------------------------------------------------

constexpr std::size_t child_env_slots = 8192;
extern char* child_envp[child_env_slots];
// Slots of a child environment built from a caller array of `count` entries:
// the restored rows, our LD_PRELOAD entry, the caller's entries, room for the
// translate-in-child marker and the null. Sized from need: nothing of the
// caller's environment is dropped, however many entries it has.
constexpr std::size_t child_env_array_slots(std::size_t count) { return count + snapshot_row_count + 3; }

// The child environment of an exec of plan's kind, from envp (null allowed),
// in an array taken from heap (child_envp only when heap has no room). With
// plan->translation in_started_process, or with exec_path (the file the real
// call executes), it ends with the seen marker; a moved translation without
// room for it is changed to translate here.
char** build_child_env(char* const* envp, exec_plan* plan, pseudoheap* heap, const char* exec_path = nullptr);

// What the call's heap is sized from, found by the pass over envp that
// build_child_env then reuses: the caller's entries, the room for cut copies
// of LD_PRELOAD entries, and the last such entry's length once cut
// (preload_prefix_len when there is none). Verifies as the sizing scan does.
struct env_sizing {
  std::size_t count;
  std::size_t copy_room;
  std::size_t preload_len;
};
env_sizing size_child_env(char* const* envp);

// The strings build_child_env makes, in bytes (each a bounded string): the
// call's pseudoheap is sized from these, so sizing and spending move together.
constexpr std::size_t restored_preload_bytes(std::size_t value_len) { return preload_prefix_len + value_len + 1; }
constexpr std::size_t prepended_preload_bytes(std::size_t value_len, std::size_t old_value_len) {
  return preload_prefix_len + value_len + 1 + old_value_len + 1;  // the blank, then the terminator
}
constexpr std::size_t marker_entry_bytes(std::size_t name_len) { return name_len + 3; }  // NAME=c
inline constexpr const char* marker_names[] = {"TOLMARIX_IS_COMPILER", "TOLMARIX_IS_COMPILER_DESCENDANT",
                                               "TOLMARIX_TOP_PROCESS"};

// Rewrites the first entry of varname in env to NAME=newval (a string from
// heap); an env without one is left as it is.
void set_env_flag(char** env, const char* varname, char newval, pseudoheap* heap);
// The "child environment full" warning for `dropped` entries (none: nothing).
void report_child_env_full(std::size_t dropped);

// ---- seen_marker.cpp ---------------------------------------------------------------

// What a call decided about the process it starts (the marker's first byte).
enum class seen_kind : char {
  plain = 'n',       // seen: neither a compile nor a descendant
  descendant = 'd',  // a translated compile or a compiler descendant: never translated below
  java = 'j',        // a Java compile, rewritten by the call
  translate = 't',   // translate in the started process
};

// FNV-1a of a path: the seen marker's proof that it was meant for the file
// the kernel executed (cheap enough for every process start).
constexpr std::uint64_t path_hash(const char* s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (; s && *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
  return h;
}

// The marker variables' values a moved translation carries for its
// translator, per marker (marker_names order): the caller's entry and the
// caller's start-up row. Longer values are not carried (the translation then
// stays in the caller).
constexpr std::size_t seen_marker_carried = 3;
constexpr std::size_t carried_value_max = 15;
constexpr std::size_t carried_argv0_max = 255;  // a longer one keeps a script's translation in the caller
struct carried_value {
  bool present;
  const char* text;  // not terminated: len bytes
  std::size_t len;
};
struct moved_caller {
  std::size_t restored;                          // restored rows at the front of the child environment
  const char* entry_value[seen_marker_carried];  // null: the caller's environment has none
  const char* row_value[seen_marker_carried];    // null: the caller's start-up row is empty
  std::size_t interpreter_words;                 // exec_plan's
  const char* argv0;
};
constexpr std::size_t seen_marker_bytes = text_len(seen_marker_name) + 1 + 1 + 16 + 2 +
                                          2 * seen_marker_carried * (1 + carried_value_max) + 1 + 2 +
                                          carried_argv0_max + 1;

// True when value (null allowed) fits a carried value.
bool can_carry(const char* value);
// Writes NAME=<kind>... into out (seen_marker_bytes); exec_path for plain,
// caller for translate. Returns out.
char* make_seen_marker(char* out, seen_kind kind, const char* exec_path, const moved_caller* caller);

struct seen_marker {
  seen_kind kind;
  bool has_hash;
  std::uint64_t hash;
  std::size_t restored;
  bool carried;  // entry_value and row_value were read
  carried_value entry_value[seen_marker_carried];
  carried_value row_value[seen_marker_carried];
  std::size_t interpreter_words;  // 0: this process's argv is the caller's
  carried_value argv0;
};
// Reads a marker entry (NAME=value); an unknown kind reads as plain without hash.
bool parse_seen_marker(const char* entry, seen_marker* m);

// Takes the seen marker out of a moved translation's environment again (a
// shell is started on the file instead: the shell would translate its own
// command line); the call's other decisions stay.
void drop_translate_request(char** env);

// ---- start_up.cpp ------------------------------------------------------------------

// What a process whose exec no intercepted call saw does at start-up.
enum class start_action : std::uint8_t { none, translate, java_rewrite };
// Whether argv0's file name matches a pattern of the start-up row of
// TOLMARIX_SITE_CC: what every such process pays, so no settings are read
// and no C library function is called.
bool may_be_site_compiler(const char* argv0);
// The decision once may_be_site_compiler said yes, from the settings as a
// call reads them; execfn is the file the kernel executed (null when unknown).
start_action classify_unseen_start(const char* argv0, const char* execfn);

// ---- env_heap_size.cpp --------------------------------------------------------------

// The call's pseudoheap block: the traced estimate (evaluated twice while
// debugging, so that its trace lines appear twice) plus the untraced room for
// our own copies; 0 with a log line when past env_heap_max_bytes.
std::size_t call_heap_bytes(char* const* envp);
// ph_take with a debug trace; the allocator callback form of str_new.
[[nodiscard]] void* ph_alloc(void* heap, std::size_t n);
// What the sizing counts for a string of n bytes, with a debug trace.
std::size_t intend_to_alloc(std::size_t n);
// Traced estimate of the call's pseudoheap, as the log shows it.
std::size_t get_env_pseudoheap_size(char* const* envp);
// Untraced room the call needs beyond that estimate: a private copy of each
// LD_PRELOAD entry, because bogus paths are cut in our memory, never the caller's.
std::size_t preload_copy_room(char* const* envp);
// get_env_pseudoheap_size + preload_copy_room in one pass and without the
// traces: for calls made while debugging is off.
std::size_t env_heap_bytes_untraced(char* const* envp);

// ---- preload_verify.cpp -------------------------------------------------------------

struct preload_scan {
  char* child_entry;   // the caller's LD_PRELOAD entry (or our stripped copy) when it passed
  char** caller_slot;  // slot of the last "LD_PRELOAD=" entry, null when none
};

// Scans envp; verifies every LD_PRELOAD entry. Bogus paths are cut in a copy
// taken from heap (null heap: sizing scan, nothing is copied or logged twice).
void find_preload_entry(char* const* envp, preload_scan* scan, pseudoheap* heap);
int verify_envstr_value(char* env_str, const char* expected, const char* separator);
int strip_bogus_libcapture_paths(char* value, const char* expected, const char* separator, int* stripped_count);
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

// How the caller named the program: execvp and posix_spawnp search PATH for
// a bare name (searched_file); the other calls run it from the current
// directory (path).
enum class program_naming : std::uint8_t { path, searched_file };

bool should_disengage(const char* path, program_naming naming);
// Bytes of string copies scrub_capture_env may take from its heap for env.
std::size_t scrub_room_needed(char* const* env);
// Builds the disengaged program's environment as a copy in an array from heap
// (child_envp only when heap has no room; the caller's array and strings are
// never written); null when env is null.
char** scrub_capture_env(char* const* env, pseudoheap* heap);
bool is_capture_entry(const char* env_string);
// Takes every TOLMARIX* entry out of a scrubbed array (ours), in place: what a
// process starts after its capture has ended gets none of the suite's
// variables, listed or not.
void drop_suite_entries(char** env);
// Removes, in place, every item of env_string's value that contains pattern;
// each character of separator ends an item. True when the value is then empty.
bool remove_matching_items(const char* pattern, char* env_string, const char* separator);

}  // namespace capture
