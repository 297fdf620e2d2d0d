// Text as a JSON string, escaped exactly as the JSON library's dump escapes
// it with its replacing error handler: UTF-8 kept, control characters as
// \b \t \n \f \r or \u00xx, each ill-formed sequence as one U+FFFD. The
// capture record and the compilation database are written as text, and
// readers and tests compare them with the library's output byte for byte.
// Over any sink with put(const char*, std::size_t): the translator, which
// runs without the standard library, writes into a plain buffer.
#pragma once

#include <cstddef>

#include "utf8.h"

namespace tcommon {

template <class Sink>
void put_json_text(Sink& out, const char* s, std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  out.put("\"", 1);
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (std::size_t len = utf8_char_len(s + i, n - i, &bad)) {
        i += len;
        continue;
      }
      out.put(s + plain, i - plain);
      out.put("\xef\xbf\xbd", 3);
      i += bad;
      plain = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.put(s + plain, i - plain);
    plain = ++i;
    switch (c) {
      case '"':
        out.put("\\\"", 2);
        break;
      case '\\':
        out.put("\\\\", 2);
        break;
      case '\b':
        out.put("\\b", 2);
        break;
      case '\f':
        out.put("\\f", 2);
        break;
      case '\n':
        out.put("\\n", 2);
        break;
      case '\r':
        out.put("\\r", 2);
        break;
      case '\t':
        out.put("\\t", 2);
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.put(u, 6);
      }
    }
  }
  out.put(s + plain, n - plain);
  out.put("\"", 1);
}

// The most bytes put_json_text writes for n bytes of text.
constexpr std::size_t json_text_max_bytes(std::size_t n) { return 6 * n + 2; }

// Appends to any string with append(const char*, std::size_t).
template <class String>
struct append_sink {
  String* to;
  void put(const char* p, std::size_t n) { to->append(p, n); }
};

template <class String, class Text>
void append_json_text(String* out, const Text& s) {
  append_sink<String> sink{out};
  put_json_text(sink, s.data(), s.size());
}

}  // namespace tcommon
