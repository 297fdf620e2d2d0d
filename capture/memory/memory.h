// Scratch memory and strings for the exec path: the thread's scratch mapping
// and the pseudoheaps over its blocks, the large fixed buffers mapped at their
// first need, bounded strings, bounded copies, the bounds every block obeys,
// and the small text helpers every layer shares. Nothing here writes a log.
#pragma once

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace capture {
// errno's distance from the thread pointer, which is the same in every thread
// (the C library's errno is initial-exec thread-local data); zero until
// start-up has measured it. Read through it, errno costs a fork child no
// fault on the C library's page of __errno_location.
extern long errno_tp_offset;
inline int* errno_slot() {
  if (errno_tp_offset) [[likely]] {
    char* tp;
    __asm__("mov %%fs:0, %0" : "=r"(tp));  // the thread control block points to itself
    return reinterpret_cast<int*>(tp + errno_tp_offset);
  }
  return __errno_location();
}
inline void measure_errno_offset() {
  char* tp;
  __asm__("mov %%fs:0, %0" : "=r"(tp));
  errno_tp_offset = reinterpret_cast<char*>(__errno_location()) - tp;
}
}  // namespace capture
// Every errno the library reads or sets goes through errno_slot.
#undef errno
#define errno (*::capture::errno_slot())

// The library's variables are data, not .bss (-fno-zero-initialized-in-bss):
// the loader maps whatever .bss reaches past the data's last page as one more
// anonymous mapping, in every process, and a mapping costs more than the rest
// of start-up. Buffers of a few KiB that calls use are file data too, in a
// section of their own after the small variables, so that what a start
// writes shares the page the loader writes anyway; the largest (a long log
// line, the large snapshot arena) are large_buffer slots, mapped when needed.
#define CAPTURE_FILE_DATA __attribute__((section("capture_buffers")))
// Placed by layout.ld: the start arena on the loader's page, then from a page
// boundary the pages every call writes.
#define CAPTURE_START_ARENA __attribute__((section("capture_start_arena")))
#define CAPTURE_CALL_SCRATCH __attribute__((section("capture_call_scratch")))
#define CAPTURE_CALL_SITE __attribute__((section("capture_call_site")))

// Built for the address sanitizer (GCC says so with a macro, clang with a
// feature): text_len then reads byte by byte.
#if defined(__SANITIZE_ADDRESS__)
#define CAPTURE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPTURE_ADDRESS_SANITIZER 1
#endif
#endif

