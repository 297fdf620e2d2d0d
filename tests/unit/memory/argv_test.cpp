// Vector length and file names, the small helpers every entry point uses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory.h"

namespace {

using namespace capture;

TEST(argv_count, counts_the_elements_and_the_terminating_null) {
  char a[] = "cc", b[] = "-c", c[] = "main.c";
  char* three[] = {a, b, c, nullptr};
  char* none[] = {nullptr};
  EXPECT_EQ(4, argv_count(three));
  EXPECT_EQ(1, argv_count(none));
  EXPECT_EQ(1, argv_count(nullptr));  // a null vector is the empty vector
  std::vector<char*> many(600, a);
  many.push_back(nullptr);
  EXPECT_EQ(601, argv_count(many.data()));
}

TEST(file_name_of, takes_the_text_after_the_last_slash) {
  struct row {
    const char* path;
    const char* name;
  };
  const row rows[] = {{"/usr/bin/ksh93", "ksh93"}, {"ksh", "ksh"}, {"/", ""},
                      {"a/b/", ""},                {"", ""},       {"./x", "x"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_STREQ(r.name, file_name_of(r.path));
  }
}

}  // namespace
