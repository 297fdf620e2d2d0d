// The site-compiler matcher: a table of the rules' corners, and agreement with
// a plain recursive reading of the rules on many random short inputs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config.h"

using capture::wildcard_match;

namespace {

// The rules read literally, recursion and all (exponential; fine for short inputs).
int reference_match(const char* p, const char* t) {
  // Each round consumes equal bytes and then settles the first difference. A matched '?' starts a
  // new round, and every other outcome returns.
  for (;;) {
    unsigned char pc = static_cast<unsigned char>(*p++);
    unsigned char tc = static_cast<unsigned char>(*t++);
    // Equality is tested before the wildcards, so a '*' facing a '*' in the name is used up as an
    // ordinary byte. That is why "a*c" does not match "a*xc": after the two stars, 'c' faces 'x'.
    while (pc != 0 && pc == tc) {
      pc = static_cast<unsigned char>(*p++);
      tc = static_cast<unsigned char>(*t++);
    }
    if (pc == '?') {
      if (tc == 0) return 1;
      continue;
    }
    if (pc == '*') {
      while (*p == '*') ++p;
      // The first pattern byte after the run of stars. If there is none, the star takes the rest
      // of the name, even an empty rest.
      pc = static_cast<unsigned char>(*p);
      if (pc == 0) return 0;
      if (tc == 0) return 1;
      // t is already past the facing byte, so the search starts one back to let the star stand for
      // nothing. For "a*c" and "abxc" it tries 'b', 'x', then 'c', where the remainder matches.
      for (const char* s = t - 1; *s; ++s)
        if ((pc == '?' || static_cast<unsigned char>(*s) == pc) && reference_match(p, s) == 0) return 0;
      return 1;
    }
    // Zero only when both strings ended together, since equal non-zero bytes were consumed above.
    return static_cast<int>(pc) - static_cast<int>(tc);
  }
}

TEST(wildcard_match, follows_the_anchored_rules_with_a_facing_star_taken_as_a_byte) {
  struct row {
    const char* pattern;
    const char* name;
    bool matches;
  };
  static constexpr row rows[] = {
      {"*", "", true},           {"*", "gcc", true},        {"**", "x", true},
      {"", "", true},            {"", "cc", false},         {"cc", "", false},
      {"cc*", "cc", true},       {"cc*", "cc-12", true},    {"*cc", "xlcc", true},
      {"*cc", "cc-12", false},   {"?cc", "cc", false},      {"?cc", "gcc", true},
      {"a*c", "a*xc", false},    {"a*c", "abxc", true},     {"a*c", "ab*c", true},
      {"a**c", "a*xc", true},    {"*", "*", true},          {"?", "?", true},
      {"cc", "CC", false},       {"cc", "gcc", false},      {"gcc", "gcc-12", false},
      {"g?c", "gcc", true},      {"*?", "", false},         {"*?", "a", true},
      {"*a*b", "aab", true},     {"*a*b", "aaba", false},   {"/usr/bin/cc", "cc", false},
      {"c*c*c", "cxcxc", true},  {"c*c*c", "cc", false},    {"x*", "x*", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << '"' << r.pattern << "\" vs \"" << r.name << '"');
    // The same rows check the reference too, so that it is tied to the intended corners before the
    // random test relies on it.
    EXPECT_EQ(r.matches, wildcard_match(r.pattern, r.name) == 0);
    EXPECT_EQ(r.matches, reference_match(r.pattern, r.name) == 0);
  }
}

TEST(wildcard_match, agrees_with_the_recursive_rules_on_random_short_inputs) {
  // A fixed seed repeats the same sequence on each run with the same library, so a disagreement
  // can be reproduced.
  std::mt19937 rng(20261222);
  const char pattern_bytes[] = "ab*?";
  const char text_bytes[] = "ab*?";
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> plen(0, 8);
  std::uniform_int_distribution<int> tlen(0, 9);
  std::size_t matched = 0;
  std::string first_disagreement;
  for (int i = 0; i < 200000 && first_disagreement.empty(); ++i) {
    std::string p, t;
    for (int k = plen(rng); k > 0; --k) p += pattern_bytes[pick(rng)];
    // Even rounds use only 'a' and 'b' in the name, which makes matches more likely; odd rounds
    // add '*' and '?' to reach the rule for facing stars.
    for (int k = tlen(rng); k > 0; --k) t += text_bytes[pick(rng) % (i % 2 ? 4 : 2)];
    bool expected = reference_match(p.c_str(), t.c_str()) == 0;
    // Adds 1 for a match, for the check at the end that the sample was not nearly all mismatches.
    matched += expected;
    if ((wildcard_match(p.c_str(), t.c_str()) == 0) != expected)
      first_disagreement = "\"" + p + "\" vs \"" + t + "\"";
  }
  EXPECT_EQ("", first_disagreement);
  EXPECT_GT(matched, 1000u);  // the sample holds enough matches to mean something
}

}  // namespace
