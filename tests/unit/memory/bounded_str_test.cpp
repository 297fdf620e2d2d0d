// Bounded strings and bounded copies: never a byte past the buffer, always
// terminated, results that tell whether the text was cut.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heap_counter.h"
#include "memory/memory.h"

namespace {

using namespace capture;

// An allocator that records each request and serves it from a guarded arena.
struct arena {
  // Filled with '#', so a byte that was never written can be told from one that was. The alignment
  // suits the header placed at the start.
  alignas(16) char mem[256];
  std::vector<std::size_t> requests;
  bool refuse = false;
  static void* alloc(void* ctx, std::size_t n) {
    auto* a = static_cast<arena*>(ctx);
    // The request is recorded before it can be refused, so refused sizes show up too.
    a->requests.push_back(n);
    if (a->refuse || n > sizeof a->mem) return nullptr;
    // Every request is served from the start of the block, so one arena can back only one live
    // string.
    return a->mem;
  }
  arena() { memset(mem, '#', sizeof mem); }
};

TEST(str_new, asks_its_allocator_for_the_capacity_and_the_header) {
  arena a;
  bounded_str* s = str_new(5, &arena::alloc, &a);
  ASSERT_NE(nullptr, s);
  // 21 is the capacity of 5 plus a header of 16 bytes, which is why the text starts at mem + 16
  // and the tests below look for guard bytes from there.
  EXPECT_EQ(std::vector<std::size_t>{21}, a.requests);
  EXPECT_EQ(0u, s->len);
  EXPECT_EQ(5u, s->size);
  EXPECT_STREQ("", str_buf(s));
  EXPECT_EQ(a.mem + 16, str_buf(s));
  a.refuse = true;
  EXPECT_EQ(nullptr, str_new(5, &arena::alloc, &a));
}

TEST(str_new, of_capacity_0_writes_no_text_byte) {
  arena a;
  bounded_str* s = str_new(0, &arena::alloc, &a);
  ASSERT_NE(nullptr, s);
  // Byte 16 is where the text would start. Capacity 0 has no room even for a terminator, so
  // copying an empty text also reports a cut and this byte keeps its '#'.
  EXPECT_EQ('#', a.mem[16]);
  EXPECT_EQ(-1, str_cpy(s, ""));
  EXPECT_EQ(-1, str_cpy(s, "x"));
  EXPECT_EQ(-1, str_printf(s, "%s", ""));
  EXPECT_EQ(0u, s->len);
  EXPECT_EQ('#', a.mem[16]);
}

TEST(str_cpy, copies_whole_texts_and_cuts_longer_ones_to_capacity_minus_one) {
  struct row {
    std::size_t capacity;
    const char* text;
    int result;
    const char* buf;
  };
  // The capacity counts the terminator: "abcd" needs 5 bytes and fits in 5, while "abcde" needs 6,
  // so four characters are kept and the result is -1.
  const row rows[] = {
      {5, "abcd", 0, "abcd"}, {5, "abcde", -1, "abcd"}, {5, "", 0, ""},
      {1, "", 0, ""},         {1, "a", -1, ""},         {8, "abcdefghijk", -1, "abcdefg"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.capacity << " \"" << r.text << "\"");
    arena a;
    bounded_str* s = str_new(r.capacity, &arena::alloc, &a);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(r.result, str_cpy(s, r.text));
    EXPECT_STREQ(r.buf, str_buf(s));
    // The recorded length is that of the text kept, not of the text asked for.
    EXPECT_EQ(strlen(r.buf), s->len);
    EXPECT_EQ('#', a.mem[16 + r.capacity]);  // nothing past the buffer
  }
}

TEST(str_printf, reports_a_cut_when_the_formatted_text_reaches_the_capacity) {
  struct row {
    std::size_t capacity;
    int result;
    const char* buf;
  };
  // "NAME=1" has 6 characters and needs 7 bytes. At capacity 6 the last character gives way to the
  // terminator, leaving "NAME=" and the result -1.
  const row rows[] = {{7, 0, "NAME=1"}, {6, -1, "NAME="}, {1, -1, ""}, {64, 0, "NAME=1"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.capacity);
    arena a;
    bounded_str* s = str_new(r.capacity, &arena::alloc, &a);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(r.result, str_printf(s, "%s=%c", "NAME", '1'));
    EXPECT_STREQ(r.buf, str_buf(s));
    EXPECT_EQ(strlen(r.buf), s->len);
    EXPECT_EQ('#', a.mem[16 + r.capacity]);
  }
}

TEST(bounded_copy, terminates_within_size_and_copies_exactly_size_minus_one_characters) {
  struct row {
    std::size_t size;
    const char* text;
    const char* result;  // null: nothing written
  };
  const row rows[] = {
      {0, "abc", nullptr}, {1, "abc", ""}, {4, "0123456789", "012"},
      {4, "012", "012"},   {4, "", ""},    {11, "0123456789", "0123456789"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " \"" << r.text << "\"");
    char buf[32];
    memset(buf, '#', sizeof buf);
    bounded_copy(buf, r.text, r.size);
    if (!r.result) {
      EXPECT_EQ('#', buf[0]);
    } else {
      EXPECT_STREQ(r.result, buf);
    }
    // The check starts at size rather than just after the terminator, so what a copy leaves
    // between the two is not tested.
    for (std::size_t i = r.size; i < sizeof buf; ++i) ASSERT_EQ('#', buf[i]) << "byte " << i;
  }
}

TEST(bounded_append, appends_what_fits_and_terminates_an_unterminated_buffer) {
  struct row {
    std::size_t size;
    std::string before;  // bytes in the buffer; "\0" ends a string
    bool terminated;
    const char* text;
    const char* result;  // null: nothing written
  };
  // In the row with "abcd" and size 4 there is no terminator within the buffer, so the last
  // character is replaced by one and nothing is appended. With size 0 not even that byte may be
  // written.
  const row rows[] = {
      {6, "ab", true, "cde", "abcde"},
      {5, "ab", true, "cde", "abcd"},
      {3, "ab", true, "cde", "ab"},
      {4, "abcd", false, "x", "abc"},
      {4, "abc", true, "x", "abc"},
      {1, "", true, "x", ""},
      {0, "zz", false, "x", nullptr},
      {8, "", true, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " \"" << r.before << "\" + \"" << r.text << "\"");
    char buf[32];
    memset(buf, '#', sizeof buf);
    memcpy(buf, r.before.data(), r.before.size());
    if (r.terminated) buf[r.before.size()] = '\0';
    bounded_append(buf, r.text, r.size);
    if (!r.result) {
      EXPECT_EQ(0, memcmp(buf, r.before.data(), r.before.size()));
    } else {
      EXPECT_STREQ(r.result, buf);
    }
    // The test itself put the starting bytes there, so the guard begins after them when they reach
    // beyond size: for size 0 and "zz" it begins at byte 2.
    for (std::size_t i = std::max(r.size, r.before.size() + (r.terminated ? 1 : 0)); i < sizeof buf; ++i)
      ASSERT_EQ('#', buf[i]) << "byte " << i;
  }
}

TEST(bounded_str, works_without_the_heap) {
  arena a;
  char buf[16] = "x";
  // Reserved before the scope opens, since a push_back that had to grow the vector inside str_new
  // would count as a heap allocation.
  a.requests.reserve(4);  // the recorder's own bookkeeping
  tsupport::no_heap_scope scope;
  // Capacity 40 holds the 22 characters formatted below with their terminator, so a result of 0 is
  // expected.
  bounded_str* s = str_new(40, &arena::alloc, &a);
  int r = str_printf(s, "%s=%c", "TOLMARIX_IS_COMPILER", '1');
  bounded_append(buf, "yz", sizeof buf);
  EXPECT_EQ(0u, scope.allocations());
  EXPECT_EQ(0, r);
  EXPECT_STREQ("xyz", buf);
}

}  // namespace
