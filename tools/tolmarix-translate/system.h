// What the translator needs of the system, without the C library: system
// calls through the library's raw one (capture/memory) with an error number
// of its own, memory mapped in blocks, texts as byte views, and the C
// library's error texts. The same code runs in the sanitizer build, which
// links the C library.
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
// The error of the last system call that failed: this program's errno. (The
// C library's errno, and the library's helper for it, sit beside the thread
// pointer, which a program without the C library never sets up.)
inline constinit int error = 0;

inline long as_arg(long v) { return v; }
inline long as_arg(const void* p) { return reinterpret_cast<long>(p); }

// A system call with its arguments (numbers or pointers): the result, or -1
// with error set.
template <class... Args>
long checked(long nr, Args... args) {
  long r = capture::sys::call(nr, as_arg(args)...);
  if (r < 0 && r > -4096) return error = static_cast<int>(-r), -1;
  return r;
}

// A descriptor, or -1 with error set.
inline int open_at(int dir, const char* path, int flags, int mode = 0) {
  return static_cast<int>(checked(SYS_openat, dir, path, flags, mode));
}

// What getdents64 fills its buffer with, entry after entry; the entry's
// name follows at dirent_name_offset, terminated.
struct dirent64 {
  unsigned long d_ino;
  long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
};
constexpr std::size_t dirent_name_offset = 19;

[[noreturn]] inline void exit_group(int status) {
  for (;;) capture::sys::call(SYS_exit_group, status);
}
}  // namespace sys

using tcommon::text_view;

// A text known only at run time; a literal's length is its size.
inline text_view view(const char* s) { return {s, capture::text_len(s)}; }
template <std::size_t N>
constexpr text_view lit(const char (&s)[N]) {
  return {s, N - 1};
}

// The C library's text for error number e ("Unknown error N" past its table),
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
      long p = sys::checked(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == -1) out_of_memory();
      next_ = reinterpret_cast<char*>(p);  // NOLINT(performance-no-int-to-ptr)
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
