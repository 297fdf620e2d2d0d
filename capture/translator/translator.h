// Translator invocation: running tolmarix-translate and waiting for it, and
// the Java command-line rewrite.
#pragma once

#include <cstddef>

#include "memory/memory.h"

namespace capture {

// ---- run_translator.cpp ---------------------------------------------------------

// Closes the log, starts a child that execs the translator with argv behind
// its path; the parent waits and logs how it ended. envp null: the process
// environment.
void run_translator(char* const* argv, char* const* envp);

// ---- java_args.cpp ----------------------------------------------------------------

// The rewritten vector (in result_heap), or null to keep argv. `program` is
// the file that will be executed (the path, or the PATH search's result); the
// configuration entry is chosen by it, not by argv[0].
char** inject_java_args(pseudoheap* result_heap, int argc, char* const* argv, char* const* envp,
                        const char* program);

// Bytes the caller sets aside for result_heap: what this command needs, with
// cmdline_buf_size as the floor, within cmdline_block_max_bytes.
std::size_t java_result_block_bytes(int argc, char* const* argv);

// ---- in_child.cpp ------------------------------------------------------------------

// Set by the entry points around prepare_exec (the spawns, and the exec calls
// when the build's vfork is real): a compile may then have its translator run
// in the started process (translation_moved says it was).
extern constinit thread_local bool translation_may_move;
extern constinit thread_local bool translation_moved;
// True when the translator of a compile of `path` can run in the spawned
// process: a move is allowed now and the file will load this library.
bool translator_can_run_in_child(const char* path);
// Appends the marker that asks the spawned process to run the translator;
// false when env (slots pointers) has no room left.
bool add_translate_in_child_marker(char** env, std::size_t slots);
// After prepare_exec: when it moved the translation, appends the marker to
// child_env (the call's array for the caller's environment caller_envp), or,
// without room for it, runs the translator here as always.
void finish_moved_translation(char** child_env, char* const* caller_envp, char* const* argv,
                              char* const* translator_envp);
// Takes the marker out of env again (a shell is started on the file instead:
// the shell would translate its own command line).
void drop_translate_in_child_marker(char** env);
// The constructor's half: runs the translator on this process's own argv
// when the environment holds the marker (removing it first).
void run_translator_if_asked(char* const* argv);

}  // namespace capture
