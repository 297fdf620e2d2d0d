// The seen marker: the entry an intercepted call appends to the environment
// it builds, telling the started process what the call decided about it.
//   n<16 hex digits>  seen, neither a compile nor a descendant; the digits are
//                     the hash of the file the call executes, so that a process
//                     exec'd later from the same environment by a program that
//                     cannot remove the marker (a static launcher) sees that
//                     the marker was not meant for it
//   d                 a compile that was translated, or a compiler descendant
//   j                 a Java compile whose command line was rewritten
//   t<restored><six carried values>
//                     translate in the started process; the number of restored
//                     rows at the front of the environment (two hex digits) and,
//                     per marker variable, the caller's entry and its start-up
//                     row, each 'x' (absent) or one hex digit of length and the
//                     value, so that the translator sees the caller's values;
//                     then the interpreter's word count of a script (one digit)
//                     and, when not 0, the caller's argv[0] (two hex digits of
//                     length and the text).

#include "decision/decision.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char* put_name(char* out) {
  copy_bytes(out, seen_marker_name, sizeof(seen_marker_name) - 1);
  out += sizeof(seen_marker_name) - 1;
  *out++ = '=';
  return out;
}

char* put_carried(char* out, const char* value) {
  if (!value) {
    *out++ = 'x';
    return out;
  }
  std::size_t n = text_len(value);
  *out++ = hex_digits[n];
  copy_bytes(out, value, n);
  return out + n;
}

// Reads one carried value at *p; false when the text is malformed.
bool get_carried(const char** p, carried_value* out) {
  const char c = **p;
  if (c == 'x') {
    *out = {};
    ++*p;
    return true;
  }
  int n = hex_value(c);
  if (n < 0) return false;
  const char* text = *p + 1;
  for (int k = 0; k < n; ++k)
    if (!text[k]) return false;
  *out = {true, text, static_cast<std::size_t>(n)};
  *p = text + n;
  return true;
}

}  // namespace

bool can_carry(const char* value) { return !value || text_len(value) <= carried_value_max; }

char* make_seen_marker(char* out, seen_kind kind, const char* exec_path, const moved_caller* caller) {
  char* p = put_name(out);
  *p++ = static_cast<char>(kind);
  if (kind == seen_kind::plain) {
    std::uint64_t h = path_hash(exec_path);
    for (int shift = 60; shift >= 0; shift -= 4) *p++ = hex_digits[(h >> shift) & 15];
  } else if (kind == seen_kind::translate) {
    const std::size_t r = caller->restored < 255 ? caller->restored : 255;
    *p++ = hex_digits[r >> 4];
    *p++ = hex_digits[r & 15];
    for (std::size_t k = 0; k < seen_marker_carried; ++k) {
      p = put_carried(p, caller->entry_value[k]);
      p = put_carried(p, caller->row_value[k]);
    }
    *p++ = hex_digits[caller->interpreter_words & 15];
    if (caller->interpreter_words) {
      std::size_t n = text_len(caller->argv0);
      if (n > carried_argv0_max) n = carried_argv0_max;  // the caller checked it fits
      *p++ = hex_digits[n >> 4];
      *p++ = hex_digits[n & 15];
      copy_bytes(p, caller->argv0, n);
      p += n;
    }
  }
  *p = '\0';
  return out;
}

bool parse_seen_marker(const char* entry, seen_marker* m) {
  *m = {};
  const char* p = entry + sizeof(seen_marker_name);  // past the name and its '='
  m->kind = static_cast<seen_kind>(*p++);
  switch (m->kind) {
    case seen_kind::plain: {
      std::uint64_t h = 0;
      int digits = 0;
      for (; digits < 16; ++digits) {
        int v = hex_value(p[digits]);
        if (v < 0) break;
        h = (h << 4) | static_cast<std::uint64_t>(v);
      }
      m->has_hash = digits == 16;
      m->hash = h;
      return true;
    }
    case seen_kind::descendant:
    case seen_kind::java:
      return true;
    case seen_kind::translate: {
      int hi = hex_value(p[0]);
      int lo = hi < 0 ? -1 : hex_value(p[1]);
      if (lo < 0) break;
      m->restored = static_cast<std::size_t>(hi) * 16 + static_cast<std::size_t>(lo);
      p += 2;
      for (std::size_t k = 0; k < seen_marker_carried; ++k)
        if (!get_carried(&p, &m->entry_value[k]) || !get_carried(&p, &m->row_value[k])) {
          // A damaged request still translates, with the values as they are.
          m->carried = false;
          return true;
        }
      m->carried = true;
      const int w = hex_value(*p);
      if (w <= 0) return true;
      const int hi2 = hex_value(p[1]);
      const int lo2 = hi2 < 0 ? -1 : hex_value(p[2]);
      if (lo2 < 0) return true;
      const std::size_t n = static_cast<std::size_t>(hi2) * 16 + static_cast<std::size_t>(lo2);
      const char* text = p + 3;
      for (std::size_t k = 0; k < n; ++k)
        if (!text[k]) return true;
      m->interpreter_words = static_cast<std::size_t>(w);
      m->argv0 = {true, text, n};
      return true;
    }
  }
  m->kind = seen_kind::plain;  // unknown: a marker that tells nothing
  return true;
}

}  // namespace capture
