// The capture record: what the translator writes, the driver reads back
// byte for byte, and a line that is not a whole record is answered as such.
#include "capture_record.h"

#include <gtest/gtest.h>

namespace {

using tcommon::capture_record;

TEST(capture_record, is_one_json_line_in_the_layout_earlier_runs_wrote) {
  EXPECT_EQ(tcommon::format_record({"/w", {"gcc", "-c", "a.c"}, 42, ""}),
            "{\"argv\":[\"gcc\",\"-c\",\"a.c\"],\"cwd\":\"/w\",\"pid\":42}\n");
  EXPECT_EQ(tcommon::format_record({"/w", {"javac", "A.java"}, 7, "/t/args"}),
            "{\"argfile\":\"/t/args\",\"argv\":[\"javac\",\"A.java\"],\"cwd\":\"/w\",\"pid\":7}\n");
  EXPECT_EQ(tcommon::format_record({"/\xff", {"cc"}, 1, ""}),
            "{\"argv\":[\"cc\"],\"argv_hex\":[\"6363\"],\"cwd\":\"/\xEF\xBF\xBD\",\"cwd_hex\":\"2fff\",\"pid\":1}\n");
}

TEST(capture_record, reads_back_every_byte_it_wrote) {
  const capture_record rows[] = {
      {"/w", {"gcc", "-c", "a.c"}, 42, ""},
      {"/h\xc3\xa9llo/\xe2\x82\xac", {"cc", "-DX=\"q\"", "", "tab\there", "line\nbreak"}, 1, ""},
      {"/bad\xff\xfe", {"cc", "-c", "n\xe9.c", "\x80"}, 99, "/tmp/a"},
      {"/w", {}, 0, ""},
      {"/w", {std::string("nul\0inside", 10)}, 3, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cwd);
    std::string line = tcommon::format_record(r);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
    auto back = tcommon::parse_record(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cwd, r.cwd);
    EXPECT_EQ(back->argv, r.argv);
    EXPECT_EQ(back->pid, r.pid);
    EXPECT_EQ(back->argfile, r.argfile);
  }
}

TEST(capture_record, answers_lines_that_are_not_whole_records) {
  const char* rows[] = {
      "",
      "{\"cwd\":\"/w\",\"argv\":[\"gcc\"",  // cut short by a crash
      "[\"gcc\"]",
      "{\"argv\":[\"gcc\"]}",
      "{\"cwd\":\"/w\"}",
      "{\"cwd\":\"/w\",\"argv\":\"gcc\"}",
      "{\"cwd\":5,\"argv\":[]}",
      "{\"cwd\":\"/w\",\"argv\":[1]}",
      "{\"cwd\":\"/w\",\"cwd_hex\":\"2g\",\"argv\":[]}",
      "{\"cwd\":\"/w\",\"cwd_hex\":\"2f6\",\"argv\":[]}",
      "{\"cwd\":\"/w\",\"cwd_hex\":7,\"argv\":[]}",
      "{\"cwd\":\"/w\",\"argv\":[\"a\"],\"argv_hex\":[\"zz\"]}",
  };
  for (const char* line : rows) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(tcommon::parse_record(line));
  }
  // Hex copies that do not match argv one for one are not used.
  auto r = tcommon::parse_record("{\"cwd\":\"/w\",\"argv\":[\"a\",\"b\"],\"argv_hex\":[\"63\"]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->argv, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
