// The compilation database written and read one entry at a time: the same
// text as the whole array dumped at once, and every malformed database
// refused after the entries before the fault.
#include "compdb.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using tbuild::entry;

// Builds the text from three parts: the opening text, each formatted entry behind the separator
// for its index, and an ending that depends on the count. With no entries the loop adds nothing,
// and the opening is followed directly by database_end(0).
std::string written(const std::vector<entry>& entries) {
  std::string text = tbuild::database_begin;
  for (std::size_t i = 0; i < entries.size(); ++i)
    text += tbuild::element_separator(i) + tbuild::format_entry(entries[i]);
  return text + tbuild::database_end(entries.size());
}

// Collects what read_entries hands to its callback, moving each entry out of the rvalue it
// receives. If the reader throws, the exception passes through and the vector is lost, so tests
// that care about a partial read count in their own callback.
std::vector<entry> read(const std::string& text) {
  std::istringstream in(text);
  std::vector<entry> out;
  tbuild::read_entries(in, [&](entry&& e) { out.push_back(std::move(e)); });
  return out;
}

// The rows differ in what they demand of the JSON writer: a missing output, escaped quotes,
// multi-byte UTF-8, a backslash and control characters, and an empty argument list. One argument
// is built with an explicit length of 3 to hold the bytes 0x01, 0x1f and 0x7f.
const std::vector<entry> k_entries = {
    {"/w", {"gcc", "-c", "a.c", "-o", "a.o"}, "/w/a.c", "/w/a.o"},
    {"/w/sub", {"javac", "-d", "out", "A.java"}, "/w/sub/A.java", std::nullopt},
    {"/q", {"cc", "-DS=\"a b\"", "-c", "\xc3\xa9.c"}, "/q/\xc3\xa9.c", "/q/\xc3\xa9.o"},
    {"/c", {"cc", "back\\slash", "tab\tnl\ncr\rff\fbs\b", std::string("\x01\x1f\x7f", 3), "/"}, "/c/x.c", "/c/x.o"},
    {"/e", {}, "/e/y.c", std::nullopt},
};

TEST(database_json, writes_entry_by_entry_what_the_whole_array_dumps_to) {
  // Going through the prefixes from 0 to the full size covers the empty array and the first
  // separator as well as the complete list.
  for (std::size_t n = 0; n <= k_entries.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<entry> some(k_entries.begin(), k_entries.begin() + static_cast<long>(n));
    nlohmann::json whole = nlohmann::json::array();
    for (const auto& e : some) {
      nlohmann::json j = {{"directory", e.directory}, {"arguments", e.arguments}, {"file", e.file}};
      // An entry without output must have no such key at all, rather than a null value.
      if (e.output) j["output"] = *e.output;
      whole.push_back(j);
    }
    // dump(2) indents by two spaces and ends without a line feed, hence the added one. The default
    // json object sorts its keys, so the expected member order is arguments, directory, file,
    // output, whatever the order in the initialiser.
    EXPECT_EQ(written(some), whole.dump(2) + "\n");
    EXPECT_EQ(read(written(some)), some);
  }
}

TEST(database_json, reads_command_entries_as_the_format_splits_them) {
  struct row {
    std::string command;
    std::vector<std::string> arguments;
  } rows[] = {
      {"cc -c a.c", {"cc", "-c", "a.c"}},
      {R"(/usr/bin/c++  -DNAME=\"x\" -I"/a b" -o x.o -c '/s/it'\''s.cpp')",
       {"/usr/bin/c++", "-DNAME=\"x\"", "-I/a b", "-o", "x.o", "-c", "/s/it's.cpp"}},
      {R"(cc "-DQ=\"\\\"" -c a\ b.c)", {"cc", "-DQ=\"\\\"", "-c", "a b.c"}},
  };
  // Expected arguments have one level of shell quoting removed: '/s/it'\''s.cpp' closes the quote,
  // adds an escaped one and reopens, giving /s/it's.cpp, while -DNAME=\"x\" keeps its quotes.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // File and output are relative here and must come back joined to /b and normalised, so
    // x/../a.c becomes /b/a.c. The unknown member holds an array with a nested object, which the
    // reader has to skip without losing its place.
    nlohmann::json db = nlohmann::json::array({{{"directory", "/b"},
                                                {"command", row.command},
                                                {"file", "x/../a.c"},
                                                {"output", "out/x.o"},
                                                {"extra", {1, {{"a", 2}}}}}});
    auto got = read(db.dump());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arguments, row.arguments);
    EXPECT_EQ(got[0].file, "/b/a.c");
    EXPECT_EQ(got[0].output, "/b/out/x.o");
  }
  EXPECT_THROW(tbuild::split_command("cc 'open"), std::runtime_error);
}

TEST(database_json, refuses_a_malformed_database_after_the_entries_before_the_fault) {
  const std::string good = R"({"directory": "/w", "arguments": ["cc", "-c", "a.c"], "file": "a.c"})";
  struct row {
    std::string text;
    std::size_t before;  // entries passed on before the fault
  } rows[] = {
      {"", 0},
      {"{\"directory\": \"/w\"}", 0},
      {"\"text\"", 0},
      {"[" + good + ", 5]", 1},
      {"[" + good + ", [1]]", 1},
      {"[" + good + ", {\"file\": \"a.c\", \"arguments\": []}]", 1},
      {"[" + good + ", {\"directory\": \"/w\", \"arguments\": []}]", 1},
      {"[" + good + ", {\"directory\": \"/w\", \"file\": \"a.c\"}]", 1},
      {"[" + good + ", {\"directory\": 1, \"file\": \"a.c\", \"arguments\": []}]", 1},
      {"[" + good + ", {\"directory\": \"/w\", \"file\": \"a.c\", \"arguments\": [1]}]", 1},
      {"[" + good + ", {\"directory\": \"/w\", \"file\": \"a.c\", \"command\": \"cc 'open\"}]", 1},
      {"[" + good + ", " + good, 2},
      {"[" + good + "] trailing", 1},
  };
  // The unclosed array passes on 2 entries because both are complete when the input ends; in the
  // rows with a bad second element that element must not reach the callback even in part.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::istringstream in(r.text);
    std::size_t passed = 0;
    // The counter is captured by reference, so its value survives the throw. The exception type is
    // left open, since faults in the JSON and faults in an entry may be reported differently.
    EXPECT_ANY_THROW(tbuild::read_entries(in, [&](entry&&) { ++passed; }));
    EXPECT_EQ(passed, r.before);
  }
}

}  // namespace
