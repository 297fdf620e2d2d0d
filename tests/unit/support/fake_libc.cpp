/*
 * Points five of the library's orig_ pointers at fakes that record each call and answer from a
 * script, so no program is started. The fakes are plain functions and reach the installed object
 * through current. There is one save slot and one current pointer, so two objects must not be
 * alive at once: the second would save the fakes as the originals.
 */
#include "fake_libc.h"

#include <cerrno>

#include "process/process.h"

namespace tsupport {

fake_libc* fake_libc::current = nullptr;

namespace {
struct saved_ptrs {
  execv_fn execv, execvp;
  execve_fn execve;
  posix_spawn_fn spawn, spawnp;
};
saved_ptrs saved;

// A null array gives an empty vector, like an array without entries.
std::vector<std::string> vec(char* const* v) {
  std::vector<std::string> r;
  for (; v && *v; ++v) r.emplace_back(*v);
  return r;
}
// Call it after the push_back, since the index is the number of calls minus one: with script {0}
// the first call gets 0, the second ENOENT.
int next_errno() {
  auto* f = fake_libc::current;
  std::size_t i = f->calls.size() - 1;
  return i < f->script.size() ? f->script[i] : ENOENT;
}
int record_exec(const char* fn, const char* path, char* const* argv, char* const* envp, bool has_env) {
  recorded_call c{fn, path ? path : "(null)", vec(argv), vec(envp), has_env && envp == nullptr};
  fake_libc::current->calls.push_back(c);
  int e = next_errno();
  if (e == 0) return 0;
  errno = e;
  return -1;
}
int fake_execve(const char* p, char* const* a, char* const* e) { return record_exec("execve", p, a, e, true); }
int fake_execv(const char* p, char* const* a) { return record_exec("execv", p, a, nullptr, false); }
int fake_execvp(const char* p, char* const* a) { return record_exec("execvp", p, a, nullptr, false); }
int record_spawn(const char* fn, pid_t* pid, const char* p, char* const* a, char* const* e) {
  // Spawn fakes return the error number and leave errno alone, as posix_spawn reports errors.
  recorded_call c{fn, p ? p : "(null)", vec(a), vec(e), e == nullptr};
  fake_libc::current->calls.push_back(c);
  if (pid) *pid = 4242;
  return next_errno();
}
int fake_spawn(pid_t* pid, const char* p, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
               char* const* a, char* const* e) { return record_spawn("posix_spawn", pid, p, a, e); }
int fake_spawnp(pid_t* pid, const char* p, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                char* const* a, char* const* e) { return record_spawn("posix_spawnp", pid, p, a, e); }
}  // namespace

fake_libc::fake_libc() {
  saved = {orig_execv, orig_execvp, orig_execve, orig_posix_spawn, orig_posix_spawnp};
  orig_execv = fake_execv;
  orig_execvp = fake_execvp;
  orig_execve = fake_execve;
  orig_posix_spawn = fake_spawn;
  orig_posix_spawnp = fake_spawnp;
  current = this;
}
fake_libc::~fake_libc() {
  orig_execv = saved.execv;
  orig_execvp = saved.execvp;
  orig_execve = saved.execve;
  orig_posix_spawn = saved.spawn;
  orig_posix_spawnp = saved.spawnp;
  current = nullptr;
}

}  // namespace tsupport
