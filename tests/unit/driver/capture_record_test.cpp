// The capture record: what the translator writes, the driver reads back
// byte for byte, and a line that is not a whole record is answered as such.
#include "capture_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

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

// The record is written without building a JSON document; it must stay the
// document's compact dump byte for byte, whatever the text holds.
TEST(capture_record, writes_what_the_json_document_would) {
  // The JSON library's own verdict on UTF-8: its strict dump throws.
  auto json_can_hold = [](const std::string& s) {
    try {
      (void)nlohmann::json(s).dump();
      return true;
    } catch (const nlohmann::json::type_error&) {
      return false;
    }
  };
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 0xf];
    return out;
  };
  auto document_line = [&](const capture_record& r) {
    nlohmann::json j = {{"cwd", r.cwd}, {"argv", r.argv}, {"pid", r.pid}};
    if (!r.argfile.empty()) j["argfile"] = r.argfile;
    if (!r.response_files.empty()) j["response_files"] = r.response_files;
    bool exact = json_can_hold(r.cwd);
    for (const auto& a : r.argv) exact = exact && json_can_hold(a);
    if (!exact) {
      j["cwd_hex"] = hex(r.cwd);
      nlohmann::json h = nlohmann::json::array();
      for (const auto& a : r.argv) h.push_back(hex(a));
      j["argv_hex"] = std::move(h);
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  std::mt19937 gen(25);
  // Every ASCII byte (controls, quote, backslash, DEL) and multi-byte characters.
  const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xc2\x80"};
  // Where the JSON library's replacement cuts: stray and invalid lead bytes,
  // sequences cut short (also at the text's end), overlong forms, surrogates,
  // code points past U+10FFFF, a lead byte where a continuation was due.
  const std::string ill_formed[] = {"\x80",
                                    "\xbf",
                                    "\xc0\xaf",
                                    "\xc1",
                                    "\xc3",
                                    "\xe2\x82",
                                    "\xe0\x80\x80",
                                    "\xed\xa0\x80",
                                    "\xf0\x8f\xbf\xbf",
                                    "\xf0\x9f\x98",
                                    "\xf4\x90\x80\x80",
                                    "\xf5",
                                    "\xff\xfe",
                                    "\xe2\xc3\xa9",
                                    "\xf0\x9f\xe2\x82\xac"};
  bool ill = false;
  auto text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (ill && gen() % 5 == 0)
        s += ill_formed[gen() % std::size(ill_formed)];
      else if (gen() % 4 == 0)
        s += pieces[gen() % std::size(pieces)];
      else
        s += static_cast<char>(gen() % 128);
    }
    return s;
  };
  std::vector<capture_record> rows = {
      {"/w", {}, 0, ""},
      {"/w", {"cc"}, -12, "/a\"b"},
      {"/w", {std::string("nul\0inside", 10), "\x7f\x1f\x01"}, 9223372036854775807L, ""},
      {"/w", {"cc"}, -9223372036854775807L - 1, ""},
      {"/w", {"cc", "@r"}, 5, "", {{"r", "-c a.c\n"}, {"q s", "\t\"x\"\r\n"}}},
  };
  for (int i = 0; i < 600; ++i) {
    ill = i >= 300;  // then also text JSON cannot hold, in every field
    capture_record r{text(gen() % 40), {}, static_cast<long>(gen()) - 100000, gen() % 3 ? "" : text(20)};
    for (std::size_t k = gen() % 6; k > 0; --k) r.argv.push_back(text(gen() % 30));
    for (std::size_t k = gen() % 3; k > 0; --k) r.response_files[text(5)] = text(gen() % 60);
    rows.push_back(r);
  }
  for (const auto& r : rows) EXPECT_EQ(tcommon::format_record(r), document_line(r));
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
