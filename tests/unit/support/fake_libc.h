// Recorders for the six real functions: a unit test installs them into the
// orig_* pointers, observes the calls, and the destructor restores the pointers.
#pragma once

#include <string>
#include <vector>

namespace tsupport {

struct recorded_call {
  std::string function;  // "execve", "execv", "execvp", "posix_spawn", "posix_spawnp"
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;  // empty when the call took no environment
  bool envp_null = false;
};

class fake_libc {
 public:
  fake_libc();
  ~fake_libc();
  fake_libc(const fake_libc&) = delete;
  fake_libc& operator=(const fake_libc&) = delete;
  // errno played by each exec attempt in order (0 = the fake "succeeds": it
  // returns -1 with errno 0 would be odd, so 0 means return 0); past the end,
  // ENOENT. Spawn fakes return the number instead.
  std::vector<int> script;
  std::vector<recorded_call> calls;
  static fake_libc* current;
};

}  // namespace tsupport
