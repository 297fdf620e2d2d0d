// The database of a capture: which entries go in, a repeated compile once,
// and a new capture merged over an earlier database, as written to the file.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "capture_record.h"
#include "compdb.h"
#include "test_support.h"

namespace {

using tbuild::entry;
using tbuild::left_out;
using tsupport::temp_dir;
using v = std::vector<std::string>;

// Resolves symbolic links, because the temporary directory may lie behind one and the tests
// compare whole path strings. When realpath fails, the path comes back unchanged.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

// What one run of build leaves to check: the counts of the new capture, the entries parsed back
// from the file, and the counts of the merge, which keep their default values when no earlier text
// was given.
struct built {
  tbuild::capture_counts counts;
  std::vector<entry> entries;
  tbuild::earlier_counts earlier;
};

// The database of the capture database text records under o, merged over
// the earlier database's text when there is one, written and read back.
built build(const std::string& records, const tbuild::db_options& o, const std::string* earlier = nullptr) {
  temp_dir t;
  // The spool and the output file both work through this directory descriptor. It is declared
  // before them, so it is destroyed after them.
  tbuild::unique_fd dir(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  tbuild::spool_file spool(dir.get());
  tbuild::database_builder db(o, spool);
  std::istringstream lines(records);
  // All records go in before anything is written, because which earlier entries are replaced
  // depends on what the new capture compiled.
  for (std::string line; std::getline(lines, line);) db.add_line(line);
  built b;
  tbuild::atomic_file out(dir.get(), "db.json");
  out.write(tbuild::database_begin);
  // One running count is shared by both writing steps. The current entries continue from where the
  // earlier ones stopped, so the separators fit and database_end gets the total.
  std::size_t n = 0;
  if (earlier) {
    std::istringstream in(*earlier);
    b.earlier = db.write_earlier(in, out, &n);
  }
  db.write_current(out, &n);
  out.write(tbuild::database_end(n));
  // The file appears under its name only at the commit, so the read-back below has to come after
  // it.
  out.commit();
  std::ifstream file(t.file("db.json"));
  tbuild::read_entries(file, [&](entry&& e) { b.entries.push_back(std::move(e)); });
  // The count kept while writing must equal the number of entries a reader finds, which would fail
  // if a separator or an entry were dropped or doubled.
  EXPECT_EQ(b.entries.size(), n);
  b.counts = db.counts();
  return b;
}

// Joins the formatted records with nothing in between; build splits the text again at line feeds,
// so each record has to bring its own.
std::string records_of(const std::vector<tcommon::capture_record>& runs) {
  std::string out;
  for (const auto& r : runs) out += tcommon::format_record(r);
  return out;
}

// Keeps the order of the database, so comparing the result checks the order and the number of
// entries along with their arguments.
std::vector<v> arguments_of(const built& b) {
  std::vector<v> out;
  for (const auto& e : b.entries) out.push_back(e.arguments);
  return out;
}

// Makes database text straight from entries without a builder, to serve as the earlier database in
// a merge.
std::string database_text(const std::vector<entry>& entries) {
  std::string text = tbuild::database_begin;
  for (std::size_t i = 0; i < entries.size(); ++i)
    text += tbuild::element_separator(i) + tbuild::format_entry(entries[i]);
  return text + tbuild::database_end(entries.size());
}

TEST(database, strips_compiler_wrappers_and_leaves_out_what_tools_cannot_replay) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  struct row {
    v argv;
    v arguments;  // of the one entry, or empty for none
    // The reason expected in the counts. It is none both for a run that gives an entry and for one
    // like "ccache -s", which names no compile and so is not counted as left out.
    left_out why;
  } rows[] = {
      {{"ccache", "gcc", "-c", "a.c"}, {"gcc", "-c", "a.c"}, left_out::none},
      {{"/usr/bin/sccache", "distcc", "cc", "-c", "a.c"}, {"cc", "-c", "a.c"}, left_out::none},
      {{"ccache", "-s"}, {}, left_out::none},
      {{"gcc", "-E", "a.c"}, {}, left_out::preprocess_only},
      {{"gcc", "-MM", "a.c"}, {}, left_out::preprocess_only},
      {{"gcc", "-MMD", "-c", "a.c"}, {"gcc", "-MMD", "-c", "a.c"}, left_out::none},
      {{"gcc", "-c", "conftest.c"}, {}, left_out::source_gone},
      {{"gcc", "-c", "n\xff.c"}, {}, left_out::not_utf8},
  };
  // Each row runs twice, first under the default options and then with all set, to see which
  // reasons that option overrides.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv[0] + " " + row.argv[1]);
    auto db = build(records_of({{dir, row.argv}}), {});
    if (row.arguments.empty()) {
      EXPECT_TRUE(db.entries.empty());
    } else {
      ASSERT_EQ(db.entries.size(), 1u);
      EXPECT_EQ(db.entries[0].arguments, row.arguments);
    }
    // count on the map says whether the reason is present, 0 or 1, not how many runs it holds.
    EXPECT_EQ(db.counts.left.count(row.why), row.why == left_out::none ? 0u : 1u);
    tbuild::db_options all;
    all.all = true;
    auto kept = build(records_of({{dir, row.argv}}), all);
    // Reasons that the option overrides must now yield the entry and be noted in kept_all, so the
    // user can still see what was let through.
    if (tbuild::comes_back_with_all(row.why)) {
      EXPECT_EQ(kept.entries.size(), 1u) << "--all keeps it";
      EXPECT_EQ(kept.counts.kept_all.count(row.why), 1u);
    }
  }
  // A path that is not valid UTF-8 is listed with the bad byte spelled out: the single byte 0xff
  // turns into the four characters \xff, after the directory it was joined to.
  EXPECT_EQ(build(records_of({{dir, {"gcc", "-c", "n\xff.c"}}}), {}).counts.not_utf8, v{dir + "/n\\xff.c"});
  tbuild::db_options only_sub, not_here;
  // Both filters reject dir/a.c by its directory: it lies outside the included dir/sub, and it
  // lies under the excluded dir. Either way the reason is filtered.
  only_sub.include = {dir + "/sub"};
  not_here.exclude = {dir};
  for (const auto* o : {&only_sub, &not_here}) {
    auto db = build(records_of({{dir, {"gcc", "-c", "a.c"}}}), *o);
    EXPECT_TRUE(db.entries.empty());
    EXPECT_EQ(db.counts.left.at(left_out::filtered), 1u);
  }
}

