// Translator runs: starting tolmarix-translate and waiting for it (in the
// caller, or in the process a call started), and the Java command-line
// rewrite, whose argument file the translator writes.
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
char** inject_java_args(pseudoheap* result_heap, int argc, char* const* argv, char* const* envp, const char* program);

// Bytes the caller sets aside for result_heap: what this command needs, with
// cmdline_buf_size as the floor, within cmdline_block_max_bytes.
std::size_t java_result_block_bytes(int argc, char* const* argv);

// ---- in_child.cpp ------------------------------------------------------------------

// The constructor's half of a moved translation: runs the translator on this
// process's own argv, with the caller's view that the marker carried.
struct seen_marker;
void run_moved_translation(char* const* argv, const seen_marker& m);

}  // namespace capture