namespace capture {

// ---- large.cpp: the largest fixed buffers, mapped at their first need -------
// Most processes of a build never need one, so none is part of the load
// image. Virtual room only (a page costs memory once it is touched), kept for
// the process's life. A fork child inherits the mapping; a vfork child that
// makes it makes it in its parent's memory, which keeps it.
struct large_buffer_slot {
  std::size_t bytes;
  void* base;  // null until mapped
};
#define CAPTURE_LARGE_BUFFER(name, size) constinit ::capture::large_buffer_slot name = {size, nullptr}
// The slot's memory (page-aligned, zero at first); null with errno ENOMEM
// when it cannot be mapped (a tight address-space limit): the user then does
// without (a long line is written in pieces, a row that does not fit is read
// from the live environment).
void* large_buffer(large_buffer_slot& slot);

// ---- block bounds ---------------------------------------------------------------
// Every block a call takes is sized from the call (environment, arguments,
// settings) and must never be sized unchecked. The bound is the total of all
// blocks one call can hold at once: the call's pseudoheap, the three Java
// blocks (or the ksh retry block) and the fixed buffers; the thread's scratch
// mapping (below) is sized from it. A vfork child takes from its parent
// thread's mapping, so the same bound holds there.

// The call's pseudoheap, besides its child environment array (sized from the
// caller's count of entries): covers a LD_PRELOAD entry of the kernel's
// largest single string (MAX_ARG_STRLEN, 128 KiB) with the capture value and
// a copy.
constexpr std::size_t env_heap_max_bytes = std::size_t{384} * 1024;
// Each command-line block (Java rewrite, ksh retry), whatever
// TOLMARIX_JAVA_CMD_LINE_BUF_SIZE says.
constexpr std::size_t cmdline_block_max_bytes = std::size_t{128} * 1024;

// The size to set aside for a command-line block: cmdline_buf_size clamped to
// [0, cmdline_block_max_bytes] (zero and negative values give 0 bytes).
std::size_t cmdline_block_bytes(std::int32_t cmdline_buf_size);

// ---- pseudoheap.cpp ---------------------------------------------------------------

struct pseudoheap {
  std::int32_t remaining;  // bytes not yet handed out; never negative
  char* next;              // first byte not yet handed out
};

void ph_init(pseudoheap* heap, void* block, std::int32_t size);
// Null when fewer than n rounded up to 8 bytes remain, or for n == 0.
[[nodiscard]] void* ph_take(pseudoheap* heap, std::size_t n);
// What ph_take takes for a request of n bytes (0 for n == 0).
constexpr std::size_t ph_rounded(std::size_t n) { return ((n - 1) & ~static_cast<std::size_t>(7)) + 8; }

// A stack block of `bytes` for a pseudoheap, for start-up only (a call's
// blocks come from scratch_take). Must be expanded in the frame that owns
// the block, never inside a helper.
// Plain alloca: the block must live until the function returns, not only to
// the end of the enclosing block (which is the VLA lifetime of the aligned form).
#define CAPTURE_STACK_BLOCK(bytes) __builtin_alloca((bytes) ? (bytes) : 16)

// ---- scratch.cpp: mapped blocks kept per thread --------------------------------
// The blocks a call sizes from its environment, arguments and settings come
// from here, never from the caller's stack: the common exec path must fit on a
// signal handler's SIGSTKSZ stack. Virtual room only (MAP_NORESERVE): a page
// costs memory once it is touched. Covers every block one call can hold at
// once (under 1 MiB) for a call and one nested in a signal handler, twice over.
constexpr std::size_t scratch_reserve_bytes = std::size_t{4} << 20;

// n bytes, 16-aligned, from this thread's mapping (mapped on first use); null
// with errno ENOMEM when no memory can be had. Given back when the enclosing
// scratch_scope or call_scratch ends.
[[nodiscard]] void* scratch_take(std::size_t n);
std::size_t scratch_mark();
// True inside a call_scratch of this thread (its blocks are given back).
bool scratch_in_call();
void scratch_release(std::size_t mark);

// The blocks a function takes, given back when it returns.
class scratch_scope {
 public:
  scratch_scope() : mark_(scratch_mark()) {}
  ~scratch_scope() { scratch_release(mark_); }
  scratch_scope(const scratch_scope&) = delete;
  scratch_scope& operator=(const scratch_scope&) = delete;

 private:
  std::size_t mark_;
};

// One intercepted call's blocks: given back when the call returns, and, in a
// vfork child, around each real exec (see exec_window).
class call_scratch {
 public:
  call_scratch();
  ~call_scratch();
  call_scratch(const call_scratch&) = delete;
  call_scratch& operator=(const call_scratch&) = delete;

 private:
  std::size_t mark_;
  std::size_t* outer_;
};
// Around a real exec: a process that shares another's memory (a vfork child)
// gives the innermost call's blocks back first, because a successful exec
// never returns to do it (the kernel has read them by then); a failed exec
// takes them again. Elsewhere the blocks stay taken through the exec, so a
// signal handler that execs in the meantime cannot overwrite them.
class exec_window {
 public:
  // self: this process's id when the caller knows it (0: read it here).
  explicit exec_window(pid_t self = 0);
  ~exec_window();
  exec_window(const exec_window&) = delete;
  exec_window& operator=(const exec_window&) = delete;