TEST(database, counts_runs_and_the_lines_that_are_not_records) {
  tbuild::db_options all;  // the sources do not exist
  all.all = true;
  // Traced: one compile record, an empty line, a record cut off in the middle, a link of a.o, and
  // a line that is not JSON. The empty line counts as neither a record nor a bad line, which
  // leaves 2 of each.
  std::string lines = records_of({{"/w", {"gcc", "-c", "a.c"}}}) + "\n" + "{\"cwd\":\"/w\",\"argv\":[\"gcc\"\n" +
                      records_of({{"/w", {"gcc", "-o", "app", "a.o"}}}) + "not json\n";
  auto db = build(lines, all);
  EXPECT_EQ(db.counts.records, 2u);
  EXPECT_EQ(db.counts.bad_lines, 2u);
  // The link still counts as a record; it names no source, so it adds here and not to the entries.
  EXPECT_EQ(db.counts.runs_without_source, 1u);
  EXPECT_EQ(db.counts.entries, 1u);
}

TEST(database, writes_a_repeated_compile_once_and_merges_a_new_capture_over_an_old_one) {
  tcommon::capture_record a{"/w", {"gcc", "-c", "a.c"}}, b{"/w", {"gcc", "-c", "b.c"}},
      a2{"/w", {"gcc", "-O2", "-c", "a.c"}};
  tbuild::db_options all;  // the sources do not exist
  all.all = true;
  // The sequence a, b, a, b must collapse to two entries, and the checks on first.entries below
  // need exactly that size.
  auto first = build(records_of({a, b, a, b}), all);
  ASSERT_EQ(first.entries.size(), 2u);
  std::string earlier = database_text(first.entries);
  // The earlier database holds b twice (another tool wrote it): once is enough.
  std::string twice = earlier.substr(0, earlier.rfind(']')) + ",\n" + tbuild::format_entry(first.entries[1]) + "\n]\n";
  for (const std::string* text : {&earlier, &twice}) {
    auto merged = build(records_of({a2}), all, text);
    // The flags differ but a2 has the same file and default output as a, so it replaces the
    // earlier a. The surviving earlier entry b comes first and the new capture follows it.
    EXPECT_EQ(arguments_of(merged), (std::vector<v>{b.argv, a2.argv}));
    // With b present twice in the earlier text, the second copy is dropped and does not count as
    // kept.
    EXPECT_EQ(merged.earlier.kept, 1u);
  }
}

