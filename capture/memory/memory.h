// Scratch memory and strings for the exec path: stack-backed pseudoheaps,
// bounded strings, bounded copies, the stack bounds every block obeys, and
// the small text helpers every layer shares. Nothing here writes a log.
#pragma once

#include <cstddef>
#include <cstdint>

// Large buffers are placed after every small variable (the linker lays .lbss
// out after .bss), so that the flags, pointers and counters a process start or
// a call touches share the page the loader already writes for relocations,
// instead of each sitting beside a different buffer: every first touch of a
// page is a page fault, paid again by each new process.
#define CAPTURE_LARGE_BSS __attribute__((section(".lbss")))

namespace capture {

// ---- stack bounds ---------------------------------------------------------------
// Every block an entry point sets aside on its stack is sized from the call
// (environment, arguments, settings) and must never be sized unchecked. A
// vfork child runs on its parent thread's stack, so the bound is the total of
// all blocks that can be live at once: the call's pseudoheap, the three Java
// blocks (or the ksh retry block) and the fixed buffers.

// The call's pseudoheap: covers a LD_PRELOAD entry of the kernel's largest
// single string (MAX_ARG_STRLEN, 128 KiB) with the capture value and a copy,
// and the call's own child environment array (at most 8192 slots).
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

// A stack block of `bytes` for a pseudoheap. Must be expanded in the frame
// that owns the block (the entry point), never inside a helper.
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
  exec_window();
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

// strlen for constant expressions.
constexpr std::size_t text_len(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}
constexpr bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

inline constexpr char preload_prefix[] = "LD_PRELOAD=";
constexpr std::size_t preload_prefix_len = sizeof preload_prefix - 1;

// An "LD_PRELOAD=" entry; the first byte is tested inline, since most entries
// of a large environment fail there without a call.
inline bool is_preload_entry(const char* entry) {
  return entry[0] == 'L' && __builtin_strncmp(entry, preload_prefix, preload_prefix_len) == 0;
}

}  // namespace capture