 private:
  std::size_t top_;
};

// ---- bounded_str.cpp ------------------------------------------------------------

using alloc_fn = void* (*)(void* context, std::size_t n);

struct bounded_str {
  std::uint64_t len;   // strlen(buf()); < size whenever size > 0
  std::uint64_t size;  // bytes after the header, terminator included
  char* buf() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(bounded_str) == 16, "str_new asks for capacity + 16");

[[nodiscard]] bounded_str* str_new(std::size_t size, alloc_fn alloc, void* context);
[[nodiscard]] int str_cpy(bounded_str* s, const char* text);
[[nodiscard]] int str_printf(bounded_str* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* str_buf(bounded_str* s);
void bounded_copy(char* buffer, const char* text, std::size_t size);
void bounded_append(char* buffer, const char* text, std::size_t size);

// ---- argv.cpp -----------------------------------------------------------------------

// Elements of a null-terminated vector, the null included. A null vector
// counts as the empty vector (1).
int argv_count(char* const* argv);

// The part of a path after its last '/', or the whole string.
const char* file_name_of(const char* path);

// ---- texts (header only) ------------------------------------------------------------

// strlen, also in constant expressions. At run time it reads eight bytes at
// a time from the first aligned word on: an aligned word never crosses into
// another page, so reading past the terminator within it is safe (though not
// to the address sanitizer, which gets the plain loop).
constexpr std::size_t text_len(const char* s) {
#if !defined(CAPTURE_ADDRESS_SANITIZER)
  if (!__builtin_is_constant_evaluated()) {
    const char* p = s;
    for (; reinterpret_cast<std::uintptr_t>(p) & 7; ++p)
      if (*p == '\0') return static_cast<std::size_t>(p - s);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    for (;; p += 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, p, 8);
      // The lowest flagged byte is the first zero one (a false flag only
      // ever sits above a true one).
      if (std::uint64_t zero = (w - ones) & ~w & (ones << 7))
        return static_cast<std::size_t>(p - s) + static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
    }
  }
#endif
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}
// The first c or the terminator of s, the same way (c not '\0').
inline const char* char_or_end(const char* s, char c) {
#if !defined(CAPTURE_ADDRESS_SANITIZER)
  const char* p = s;
  for (; reinterpret_cast<std::uintptr_t>(p) & 7; ++p)
    if (*p == '\0' || *p == c) return p;
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  const std::uint64_t spread = ones * static_cast<unsigned char>(c);
  for (;; p += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    const std::uint64_t e = w ^ spread;
    if (std::uint64_t hit = ((w - ones) & ~w & (ones << 7)) | ((e - ones) & ~e & (ones << 7)))
      return p + __builtin_ctzll(hit) / 8;
  }
#else
  while (*s && *s != c) ++s;
  return s;
#endif
}
// The first '=' or the terminator of s (a name's end).
inline const char* name_end(const char* s) { return char_or_end(s, '='); }
constexpr bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

inline constexpr char preload_prefix[] = "LD_PRELOAD=";
constexpr std::size_t preload_prefix_len = sizeof preload_prefix - 1;

// ---- bytes and system calls without the C library (header only) ------------------
// A shell's fork child runs the exec path in a copy of a parent that never
// called us: every C library function the path calls through the PLT is bound
// there, in the child, once per command (a symbol lookup, the loader's and the
// function's pages, a copy-on-write of our GOT), costing more than the work.
// The exec path uses these instead; they are small and their inputs short.

inline bool same_bytes(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t u, v;
    __builtin_memcpy(&u, x + k, 8);
    __builtin_memcpy(&v, y + k, 8);
    if (u != v) return false;
  }
  for (; k < n; ++k)
    if (x[k] != y[k]) return false;
  return true;
}
// strncmp(a, b, n) == 0.
constexpr bool same_prefix(const char* a, const char* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
    if (a[k] == '\0') return true;
  }
  return true;
}
// strnlen.
constexpr std::size_t text_len_max(const char* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}
// strchr: the first c in s (the terminator for c == '\0'), or null.
inline const char* find_char(const char* s, int c) {
  for (;; ++s) {
    if (*s == static_cast<char>(c)) return s;
    if (*s == '\0') return nullptr;
  }
}
inline char* find_char(char* s, int c) { return const_cast<char*>(find_char(static_cast<const char*>(s), c)); }
// memchr.
inline const char* find_byte(const char* s, int c, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (s[k] == static_cast<char>(c)) return s + k;
  return nullptr;
}
inline char* find_byte(char* s, int c, std::size_t n) {
  return const_cast<char*>(find_byte(static_cast<const char*>(s), c, n));
}
// strstr.
inline const char* find_text(const char* hay, const char* needle) {
  const std::size_t n = text_len(needle);
  for (; *hay; ++hay)
    if (same_prefix(hay, needle, n)) return hay;
  return n == 0 ? hay : nullptr;
}
inline char* find_text(char* hay, const char* needle) {
  return const_cast<char*>(find_text(static_cast<const char*>(hay), needle));
}
// memcpy, a word at a time; memmove as one string instruction (it moves
// texts within a buffer, seldom).
inline void* copy_bytes(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s + k, 8);
    __builtin_memcpy(d + k, &w, 8);
  }
  for (; k < n; ++k) d[k] = s[k];
  return to;
}
inline void* move_bytes(void* to, const void* from, std::size_t n) {
  if (to <= from || static_cast<const char*>(from) + n <= static_cast<char*>(to)) {
    void* d = to;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(n) : : "memory");
    return to;
  }
  char* d = static_cast<char*>(to) + n - 1;
  const char* s = static_cast<const char*>(from) + n - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
  return to;
}

