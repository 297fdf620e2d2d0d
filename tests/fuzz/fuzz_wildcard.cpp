// wildcard_match against the plain recursive reading of the matching rules
// (a pattern byte facing the same text byte is consumed as that byte, stars
// try every candidate in turn). The reference is exponential, so it only
// judges short inputs; the library's match runs on every input.
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

// 0 on a match, as the library; callers only test zero.
int reference(const unsigned char* p, const unsigned char* t) {
  for (;;) {
    unsigned pc = *p++;
    unsigned tc = *t++;
    while (pc != 0 && pc == tc) {
      pc = *p++;
      tc = *t++;
    }
    if (pc == '?') {
      if (tc == 0) return 1;
      continue;
    }
    if (pc == '*') {
      while (*p == '*') ++p;
      pc = *p;
      if (pc == 0) return 0;
      if (tc == 0) return 1;
      for (const unsigned char* c = t - 1; *c; ++c)
        if ((pc == '?' || *c == pc) && reference(p, c) == 0) return 0;
      return 1;
    }
    return static_cast<int>(pc) - static_cast<int>(tc);
  }
}

std::size_t star_runs(const std::string& p) {
  std::size_t runs = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] == '*' && (i == 0 || p[i - 1] != '*')) ++runs;
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_library();
  return 0;
}

// Input: pattern, a NUL, text.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string pattern = in.substr(0, cut);
  std::string text = cut == std::string::npos ? std::string() : fuzz::c_text(in.substr(cut + 1));

  const int got = capture::wildcard_match(pattern.c_str(), text.c_str());
  if (text.size() <= 40 && star_runs(pattern) <= 4) {
    const int want = reference(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                               reinterpret_cast<const unsigned char*>(text.c_str()));
    FUZZ_CHECK((got == 0) == (want == 0));
  }
  // On every input: "*" matches every name that does not begin with '*' (a
  // star facing a star is an ordinary byte), and any text matches itself as
  // a pattern (each byte faces the same byte).
  if (text[0] != '*') FUZZ_CHECK(capture::wildcard_match("*", text.c_str()) == 0);
  FUZZ_CHECK(capture::wildcard_match(text.c_str(), text.c_str()) == 0);
  return 0;
}
