// UTF-8 text as a JSON string, escaped exactly as the JSON library's dump
// escapes it (UTF-8 kept, control characters as \b \t \n \f \r or \u00xx):
// the capture record and the compilation database are written as text, and
// readers and tests compare them with the library's output byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tcommon {

inline void append_json_text(std::string* out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(hex[c >> 4]);
        out->push_back(hex[c & 0xf]);
    }
  }
  out->append(s, plain, s.size() - plain);
  out->push_back('"');
}

}  // namespace tcommon