// An "LD_PRELOAD=" entry; the first byte is tested inline, since most entries
// of a large environment fail there without a call.
inline bool is_preload_entry(const char* entry) {
  return entry[0] == 'L' && same_prefix(entry, preload_prefix, preload_prefix_len);
}

namespace sys {
// A system call as the kernel returns it: -errno on failure.
inline long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "0"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
// As the C library reports it: -1 with errno set.
inline long result(long r) {
  if (static_cast<unsigned long>(r) > static_cast<unsigned long>(-4096L)) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}
inline pid_t getpid() { return static_cast<pid_t>(call(SYS_getpid)); }
inline pid_t gettid() { return static_cast<pid_t>(call(SYS_gettid)); }
inline pid_t getppid() { return static_cast<pid_t>(call(SYS_getppid)); }
inline int access(const char* path, int mode) {
  return static_cast<int>(result(call(SYS_access, reinterpret_cast<long>(path), mode)));
}
inline int open(const char* path, int flags, int mode = 0) {
  return static_cast<int>(result(call(SYS_open, reinterpret_cast<long>(path), flags, mode)));
}
inline int close(int fd) { return static_cast<int>(result(call(SYS_close, fd))); }
inline int fcntl(int fd, int cmd, long arg = 0) { return static_cast<int>(result(call(SYS_fcntl, fd, cmd, arg))); }
// The kernel's struct stat is the C library's on x86-64.
inline int fstat(int fd, struct stat* st) {
  return static_cast<int>(result(call(SYS_fstat, fd, reinterpret_cast<long>(st))));
}
inline int stat(const char* path, struct stat* st) {
  return static_cast<int>(result(call(SYS_stat, reinterpret_cast<long>(path), reinterpret_cast<long>(st))));
}
inline ssize_t write(int fd, const void* data, std::size_t n) {
  return result(call(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(n)));
}
inline ssize_t pread(int fd, void* data, std::size_t n, off_t at) {
  return result(call(SYS_pread64, fd, reinterpret_cast<long>(data), static_cast<long>(n), at));
}
inline void* mmap(void* at, std::size_t n, int prot, int flags, int fd, off_t off) {
  long r = call(SYS_mmap, reinterpret_cast<long>(at), static_cast<long>(n), prot, flags, fd, off);
  // The kernel hands the address back as a number; MAP_FAILED on failure.
  return result(r) == -1 ? MAP_FAILED : reinterpret_cast<void*>(r);  // NOLINT(performance-no-int-to-ptr)
}
inline int mprotect(void* at, std::size_t n, int prot) {
  return static_cast<int>(result(call(SYS_mprotect, reinterpret_cast<long>(at), static_cast<long>(n), prot)));
}
inline pid_t waitpid(pid_t pid, int* status, int options) {
  return static_cast<pid_t>(result(call(SYS_wait4, pid, reinterpret_cast<long>(status), options, 0)));
}
inline int munmap(void* at, std::size_t n) {
  return static_cast<int>(result(call(SYS_munmap, reinterpret_cast<long>(at), static_cast<long>(n))));
}
}  // namespace sys

}  // namespace capture
