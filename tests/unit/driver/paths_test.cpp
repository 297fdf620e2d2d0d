// Lexical paths: the rules the database's absolute, normalised names follow.
#include "paths.h"

#include <gtest/gtest.h>

namespace {

TEST(paths, join_normalises_lexically_and_stays_absolute) {
  struct row {
    const char* dir;
    const char* path;
    const char* joined;
  } rows[] = {
      {"/w", "a.c", "/w/a.c"},
      {"/w", "/abs//x/./y/", "/abs/x/y"},
      {"/w/sub/", "../a.c", "/w/a.c"},
      {"/w", "../../../a.c", "/a.c"},
      {"/", "..", "/"},
      {"/w", "", "/w"},
      {"/w", ".", "/w"},
      {"/w", "x/..", "/w"},
      {"//w//b", "c", "/w/b/c"},
      {"rel", "a", "/rel/a"},
      {"", "", "/"},
      {"/w", "...", "/w/..."},
      {"/w", ".x/a", "/w/.x/a"},
      {"/n\xff", "\xfe.c", "/n\xff/\xfe.c"},
  };
  // An absolute path ignores the directory, and ".." at the root is dropped, so /w with
  // ../../../a.c gives /a.c. A relative or empty directory is taken from the root. Names such as
  // "..." and ".x" are ordinary, and bytes that are not UTF-8 pass through.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.dir) + " + " + r.path);
    EXPECT_EQ(tcommon::join_path(r.dir, r.path), r.joined);
  }
}

TEST(paths, names_split_at_the_last_slash) {
  struct row {
    const char* path;
    const char* base;
    const char* dir;
  } rows[] = {{"gcc", "gcc", "."},  {"/usr/bin/gcc", "gcc", "/usr/bin"},
              {"/gcc", "gcc", "/"}, {"a/b/", "", "a/b"},
              {"", "", "."},        {"./x", "x", "."}};
  // Without a slash the directory is ".", and a name directly under the root has "/". A trailing
  // slash leaves an empty base name: a/b/ splits into "a/b" and "".
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(tcommon::base_name(r.path), r.base);
    EXPECT_EQ(tcommon::dir_name(r.path), r.dir);
  }
}

}  // namespace
