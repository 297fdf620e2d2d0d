// The process start without the C library: the kernel leaves argc, argv and
// the environment on the stack; run takes them and its status goes to
// exit_group. The memory functions, which the compiler may call on its own,
// are here too.
#include <cstddef>

#include "memory/memory.h"
#include "system.h"
#include "translate.h"

// The stack is 16-byte aligned at entry, as the call below wants it.
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call translate_start\n"
    "  hlt\n"
    ".size _start, . - _start\n");

extern "C" [[noreturn, gnu::used]] void translate_start(long* stack) {
  int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  translate::sys::exit_group(translate::run(argc, argv, argv + argc + 1));
}

extern "C" {

void* memcpy(void* to, const void* from, std::size_t n) noexcept { return capture::copy_bytes(to, from, n); }
void* memmove(void* to, const void* from, std::size_t n) noexcept { return capture::move_bytes(to, from, n); }
void* memset(void* to, int c, std::size_t n) noexcept {
  void* d = to;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return to;
}
int memcmp(const void* a, const void* b, std::size_t n) noexcept {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t k = 0; k < n; ++k)
    if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
  return 0;
}

}  // extern "C"
