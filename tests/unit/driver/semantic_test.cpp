// Compile semantics: one compiler run to its entries, one per source with
// that source alone, in the order the run names them.
#include "semantic.h"

#include <optional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using v = std::vector<std::string>;

TEST(semantic, derives_one_entry_per_source_file_with_that_source_alone) {
  // The expected entry without its directory, which is the run's own /w in all rows and is checked
  // once in the loop. An output of nullopt means the run names no single file, as with -E or
  // javac.
  struct want {
    std::string file;
    std::optional<std::string> output;
    v arguments;
  };
  // Without -o the output is the source's base name in the working directory, so sub/b.cpp gives
  // /w/b.o. Values of options are not sources, such as x.c after -MT or x.java after -cp. Runs
  // that only link, or that are not compiles, expect no entries.
  struct row {
    v argv;
    std::vector<want> entries;
  } rows[] = {
      {{"gcc", "-c", "a.c"}, {{"/w/a.c", "/w/a.o", {"gcc", "-c", "a.c"}}}},
      {{"gcc", "-c", "src/a.c", "-o", "obj/x.o"},
       {{"/w/src/a.c", "/w/obj/x.o", {"gcc", "-c", "src/a.c", "-o", "obj/x.o"}}}},
      {{"gcc", "-c", "src/a.c", "-oobj/y.o"}, {{"/w/src/a.c", "/w/obj/y.o", {"gcc", "-c", "src/a.c", "-oobj/y.o"}}}},
      {{"gcc", "-o", "app", "a.o", "b.o", "-lm"}, {}},
      {{"cc", "-o", "app", "main.c", "util.o"}, {{"/w/main.c", "/w/app", {"cc", "-o", "app", "main.c", "util.o"}}}},
      {{"gcc", "-E", "a.c"}, {{"/w/a.c", std::nullopt, {"gcc", "-E", "a.c"}}}},
      {{"gcc", "-S", "a.c"}, {{"/w/a.c", "/w/a.s", {"gcc", "-S", "a.c"}}}},
      {{"g++", "-O2", "-c", "a.c", "sub/b.cpp", "-Wall"},
       {{"/w/a.c", "/w/a.o", {"g++", "-O2", "-c", "a.c", "-Wall"}},
        {"/w/sub/b.cpp", "/w/b.o", {"g++", "-O2", "-c", "sub/b.cpp", "-Wall"}}}},
      {{"gcc", "a.c", "-c", "b.c", "-I", "inc", "c.c", "-g"},
       {{"/w/a.c", "/w/a.o", {"gcc", "a.c", "-c", "-I", "inc", "-g"}},
        {"/w/b.c", "/w/b.o", {"gcc", "-c", "b.c", "-I", "inc", "-g"}},
        {"/w/c.c", "/w/c.o", {"gcc", "-c", "-I", "inc", "c.c", "-g"}}}},
      {{"gcc", "-x", "c", "-c", "weird.txt"}, {{"/w/weird.txt", "/w/weird.o", {"gcc", "-x", "c", "-c", "weird.txt"}}}},
      {{"gcc", "-include", "pre.h", "-MT", "x.c", "-c", "a.c"},
       {{"/w/a.c", "/w/a.o", {"gcc", "-include", "pre.h", "-MT", "x.c", "-c", "a.c"}}}},
      {{"gcc", "-c", "./build/../src/./a b.c"},
       {{"/w/src/a b.c", "/w/a b.o", {"gcc", "-c", "./build/../src/./a b.c"}}}},
      {{"clang", "-c", "/abs/x/../a.c"}, {{"/abs/a.c", "/w/a.o", {"clang", "-c", "/abs/x/../a.c"}}}},
      {{"javac", "-d", "out", "-cp", "x.java", "A.java", "p/B.java"},
       {{"/w/A.java", std::nullopt, {"javac", "-d", "out", "-cp", "x.java", "A.java"}},
        {"/w/p/B.java", std::nullopt, {"javac", "-d", "out", "-cp", "x.java", "p/B.java"}}}},
      {{"gcc", "-Werror", "-c", "-x", "c", "/dev/null", "-o", "/dev/null"},
       {{"/dev/null", "/dev/null", {"gcc", "-Werror", "-c", "-x", "c", "/dev/null", "-o", "/dev/null"}}}},
      {{"gcc", "-x", "c", "-c", "-", "-o", "in.o"}, {{"-", "/w/in.o", {"gcc", "-x", "c", "-c", "-", "-o", "in.o"}}}},
      {{"clang++", "-c", "m.cppm", "p.ixx", "q.cxxm", "r.mpp", "s.c++m"},
       {{"/w/m.cppm", "/w/m.o", {"clang++", "-c", "m.cppm"}},
        {"/w/p.ixx", "/w/p.o", {"clang++", "-c", "p.ixx"}},
        {"/w/q.cxxm", "/w/q.o", {"clang++", "-c", "q.cxxm"}},
        {"/w/r.mpp", "/w/r.o", {"clang++", "-c", "r.mpp"}},
        {"/w/s.c++m", "/w/s.o", {"clang++", "-c", "s.c++m"}}}},
      {{"gcc", "@missing.rsp", "-c", "a.c"}, {{"/w/a.c", "/w/a.o", {"gcc", "@missing.rsp", "-c", "a.c"}}}},
      {{"clang-tidy", "a.c", "--"}, {}},
      {{"gcc-ar", "rc", "lib.a", "x.o"}, {}},
      {{"gcc", "--version"}, {}},
  };
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.argv) line += a + " ";
    SCOPED_TRACE(line);
    // Works from the directory and the arguments alone; none of the files under /w need to exist.
    // "-" stays as it is, while other relative names are joined to /w.
    auto got = tbuild::entries_of({"/w", row.argv});
    // Stops the test on a wrong count, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), row.entries.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].directory, "/w");
      EXPECT_EQ(got[i].file, row.entries[i].file);
      EXPECT_EQ(got[i].output, row.entries[i].output);
      // Options keep their place around the removed sources: in "a.c -c b.c -I inc c.c -g", the
      // entry of b.c is "-c b.c -I inc -g".
      EXPECT_EQ(got[i].arguments, row.entries[i].arguments);
    }
  }
}