TEST(database, reads_response_files_as_the_compiler_does) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("b c.c", "int b;\n");
  t.write("args.rsp", "-c a.c\n-o \"a.o\"\n");
  t.write("flags/common.rsp", "-DQ='x y' -DB=back\\ slash\n");
  // Refers to a second response file inside a directory and names two sources, one with a space in
  // quotes. Expansion has to nest, and the result then splits into one entry per source with the
  // shared options in both.
  t.write("two.rsp", "@flags/common.rsp -c a.c 'b c.c'\n");
  t.write("self.rsp", "@self.rsp -c a.c\n");
  struct row {
    tcommon::capture_record run;
    std::vector<v> arguments;  // one per entry
  } rows[] = {
      {{dir, {"gcc", "@args.rsp"}}, {{"gcc", "-c", "a.c", "-o", "a.o"}}},
      {{dir, {"gcc", "-O2", "@two.rsp"}},
       {{"gcc", "-O2", "-DQ=x y", "-DB=back slash", "-c", "a.c"},
        {"gcc", "-O2", "-DQ=x y", "-DB=back slash", "-c", "b c.c"}}},
      // Gone by now (ninja removes its own), recorded when the compile ran.
      {{dir, {"gcc", "@gone.rsp"}, 1, "", {{"gone.rsp", "-c 'b c.c'"}}}, {{"gcc", "-c", "b c.c"}}},
      {{dir, {"gcc", "@self.rsp"}}, {}},
  };
  // Default options apply, so the sources have to exist on disk; that is why a.c and b c.c were
  // written above.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.run.argv.back());
    auto db = build(records_of({row.run}), {});
    if (row.run.argv.back() == "@self.rsp") {
      // Expanded until the bound, then left alone: one entry of a.c, whatever its arguments.
      ASSERT_EQ(db.entries.size(), 1u);
      EXPECT_EQ(db.entries[0].file, dir + "/a.c");
      continue;
    }
    EXPECT_EQ(arguments_of(db), row.arguments);
  }
}

