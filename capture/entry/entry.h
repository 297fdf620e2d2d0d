// The entry sequences: the exec and spawn calls and execvp, each from the
// start-up check through configuration, disengage, classification, the
// translator run and the child environment to the real function.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>

#include "decision/decision.h"
#include "memory/memory.h"

namespace capture {

// ---- prepare.cpp: acting on a decision --------------------------------------

// Classifies an exec of resolved_path (classify_exec), runs the translator
// where the plan puts it and builds the child environment from envp in heap
// (build_child_env). translator_envp: the environment the translator gets
// (null: the process's). Returns the child environment; *plan says what was decided.
char** prepare_exec(char* const* argv, const char* resolved_path, char* const* translator_envp, char* const* envp,
                    bool may_move, pseudoheap* heap, exec_plan* plan);

// The one line for a compile translated here although the spawn's file
// actions may run it in another directory.
void note_spawn_directory(const posix_spawn_file_actions_t* actions, const exec_plan& plan, char* const* argv);
// The Java result block for argv, within cmdline_block_max_bytes.
std::size_t java_block_bytes(char* const* argv);
// Neither TOLMARIX_NO_TRANSLATE nor TOLMARIX_NO_EMIT is set (even empty).
bool java_rewrite_allowed();
// Real execve when envp is given, else real execv.
int exec_with_env(const char* path, char* const* argv, char* const* envp);
// Writes the "[WARNING] disengage failed on CALL(PATH)." line to standard error
// and the build log and returns (a null environment has nothing to scrub).
void report_disengage_failure(const char* call, const char* path);
// Start-up, when a call comes before the constructor ran and the entry
// point's real function fn is still unknown, one thread at a time. The real
// function itself is looked up at its use (real_execve and the others).
void init_if_needed(void* const* fn);

// The disengaged program's environment, scrubbed of the capture, in a scratch
// block of the call, handed to run(env) (null env: the failure is reported and
// run gets null). The block lives until the call ends.
template <typename Run>
auto with_scrubbed_env(char* const* envp, const char* call, const char* path, Run run) {
  // Sized from need: a large environment keeps every entry.
  std::size_t room = scrub_room_needed(envp);
  void* block = room <= INT32_MAX ? scratch_take(room) : nullptr;
  pseudoheap sheap;
  // Without a block the static child_envp serves.
  ph_init(&sheap, block, block ? static_cast<std::int32_t>(room) : 0);
  char** env = scrub_capture_env(envp, &sheap);
  if (!env) report_disengage_failure(call, path);
  return run(env);
}

// ---- start_up.cpp ------------------------------------------------------------

// Run by the constructor after capture_init, with the argv and envp the C
// library hands constructors: the seen marker's request, or the translation
// of a compile that no intercepted call saw.
void start_up_check(char** argv, char** envp);

// ---- exec_entry.cpp: execve, execv, posix_spawn, posix_spawnp ----------------

// The bodies of the exported entry points (exports/interpose.cpp forwards).
int capture_execve(const char* path, char* const* argv, char* const* envp);
int capture_execv(const char* path, char* const* argv);
int capture_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attrp, char* const* argv, char* const* envp);
int capture_posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attrp, char* const* argv, char* const* envp);

// ---- execvp.cpp --------------------------------------------------------------

int capture_execvp(const char* file, char* const* argv);
// Under the call lock: configuration, trace and disengage decision, then the search.
int execvp_locked(const char* file, char* const* argv);
// The search and the attempts with envp (null: the process environment);
// disengaged: no classification, every candidate runs with envp as it is.
int execvp_search(const char* file, char* const* argv, char* const* envp, bool disengaged);
// Runs "/bin/sh" found vector[1]... ; E2BIG when the vector is past the block bound.
int shell_handoff(const char* found, char* const* vector, char* const* envp);

}  // namespace capture
