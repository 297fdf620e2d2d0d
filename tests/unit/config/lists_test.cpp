// Splitting the ';'-separated lists: entries in order, empty entries kept,
// ".exe" cut only from site compilers, and the limits of each list's storage.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "heap_counter.h"

namespace {

using namespace capture;

// Tests that the list parsers turn a ';'-separated text into a null-terminated table of C strings,
// or refuse it with a reason. Tables of rows go through check, which runs one parser and flattens
// its result with entries_of, while list_of builds texts that sit right at the count limits. The
// remaining tests look at storage: parse_site_compilers hands back the same table on a later call,
// so a result has to be read before the next parse, and splitting must not touch the heap.
std::vector<std::string> entries_of(const char* const* table) {
  std::vector<std::string> r;
  for (; table && *table; ++table) r.emplace_back(*table);
  return r;
}

// The text has entries * each.size() + entries - 1 characters, so 2724 times "cc" gives 5448 +
// 2723 = 8171.
std::string list_of(int entries, const std::string& each) {
  std::string s;
  for (int i = 0; i < entries; ++i) s += (i ? ";" : "") + each;
  return s;
}

struct row {
  std::string text;
  std::vector<std::string> entries;  // when accepted
  const char* reason;                // null: accepted
};

// Takes the parser as a function pointer so that both lists share one set of checks. A refusal
// needs a null table as well as the exact reason; for an accepted row the reason is not looked at.
void check(const char* const* (*parse)(const char*, const char**), const std::vector<row>& rows) {
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "\"" << r.text.substr(0, 40) << "\" (" << r.text.size() << " characters)");
    const char* reason = nullptr;
    const char* const* table = parse(r.text.c_str(), &reason);
    if (r.reason) {
      EXPECT_EQ(nullptr, table);
      EXPECT_STREQ(r.reason, reason);
    } else {
      EXPECT_EQ(r.entries, entries_of(table));
    }
  }
}

// The cut drops everything from ".exe" to the end of that entry, so "x.exe.y" becomes "x" and
// ".exe" becomes an empty entry. It is case-sensitive, which leaves "cl.EXE" whole. An empty text
// is still one empty entry, not an empty list.
TEST(parse_site_compilers, splits_at_semicolons_keeps_empty_entries_and_cuts_at_the_first_exe) {
  check(parse_site_compilers,
        {
            {"gcc;cc;clang*", {"gcc", "cc", "clang*"}, nullptr},
            {"", {""}, nullptr},
            {";", {"", ""}, nullptr},
            {";gcc;", {"", "gcc", ""}, nullptr},
            {"a;;b", {"a", "", "b"}, nullptr},
            {"tool.exe;other.exe", {"tool", "other"}, nullptr},
            {"x.exe.y;z", {"x", "z"}, nullptr},
            {".exe;cc", {"", "cc"}, nullptr},
            {"cl.EXE;a.ex", {"cl.EXE", "a.ex"}, nullptr},
            {"my tool;ccache gcc", {"my tool", "ccache gcc"}, nullptr},
        });
}

// Length and count are separate limits. 254 semicolons separate 255 empty entries and pass, one
// more makes 256 and fails. The last row is one character below the length limit and is refused
// for its count alone.
TEST(parse_site_compilers, accepts_8172_characters_and_255_entries_and_no_more) {
  std::vector<std::string> e255(255, "cc"), e255_empty(255, "");
  check(parse_site_compilers,
        {
            {std::string(8172, 'c'), {std::string(8172, 'c')}, nullptr},
            {std::string(8173, 'c'), {}, "aggregate site compiler string too long"},
            {std::string(20000, 'c'), {}, "aggregate site compiler string too long"},
            {list_of(255, "cc"), e255, nullptr},
            {std::string(254, ';'), e255_empty, nullptr},
            {list_of(256, "cc"), {}, "too many site compilers specified"},
            {std::string(255, ';'), {}, "too many site compilers specified"},
            {list_of(2724, "cc"), {}, "too many site compilers specified"},  // 8171 characters
        });
}

