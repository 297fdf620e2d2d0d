// Bounded strings over an allocator callback and bounded copies into plain
// buffers: never write past the buffer, always terminate, never malloc.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "memory/memory.h"

namespace capture {

// Header and text share one block from alloc. The size counts the terminator, so at most size - 1
// characters fit; with size 0 no text byte exists, not even a terminator.
bounded_str* str_new(std::size_t size, alloc_fn alloc, void* context) {
  void* mem = alloc(context, size + sizeof(bounded_str));
  if (!mem) return nullptr;
  auto* s = static_cast<bounded_str*>(mem);
  s->size = size;
  s->len = 0;
  bounded_copy(s->buf(), "", size);
  return s;
}

int str_cpy(bounded_str* s, const char* text) {
  if (s->size == 0) return -1;
  bounded_copy(s->buf(), text, s->size);
  s->len = text_len(s->buf());
  // A cut text stays in the buffer and gives -1: with size 4, "abcd" is stored as "abc", and 3 !=
  // 4.
  return s->len == text_len(text) ? 0 : -1;
}

int str_printf(bounded_str* s, const char* format, ...) {
  if (s->size == 0) {
    s->len = 0;
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  int full = vsnprintf(s->buf(), s->size, format, ap);
  va_end(ap);
  s->len = text_len(s->buf());
  // vsnprintf returns the uncut length without the terminator, so a result equal to size was
  // already cut.
  if (full < 0 || static_cast<std::uint64_t>(full) >= s->size) return -1;
  return 0;
}

char* str_buf(bounded_str* s) { return s->buf(); }

void bounded_copy(char* buffer, const char* text, std::size_t size) {
  if (size == 0) return;
  std::size_t n = text_len_max(text, size - 1);
  copy_bytes(buffer, text, n);
  buffer[n] = '\0';
}

void bounded_append(char* buffer, const char* text, std::size_t size) {
  if (size == 0) return;
  // A terminator in the last byte leaves no room either, so it counts as not found. With size 8
  // and "abc", at is 3 and four more characters fit.
  const void* nul = find_byte(buffer, '\0', size - 1);
  if (!nul) {
    buffer[size - 1] = '\0';
    return;
  }
  std::size_t at = static_cast<const char*>(nul) - buffer;
  bounded_copy(buffer + at, text, size - at);
}

}  // namespace capture