TEST(database, leaves_out_option_probes_and_scratch_directories_and_keys_by_file_and_output) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  std::string gone = dir + "/TryCompile-x";  // a directory that is no longer there
  // The first two runs read /dev/null and standard input, so they have no source file. The third
  // names an existing source, but its working directory is gone. The last three compile a.c and
  // differ in define or output.
  std::string records = records_of({
      {dir, {"gcc", "-Werror", "-c", "-x", "c", "/dev/null", "-o", "/dev/null"}},
      {dir, {"gcc", "-E", "-x", "c", "-"}},
      {gone, {"gcc", "-c", dir + "/a.c", "-o", "probe.o"}},
      {dir, {"gcc", "-DFIRST", "-c", "a.c"}},
      {dir, {"gcc", "-DPIC", "-c", "a.c", "-o", "a.pic.o"}},
      {dir, {"gcc", "-DSECOND", "-c", "a.c"}},
  });
  auto db = build(records, {});
  // -DFIRST and -DSECOND share the file and the default output, so the later run wins and takes
  // the later place. The -DPIC run writes a.pic.o, a different key, and stays beside it.
  EXPECT_EQ(arguments_of(db),
            (std::vector<v>{{"gcc", "-DPIC", "-c", "a.c", "-o", "a.pic.o"}, {"gcc", "-DSECOND", "-c", "a.c"}}));
  EXPECT_EQ(db.counts.entries, 2u);
  // Comparing the whole map also shows that the replaced -DFIRST run is not counted under some
  // other reason.
  EXPECT_EQ(db.counts.left,
            (std::map<left_out, std::size_t>{{left_out::directory_gone, 1}, {left_out::no_source_file, 2}}));
  tbuild::db_options all;
  all.all = true;
  auto kept = build(records, all);
  EXPECT_EQ(kept.entries.size(), 3u) << "--all keeps the probe of a gone directory, never /dev/null";
  EXPECT_EQ(kept.counts.left.at(left_out::no_source_file), 2u);
}

TEST(database, applies_the_rules_to_an_earlier_database_and_replaces_what_was_compiled_again) {
  temp_dir t;
  std::string dir = real(t.path());
  t.write("a.c", "int a;\n");
  t.write("vendor/v.c", "int v;\n");
  // Each entry of this text tests one rule: a trailing slash on the directory, a second output of
  // the same source, a command without output, a deleted source, an excluded directory, and a
  // foreign directory with a relative file.
  std::string earlier = R"([
    {"directory": ")" + dir +
                        R"(/", "arguments": ["gcc", "-DSTALE", "-c", "a.c"], "file": "a.c", "output": "a.o"},
    {"directory": ")" + dir +
                        R"(", "arguments": ["gcc", "-DPIC", "-c", "a.c", "-o", "a.pic.o"], "file": "a.c",
     "output": "a.pic.o"},
    {"directory": ")" + dir +
                        R"(", "command": "cc -DNO_OUTPUT -c a.c", "file": "a.c"},
    {"directory": ")" + dir +
                        R"(", "arguments": ["gcc", "-c", "deleted.c"], "file": "deleted.c"},
    {"directory": ")" + dir +
                        R"(", "arguments": ["gcc", "-c", "vendor/v.c"], "file": "vendor/v.c"},
    {"directory": "/elsewhere/build", "arguments": ["cc", "-c", "../x.c"], "file": "../x.c"}])";
  tbuild::db_options o;
  o.exclude = {dir + "/vendor"};
  // The new compile of a.c has the default output a.o. It replaces the -DSTALE entry, whose names
  // normalise to the same file and output, and also the -DNO_OUTPUT one, which states no output.
  // The a.pic.o entry differs in output and survives.
  auto merged = build(records_of({{dir, {"gcc", "-DNEW", "-c", "a.c"}}}), o, &earlier);
  // Only the deleted source and the excluded directory appear here; entries replaced by the new
  // compile are not counted as left out.
  EXPECT_EQ(merged.earlier.left,
            (std::map<left_out, std::size_t>{{left_out::source_gone, 1}, {left_out::filtered, 1}}));
  std::vector<std::pair<std::string, std::string>> got;  // file, first define
  // Takes the second argument, so each merged entry needs at least two. The foreign entry has no
  // define and shows "-c" there.
  for (const auto& e : merged.entries) got.emplace_back(e.file, e.arguments[1]);
  // Earlier entries come first in their own order, the new one last. The /elsewhere entry stays
  // even if no such directory exists on this machine, and its ../x.c is resolved against
  // /elsewhere/build.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {dir + "/a.c", "-DPIC"}, {"/elsewhere/x.c", "-c"}, {dir + "/a.c", "-DNEW"}}));
  EXPECT_EQ(merged.entries[0].directory, dir) << "normalised";
}

}  // namespace