// Both calls return one address, so the pointer kept from the first call shows the second list.
TEST(parse_site_compilers, overwrites_the_previous_list_in_place) {
  const char* reason = nullptr;
  const char* const* first = parse_site_compilers("a;b;c", &reason);
  const char* const* second = parse_site_compilers("x", &reason);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::vector<std::string>{"x"}, entries_of(first));
}

TEST(parse_site_compilers, splits_again_whenever_the_text_at_the_same_address_changed) {
  // A call that passes the same unchanged text takes the table as it stands;
  // any change in place, or a failed split in between, must split afresh.
  struct step {
    std::string text;
    std::vector<std::string> entries;  // empty: refused
  };
  // The order matters, as each step is judged against what the one before left behind. "gcc;cx"
  // has the length of "gcc;cc", so comparing lengths would miss the change; the two long texts
  // differ in their last character alone.
  const std::vector<step> steps = {
      {"gcc;cc", {"gcc", "cc"}},
      {"gcc;cc", {"gcc", "cc"}},
      {"gcc;cx", {"gcc", "cx"}},
      {"gcc.exe;cx", {"gcc", "cx"}},
      {"gcc", {"gcc"}},
      {list_of(256, "cc"), {}},
      {"gcc", {"gcc"}},
      {std::string(5000, 'c'), {std::string(5000, 'c')}},  // too long to keep a copy
      {std::string(4999, 'c') + "d", {std::string(4999, 'c') + "d"}},
      {"gcc;cc", {"gcc", "cc"}},
  };
  // One buffer for all steps keeps the address constant, so only the text can tell the parser that
  // something changed.
  std::vector<char> buffer(site_area_bytes);
  for (const step& s : steps) {
    SCOPED_TRACE(s.text.substr(0, 20));
    // The extra byte copies the terminator, which ends a shorter text before the leftovers of a
    // longer one.
    memcpy(buffer.data(), s.text.c_str(), s.text.size() + 1);
    const char* reason = nullptr;
    const char* const* table = parse_site_compilers(buffer.data(), &reason);
    if (s.entries.empty()) {
      EXPECT_EQ(nullptr, table);
    } else {
      EXPECT_EQ(s.entries, entries_of(table));
    }
  }
}

// The caller supplies both the pointer table and the character area. The entries are stored in the
// area, the first at its start, and the returned pointer is the table passed in.
TEST(split_list, fills_the_table_and_area_it_is_given) {
  char* table[site_table_slots];
  char area[site_area_bytes];
  const char* reason = nullptr;
  const char* const* r = split_list("p.exe;q", &reason, table, area);
  EXPECT_EQ(const_cast<const char* const*>(table), r);
  EXPECT_EQ((std::vector<std::string>{"p", "q"}), entries_of(r));
  EXPECT_EQ(area, table[0]);
}

// Here ".exe" stays part of the name. The 199 entries take only 1,790 characters, so those rows
// test the count and not the length.
TEST(parse_disengage_exes, keeps_exe_and_accepts_25599_characters_and_199_entries) {
  std::vector<std::string> e199(199, "tool.exe");
  check(parse_disengage_exes,
        {
            {"tool.exe;other.exe", {"tool.exe", "other.exe"}, nullptr},
            {";make;", {"", "make", ""}, nullptr},
            {"", {""}, nullptr},
            {std::string(25599, 'd'), {std::string(25599, 'd')}, nullptr},
            {std::string(25600, 'd'), {}, "$TOLMARIX_DISENGAGE_EXES string too long"},
            {list_of(199, "tool.exe"), e199, nullptr},
            {list_of(200, "tool.exe"), {}, "too many disengage executables specified (max 200)"},
        });
}

// 200 entries are within the site compiler limit but one too many for the disengage list, so one
// text covers an accepted and a refused split. It is built before the scope opens to keep its own
// allocations out of the count.
TEST(parse_site_compilers, splits_without_the_heap) {
  std::string text = list_of(200, "gcc.exe");
  tsupport::no_heap_scope scope;
  const char* reason = nullptr;
  const char* const* a = parse_site_compilers(text.c_str(), &reason);
  const char* const* b = parse_disengage_exes(text.c_str(), &reason);
  EXPECT_EQ(0u, scope.allocations());
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(nullptr, b);
}

}  // namespace
