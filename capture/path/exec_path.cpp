// The lookup of executables along PATH that the disengage match, the entry
// points and the Java rewrite share.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "memory/memory.h"
#include "path/path.h"
#include "process/process.h"

namespace capture {

namespace {

CAPTURE_FILE_DATA constinit char located_path[exec_path_bytes] = {};

// The path this library was loaded from, found once through the loader's own
// link map (dladdr copies nothing and takes no heap).
CAPTURE_FILE_DATA constinit char own_path[PATH_MAX] = {};
constinit bool own_path_known = false;

void debug_line(const char* head, const char* value, const char* tail) {
  if (!capture_debug) return;
  log_or_abort(head);
  log_or_abort(value);
  log_or_abort(tail);
}

}  // namespace

const char* capture_library_path() {
  if (!own_path_known) {
    // Set before the lookup, so a failed dladdr is not tried again and own_path stays "".
    own_path_known = true;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&capture_library_path), &info) && info.dli_fname)
      bounded_copy(own_path, info.dli_fname, sizeof own_path);
  }
  return own_path;
}

// The result may point into the environment or into fallback, so fallback must outlive it. A PATH
// that is set but empty is returned as it is, and candidate_walk then yields nothing.
const char* search_path_list(char* fallback, std::size_t size) {
  const char* path = getenv("PATH");
  if (path) return path;
  // The C library's own default, which never puts the current directory first.
  std::size_t n = confstr(_CS_PATH, fallback, size);
  // confstr returns the size it needs, terminator included: 300 for a 256-byte fallback means the
  // list was cut, and its last directory could be a wrong one.
  if (n == 0 || n > size) bounded_copy(fallback, "/bin:/usr/bin", size);
  return fallback;
}

bool build_candidate(char* out, std::size_t size, const char* dir, std::size_t dir_len, const char* file) {
  std::size_t file_len = text_len(file);
  // "/bin" and "gcc" need 4 + 1 + 3 + 1 = 9 bytes; an empty dir needs 4 and leaves "gcc", relative
  // to the current directory.
  std::size_t need = (dir_len ? dir_len + 1 : 0) + file_len + 1;
  if (need > size) return false;
  char* p = out;
  if (dir_len) {
    copy_bytes(p, dir, dir_len);
    p += dir_len;
    *p++ = '/';
  }
  copy_bytes(p, file, file_len + 1);
  return true;
}

bool is_executable_file(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes.
  return sys::stat(path, &st) == 0 && S_ISREG(st.st_mode) && sys::access(path, X_OK) == 0;
}

char* get_executable_path(const char* command, char* out) {
  if (find_char(command, '/')) {
    debug_line("get_executable_path: File is relative or absolute: '", command, "'\n");
    // Refused rather than cut, since a shortened path could name another file.
    if (text_len(command) >= exec_path_bytes) return nullptr;
    bounded_copy(out, command, exec_path_bytes);
    return is_executable_file(out) ? out : nullptr;
  }
  char fallback[256];
  const char* list = search_path_list(fallback, sizeof fallback);
  debug_line("\n\nget_executable_path: PATH is: '", list, "'\n\n");
  for (candidate_walk walk(list); walk.next(command, out, exec_path_bytes);) {
    debug_line("get_executable_path: Checking: '", out, "'\n");
    if (is_executable_file(out)) {
      debug_line("get_executable_path: Found executable: '", out, "'\n");
      return out;
    }
  }
  // Written even without capture_debug, but only for a bare name; a failed path with a '/' returns
  // null silently.
  log_or_abort("Capture Error: Executable not found. '");
  log_or_abort(command);
  log_or_abort("'\n");
  return nullptr;
}

char* locate_executable(const char* command) { return get_executable_path(command, located_path); }

char* resolve_full_path(const char* command, char* resolved) {
  if (!find_char(command, '/')) {
    command = locate_executable(command);
    if (!command) return nullptr;
  }
  // A command given with a '/' need only exist here; its execute permission is not tested.
  return realpath(command, resolved);
}

}  // namespace capture
