// Anchored byte-wise match of site-compiler patterns ('*' and '?') against a
// file name. Runs on every exec of a build, so it keeps one back-track point
// and takes O(pattern x text) time whatever the input.
#include "config/config.h"

namespace capture {

// A pattern byte that faces the same text byte is consumed as that byte, even
// a '*' facing a literal '*'; only a star facing another byte is a wildcard.
// Why one back-track point is enough: everything after a star branch advances
// pattern and text together, so a later candidate of an outer star reaches the
// inner star no earlier in the text, where the inner star's own (failed)
// candidates already covered every position it could try.
int wildcard_match(const char* pattern, const char* text) {
  auto p = reinterpret_cast<const unsigned char*>(pattern);
  auto t = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* resume_p = nullptr;  // pattern after the last star run
  const unsigned char* resume_t = nullptr;  // text candidate tried last for it
  for (;;) {
    const unsigned pc = *p;
    const unsigned tc = *t;
    if (pc != 0 && (pc == tc || (pc == '?' && tc != 0))) {
      ++p;
      ++t;
      continue;
    }
    if (pc == '*') {
      while (*p == '*') ++p;
      if (*p == 0) return 0;  // trailing stars take the rest, possibly nothing
      if (tc == 0) return 1;
      resume_p = p;
      resume_t = t;
      continue;
    }
    if (pc == 0 && tc == 0) return 0;
    // Mismatch: the next candidate position of the last star, if any is left.
    if (!resume_p || *++resume_t == 0) return pc != tc ? static_cast<int>(pc - tc) : 1;
    p = resume_p;
    t = resume_t;
  }
}

}  // namespace capture
