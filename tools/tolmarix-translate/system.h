// What the translator needs of the system, without the C library: the
// library's raw system calls (capture/memory) and the few more it makes,
// memory mapped in blocks, texts as byte views, and the C library's error
// texts. The same code runs in the sanitizer build, linked with the C library.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstddef>

#include "error_texts.h"
#include "memory/memory.h"
#include "record_text.h"

namespace translate {

namespace sys {
using namespace capture::sys;
inline ssize_t read(int fd, void* data, std::size_t n) {
  return result(call(SYS_read, fd, reinterpret_cast<long>(data), static_cast<long>(n)));
}
// The kernel's getcwd: the length with the terminator, or -1 with errno.
inline long getcwd(char* buf, std::size_t size) {
  return result(call(SYS_getcwd, reinterpret_cast<long>(buf), static_cast<long>(size)));
}
inline int openat(int dir, const char* path, int flags) {
  return static_cast<int>(result(call(SYS_openat, dir, reinterpret_cast<long>(path), flags)));
}
inline int fstatat(int dir, const char* path, struct stat* st, int flags) {
  return static_cast<int>(
      result(call(SYS_newfstatat, dir, reinterpret_cast<long>(path), reinterpret_cast<long>(st), flags)));
}
// What getdents64 fills its buffer with, entry after entry.
struct dirent64 {
  unsigned long d_ino;
  long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};
inline long getdents64(int fd, void* buf, std::size_t n) {
  return result(call(SYS_getdents64, fd, reinterpret_cast<long>(buf), static_cast<long>(n)));
}
inline int fchmod(int fd, mode_t mode) { return static_cast<int>(result(call(SYS_fchmod, fd, mode))); }
inline int fsync(int fd) { return static_cast<int>(result(call(SYS_fsync, fd))); }
inline int rename(const char* from, const char* to) {
  return static_cast<int>(result(call(SYS_rename, reinterpret_cast<long>(from), reinterpret_cast<long>(to))));
}
inline int unlink(const char* path) { return static_cast<int>(result(call(SYS_unlink, reinterpret_cast<long>(path)))); }
// Without waiting for the entropy pool (GRND_NONBLOCK).
inline long getrandom(void* buf, std::size_t n) {
  return result(call(SYS_getrandom, reinterpret_cast<long>(buf), static_cast<long>(n), 1));
}
[[noreturn]] inline void exit_group(int status) {
  for (;;) call(SYS_exit_group, status);
}
}  // namespace sys

using tcommon::text_view;

inline text_view view(const char* s) { return {s, capture::text_len(s)}; }

// The C library's text for errno value e ("Unknown error N" past its table),
// in buf when it has to be made.
inline const char* error_text(int e, char (&buf)[32]) {
  if (e >= 0 && static_cast<std::size_t>(e) < sizeof error_texts / sizeof error_texts[0] && error_texts[e])
    return error_texts[e];
  constexpr char head[] = "Unknown error ";
  capture::copy_bytes(buf, head, sizeof head - 1);
  char digits[12];
  std::size_t at = sizeof digits;
  unsigned u = e < 0 ? 0u - static_cast<unsigned>(e) : static_cast<unsigned>(e);
  do {
    digits[--at] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (e < 0) digits[--at] = '-';
  std::size_t n = sizeof head - 1;
  capture::copy_bytes(buf + n, digits + at, sizeof digits - at);
  buf[n + sizeof digits - at] = '\0';
  return buf;
}

// Memory handed out front to back and never given back: the process lives
// for one record. The first block is part of the program (its pages cost
// only when touched, like any); larger needs are mapped, so nothing the
// command line or a response file holds is cut. Out of memory ends the run
// as the standard library's allocation failure did.
[[noreturn]] void out_of_memory();

class arena {
 public:
  char* take(std::size_t n) {
    n = (n + 15) & ~static_cast<std::size_t>(15);
    if (n > left_) {
      std::size_t bytes = n > k_block ? (n + 4095) & ~static_cast<std::size_t>(4095) : k_block;
      void* p = sys::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) out_of_memory();
      next_ = static_cast<char*>(p);
      left_ = bytes;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  static constexpr std::size_t k_block = std::size_t{1} << 20;
  alignas(16) static inline char first_[k_block];
  char* next_ = first_;
  std::size_t left_ = k_block;
};

// A byte buffer of a size known in advance: a sink for the record writer.
struct byte_buffer {
  char* data;
  std::size_t size = 0;
  void put(const char* p, std::size_t n) {
    capture::copy_bytes(data + size, p, n);
    size += n;
  }
  void put(text_view t) { put(t.p, t.n); }
};

}  // namespace translate
