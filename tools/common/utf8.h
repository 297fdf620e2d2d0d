// UTF-8 validity, shared by the translator (which keeps the exact bytes of a
// name JSON cannot hold) and the driver (which leaves such names out). Plain
// bytes in, nothing from the standard library: the translator runs without it.
#pragma once

#include <cstddef>

namespace tcommon {

// The length of the well-formed character at s (n > 0 bytes left), or 0 when
// none starts there; then *bad is how many bytes the ill-formed sequence
// takes: the lead byte alone when it can start no character, else the bytes
// before the first one that cannot continue it (all that is left when the
// text ends inside it). This is the JSON library's decoder's cut, so a
// replacement character stands where its dump puts one.
inline std::size_t utf8_char_len(const char* s, std::size_t n, std::size_t* bad) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k == n) {
      *bad = n;
      return 0;
    }
    auto cc = static_cast<unsigned char>(s[k]);
    if (cc < lo || cc > hi) {
      *bad = k;
      return 0;
    }
    lo = 0x80, hi = 0xbf;
  }
  return len;
}

inline bool valid_utf8(const char* s, std::size_t n) {
  std::size_t i = 0, bad = 0;
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_char_len(s + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Any text with data() and size(): std::string, std::string_view.
template <class Text>
bool valid_utf8(const Text& s) {
  return valid_utf8(s.data(), s.size());
}

}  // namespace tcommon