// A run of thousands of sources (a unity build's generator, javac over a
// source tree) splits into as many entries, each in its place.
TEST(semantic, splits_a_run_of_thousands_of_sources_keeping_each_in_its_place) {
  for (const char* compiler : {"gcc", "javac"}) {
    SCOPED_TRACE(compiler);
    bool java = std::string(compiler) == "javac";
    // Both compilers start with two arguments before the sources: "-d out" for javac, where out is
    // the value of -d, and "-c -O2" for gcc.
    v argv = {compiler, java ? "-d" : "-c", java ? "out" : "-O2"};
    constexpr std::size_t k = 8000;
    for (std::size_t i = 0; i < k; ++i) {
      argv.push_back(tsupport::cat("s", i, java ? ".java" : ".c"));
      // Puts a flag after sources 0, 1000 and so on up to 7000, eight in all, so options also lie
      // between the sources and must appear in each entry.
      if (i % 1000 == 0) argv.push_back(java ? "-g" : "-Wall");
    }
    auto got = tbuild::entries_of({"/w", argv});
    ASSERT_EQ(got.size(), k);
    // The first, the second, one with a flag right behind it, and the last. Building the expected
    // list walks all 8000 sources, so doing it for each entry would take 64 million steps.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, k - 1}) {
      SCOPED_TRACE(i);
      std::string source = tsupport::cat("s", i, java ? ".java" : ".c");
      EXPECT_EQ(got[i].file, "/w/" + source);
      v want = {compiler, java ? "-d" : "-c", java ? "out" : "-O2"};
      // Repeats the walk that built argv but keeps a single source. For i = 1000 the list goes on
      // with the flag of source 0, then s1000, then the flag that followed it, then the other six.
      for (std::size_t j = 0; j < k; ++j) {
        if (j == i) want.push_back(source);
        if (j % 1000 == 0) want.push_back(java ? "-g" : "-Wall");
      }
      EXPECT_EQ(got[i].arguments, want);
    }
  }
}

}  // namespace
