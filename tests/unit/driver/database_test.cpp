// The database of a capture: which entries go in, a repeated compile once,
// and a new capture merged over an earlier database.
#include <climits>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compdb.h"
#include "test_support.h"

namespace {

using tsupport::temp_dir;

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

TEST(database, strips_compiler_wrappers_and_leaves_out_what_tools_cannot_replay) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  using v = std::vector<std::string>;
  struct row {
    v argv;
    v arguments;  // of the one entry, or empty for none
    tbuild::left_out why;
  } rows[] = {
      {{"ccache", "gcc", "-c", "a.c"}, {"gcc", "-c", "a.c"}, tbuild::left_out::none},
      {{"/usr/bin/sccache", "distcc", "cc", "-c", "a.c"}, {"cc", "-c", "a.c"}, tbuild::left_out::none},
      {{"ccache", "-s"}, {}, tbuild::left_out::none},
      {{"gcc", "-E", "a.c"}, {}, tbuild::left_out::preprocess_only},
      {{"gcc", "-MM", "a.c"}, {}, tbuild::left_out::preprocess_only},
      {{"gcc", "-MMD", "-c", "a.c"}, {"gcc", "-MMD", "-c", "a.c"}, tbuild::left_out::none},
      {{"gcc", "-c", "conftest.c"}, {}, tbuild::left_out::source_gone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv[0] + " " + row.argv[1]);
    auto db = tbuild::build_database({{dir, row.argv}}, {});
    if (row.arguments.empty()) {
      EXPECT_TRUE(db.entries.empty());
    } else {
      ASSERT_EQ(db.entries.size(), 1u);
      EXPECT_EQ(db.entries[0].arguments, row.arguments);
    }
    EXPECT_EQ(db.left.count(row.why), row.why == tbuild::left_out::none ? 0u : 1u);
    tbuild::db_options all;
    all.all = true;
    auto kept = tbuild::build_database({{dir, row.argv}}, all);
    if (row.why != tbuild::left_out::none) {
      EXPECT_EQ(kept.entries.size(), 1u) << "--all keeps it";
    }
  }
  tbuild::db_options only_sub, not_here;
  only_sub.include = {dir + "/sub"};
  not_here.exclude = {dir};
  for (const auto* o : {&only_sub, &not_here}) {
    auto db = tbuild::build_database({{dir, {"gcc", "-c", "a.c"}}}, *o);
    EXPECT_TRUE(db.entries.empty());
    EXPECT_EQ(db.left.at(tbuild::left_out::filtered), 1u);
  }
}

TEST(database, reads_command_entries_as_the_format_splits_them) {
  struct row {
    std::string command;
    std::vector<std::string> arguments;
  } rows[] = {
      {"cc -c a.c", {"cc", "-c", "a.c"}},
      {R"(/usr/bin/c++  -DNAME=\"x\" -I"/a b" -o x.o -c '/s/it'\''s.cpp')",
       {"/usr/bin/c++", "-DNAME=\"x\"", "-I/a b", "-o", "x.o", "-c", "/s/it's.cpp"}},
      {R"(cc "-DQ=\"\\\"" -c a\ b.c)", {"cc", "-DQ=\"\\\"", "-c", "a b.c"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto got = tbuild::from_json(nlohmann::json::parse(
        nlohmann::json::array({{{"directory", "/b"}, {"command", row.command}, {"file", "x/../a.c"}}}).dump()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].arguments, row.arguments);
    EXPECT_EQ(got[0].file, "/b/a.c");
  }
  EXPECT_THROW(tbuild::split_command("cc 'open"), std::runtime_error);
}

TEST(database, writes_a_repeated_compile_once_and_merges_a_new_capture_over_an_old_one) {
  tbuild::record a{"/w", {"gcc", "-c", "a.c"}}, b{"/w", {"gcc", "-c", "b.c"}}, a2{"/w", {"gcc", "-O2", "-c", "a.c"}};
  tbuild::db_options all;  // the sources do not exist
  all.all = true;
  auto first = tbuild::build_database({a, b, a, b}, all).entries;
  ASSERT_EQ(first.size(), 2u);
  auto second = tbuild::build_database({a2}, all).entries;
  auto merged = tbuild::merge(first, second);
  std::vector<std::vector<std::string>> args;
  for (const auto& e : merged) args.push_back(e.arguments);
  EXPECT_EQ(args, (std::vector<std::vector<std::string>>{b.argv, a2.argv}));
  EXPECT_EQ(tbuild::from_json(tbuild::to_json(merged)), merged);
}

}  // namespace
