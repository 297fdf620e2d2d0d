// Whole builds under tolmarix-build, each run once bare under strace (the
// truth and the reference outputs), cleaned, and run again under the capture
// in the same directory; every test then checks one property of that pair.
#include <dirent.h>
#include <stdlib.h>

#include <glob.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using e2e::exec_run;

// The name is the key under which run_scenario keeps the outcome, so it must be unique among
// scenarios that differ. ninja has no effect on libiberty, which prepare_sources handles before it
// looks at the flag.
struct scenario {
  std::string name;
  enum { example, generated, libiberty } project;
  bool ninja;
  friend void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }
};

// Filled once by run_scenario and only read afterwards. Both statuses start at -1, so a scenario
// whose setup failed cannot pass for a build that returned 0.
struct outcome {
  bool prepared = false;
  int bare_status = -1, captured_status = -1;
  std::vector<exec_run> runs;
  std::map<std::string, std::string> bare_tree, captured_tree;
  std::string root, out_dir, run_dir, summary, build_dir;
  std::vector<std::string> build, clean;
  // A multiset, so a command translated twice shows up as two records; the database keys below
  // form a set, where equal entries fall together.
  std::multiset<e2e::run_key> records;
  std::set<e2e::compile_key> db;
  std::vector<std::string> log;
  std::vector<exec_run> captured_runs;  // the example's captured build runs under strace too
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using e2e::real;

void must(const std::vector<std::string>& argv, const std::string& cwd) {
  // ASSERT_EQ returns from this function alone. The test is marked as failed, but the caller runs
  // on with its next step.
  auto r = tsupport::run(argv, e2e::bare_env(), cwd, "", 240);
  ASSERT_EQ(r.exit_code(), 0) << argv[0] << " failed:\n" << r.out << r.err;
}

std::string binutils_tarball() {
  glob_t g;
  std::string found;
  if (glob("/usr/src/binutils/binutils-*.tar.xz", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  return found;
}

// Sets up the sources; returns the directory the build runs in and fills the
// build, clean and skip settings.
void prepare_sources(const scenario& s, const std::string& root, std::vector<std::string>* build,
                     std::vector<std::string>* clean, std::string* build_dir,
                     std::set<std::string>* skip) {
  std::string src = root + "/project";
  if (s.project == scenario::example) {
    e2e::copy_tree(tsupport::source_dir() + "/examples", src);
  } else if (s.project == scenario::generated) {
    must({"python3", e2e::e2e_source_dir() + "/gen_project.py", src}, root);
  } else {
    std::string tarball = binutils_tarball();
    // Leaves this function with build still empty, which run_scenario takes as the sign to stop.
    ASSERT_FALSE(tarball.empty()) << "binutils-source is not installed";
    must({"mkdir", "-p", src}, root);
    // The patterns match member names as stored, with their leading directory; stripping that one
    // component puts configure at src/libiberty/configure.
    must({"tar", "-xJf", tarball, "-C", src, "--strip-components=1", "--wildcards",
          "*/libiberty/*", "*/include/*", "*/config/*", "*/config.guess", "*/config.sub",
          "*/install-sh", "*/mkinstalldirs", "*/move-if-change", "*/ltmain.sh"},
         root);
    *build_dir = root + "/build";
    // Building outside the source tree lets the clean step delete the whole directory. That
    // matters because configure is part of the captured command here and has to start afresh.
    must({"mkdir", "-p", *build_dir}, root);
    *build = {"sh", "-c", src + "/libiberty/configure --quiet && make " + e2e::build_jobs_flag()};
    *clean = {"sh", "-c", "rm -rf " + *build_dir + " && mkdir " + *build_dir};
    *skip = {"config.log"};  // dates, host names and process ids
    return;
  }
  if (s.ninja) {
    *build_dir = root + "/build";
    must({"cmake", "-G", "Ninja", "-S", src, "-B", *build_dir}, root);
    *build = {"cmake", "--build", *build_dir, e2e::build_jobs_flag()};
    *clean = {"cmake", "--build", *build_dir, "--target", "clean"};
    *skip = {".ninja_log", ".ninja_deps"};  // time stamps
  } else {
    *build_dir = src;
    *build = {"make", e2e::build_jobs_flag()};
    *clean = {"make", "clean"};
  }
}

// Runs both builds on the first call for a name and hands back the stored outcome afterwards, so
// tests can come in whatever order or be filtered. References stay valid because a std::map does
// not move its elements when others are added.
const outcome& run_scenario(const scenario& s) {
  static std::map<std::string, outcome> done;
  // Static, so the directories outlive the call: later tests still read sources and databases in
  // them.
  static std::vector<std::unique_ptr<tsupport::temp_dir>> dirs;
  outcome& o = done[s.name];
  if (o.prepared) return o;
  // Set before the work, not after it: a setup that failed is not repeated for each test, and
  // those tests find the initial values instead.
  o.prepared = true;
  dirs.push_back(std::make_unique<tsupport::temp_dir>());
  o.root = real(dirs.back()->path());
  std::set<std::string> skip;
  prepare_sources(s, o.root, &o.build, &o.clean, &o.build_dir, &skip);
  const auto& build = o.build;
  const auto& clean = o.clean;
  const auto& build_dir = o.build_dir;
  if (build.empty()) return o;

  std::string trace = o.root + "/bare.trace";
  o.bare_status = e2e::strace_run(build, e2e::bare_env(), build_dir, trace);
  o.runs = e2e::parse_trace(trace, build_dir, e2e::default_site_cc());
  // The tree has to be read before the clean step removes it, and the clean step has to come
  // before the capture: with up-to-date outputs the build tool would compile nothing.
  o.bare_tree = e2e::tree_contents(build_dir, skip);
  must(clean, build_dir);

  // Beside the build directory, not within it, so the capture's own files do not enter the tree
  // comparison.
  o.out_dir = o.root + "/capture";
  std::vector<std::string> cmd = {e2e::tool("tolmarix-build"), "--output", o.out_dir, "--"};
  cmd.insert(cmd.end(), build.begin(), build.end());
  tsupport::proc_result r;
  if (s.project == scenario::example) {
    // Cheap enough to trace: shows the arguments javac really ran with.
    std::string captured_trace = o.root + "/captured.trace";
    // -s lifts strace's short default limit on printed strings, which would cut long arguments,
    // and -xx prints them in hex, so quotes and newlines cannot upset the parsing. Directory
    // changes and forks are traced too, since an execve line does not show the directory it ran
    // in.
    std::vector<std::string> traced = {"strace", "-f", "-q", "--seccomp-bpf", "-s", "1000000", "-xx", "-e",
                                       "trace=execve,chdir,fork,vfork,clone,clone3", "-e",
                                       "signal=none", "-o", captured_trace, "--"};
    traced.insert(traced.end(), cmd.begin(), cmd.end());
    r = tsupport::run(traced, e2e::bare_env(), build_dir, "", 240);
    o.captured_runs = e2e::parse_trace(captured_trace, build_dir, e2e::default_site_cc());
  } else {
    r = tsupport::run(cmd, e2e::bare_env(), build_dir, "", 240);
  }
  o.captured_status = r.exit_code();
  o.summary = r.err;
  o.captured_tree = e2e::tree_contents(build_dir, skip);
  o.run_dir = e2e::only_run_dir(o.out_dir);
  o.records = e2e::capture_records(o.run_dir + "/emit/capture-db.jsonl");
  o.db = e2e::database_keys(o.out_dir + "/compile_commands.json");
  o.log = tsupport::read_lines(o.run_dir + "/build.log");
  return o;
}

class builds : public testing::TestWithParam<scenario> {
 protected:
  const outcome& o() { return run_scenario(GetParam()); }
  bool generated() const { return GetParam().project == scenario::generated; }
  // Configure scripts pass sed programs with newlines and use mktemp names.
  bool configure() const { return GetParam().project == scenario::libiberty; }
};

TEST_P(builds, build_the_same_outputs_with_the_same_status_as_a_bare_build) {
  const outcome& r = o();
  ASSERT_EQ(r.bare_status, 0);
  EXPECT_EQ(r.captured_status, r.bare_status) << r.summary;
  // Two empty trees would also compare equal; this makes sure there was something to compare.
  EXPECT_GT(r.bare_tree.size(), 3u);
  EXPECT_EQ(e2e::tree_differences(r.bare_tree, r.captured_tree), std::vector<std::string>{});
}

TEST_P(builds, translate_every_compile_exactly_once) {
  const outcome& r = o();
  auto expected = e2e::normalized(e2e::translated_runs(r.runs));
  ASSERT_FALSE(expected.empty()) << r.runs.size() << " runs in the trace";
  EXPECT_EQ(e2e::normalized(r.records), expected);
  EXPECT_EQ(tsupport::grep(r.log, "] COMPILING: ").size(), expected.size());
}

TEST_P(builds, translate_no_compiler_descendant) {
  const outcome& r = o();
  std::vector<std::string> translated_descendants;
  std::size_t site_descendants = 0;
  for (const auto& run : r.runs) {
    if (!run.site || !run.descendant) continue;
    ++site_descendants;
    // The lookup needs the same directory and the exact argument list, so a descendant counts as
    // translated only when its very own command was recorded.
    if (r.records.count({run.cwd, run.argv})) translated_descendants.push_back(run.argv[0]);
  }
  // The generated project runs clang's cc1 out of process and gcc again
  // below an LTO link: descendants that bear compiler names.
  if (generated()) { EXPECT_GE(site_descendants, 2u); }
  EXPECT_EQ(translated_descendants, std::vector<std::string>{});
}

TEST_P(builds, write_only_whole_lines_to_the_build_log) {
  const outcome& r = o();
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(e2e::malformed_log_lines(r.log, configure()), std::vector<std::string>{});
}

TEST_P(builds, write_a_database_equal_to_the_truth) {
  const outcome& r = o();
  auto truth = e2e::normalized(e2e::truth_compiles(r.runs));
  auto db = e2e::normalized(r.db);
  ASSERT_FALSE(truth.empty());
  if (generated()) { EXPECT_GE(truth.size(), 300u); }
  std::vector<std::string> missing, extra;
  // Differences are gathered both ways and by file name only, which keeps a failure readable; the
  // keys compared hold the directory and arguments as well.
  for (const auto& k : truth)
    if (!db.count(k)) missing.push_back(std::get<1>(k));
  for (const auto& k : db)
    if (!truth.count(k)) extra.push_back(std::get<1>(k));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_NE(r.summary.find("compile commands captured: " + std::to_string(r.db.size())),
            std::string::npos)
      << r.summary;
  EXPECT_NE(r.summary.find("translator failures: 0"), std::string::npos) << r.summary;
}

// The Java class and the clang-tidy run belong to the example project.
class example_builds : public builds {};

// Relies on captured_runs, which run_scenario fills for the example project alone; for other
// scenarios the list would be empty and the count below would fail.
TEST_P(example_builds, run_javac_with_the_injected_capture_arguments) {
  const outcome& r = o();
  std::vector<std::vector<std::string>> javac;
  for (const auto& run : r.captured_runs)
    if (ends_with(run.argv[0], "javac")) javac.push_back(run.argv);
  ASSERT_EQ(javac.size(), 1u);
  std::vector<std::string> capture_args;
  // rfind with position 0 is a prefix test. -J hands what follows to the Java VM running javac, so
  // these arguments set system properties there.
  for (const auto& a : javac[0])
    if (a.rfind("-J-Dtolmarix.", 0) == 0) capture_args.push_back(a);
  ASSERT_FALSE(capture_args.empty());
  EXPECT_EQ(capture_args[0], "-J-Dtolmarix.emit.dir=" + r.run_dir + "/emit");
  EXPECT_EQ(javac[0][1], capture_args[0]) << "inserted right after the compiler";
  bool class_file = false;
  for (const auto& [name, content] : r.captured_tree)
    if (ends_with(name, "/Hello.class"))
      class_file = !content.empty();
  EXPECT_TRUE(class_file);
}

TEST_P(example_builds, give_clang_tidy_a_database_it_accepts) {
  const outcome& r = o();
  // main.c needs -DGREETING from its entry: without the database it cannot compile.
  std::string main_c;
  for (const auto& k : r.db)
    if (ends_with(std::get<1>(k), "/src/main.c")) main_c = std::get<1>(k);
  ASSERT_FALSE(main_c.empty());
  auto t = tsupport::run({"clang-tidy", "-p", r.out_dir, "--checks=-*,clang-analyzer-*",
                          "--quiet", main_c},
                         e2e::bare_env(), r.out_dir);
  EXPECT_EQ(t.exit_code(), 0) << t.out << t.err;
  EXPECT_EQ(t.err.find("Error while trying to load a compilation database"), std::string::npos)
      << t.err;
}

// bear is a second witness for which files were compiled (not for the
// arguments: it rewrites them).
TEST_P(example_builds, agree_with_bear_on_which_files_were_compiled) {
  const outcome& r = o();
  // The captured build left its outputs in place; uncleaned, nothing would be rebuilt and bear
  // would have no compiles to record. The stored outcome is unaffected, as its trees were read
  // earlier.
  must(r.clean, r.build_dir);
  std::string bear_db = r.root + "/bear.json";
  std::vector<std::string> cmd = {"bear", "--output", bear_db, "--"};
  cmd.insert(cmd.end(), r.build.begin(), r.build.end());
  must(cmd, r.build_dir);
  std::set<std::string> ours, bears;
  for (const auto& k : r.db)
    if (!ends_with(std::get<1>(k), ".java")) ours.insert(std::get<1>(k));
  auto db = nlohmann::json::parse(tsupport::read_file(bear_db));
  for (const auto& e : db) {
    std::string file = e.at("file").get<std::string>();
    // A relative file is taken from the entry's directory: /p with src/a.c gives /p/src/a.c.
    if (file[0] != '/') file = e.at("directory").get<std::string>() + "/" + file;
    bears.insert(file);
  }
  EXPECT_EQ(ours, bears);
}

const scenario example_make{"example_make", scenario::example, false};
const scenario example_ninja{"example_ninja", scenario::example, true};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds scenario::name too.
std::string name_of(const testing::TestParamInfo<scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(e2e, builds,
                         testing::Values(example_make, example_ninja,
                                         scenario{"generated_make", scenario::generated, false},
                                         scenario{"generated_ninja", scenario::generated, true},
                                         scenario{"libiberty", scenario::libiberty, false}),
                         name_of);
// The same two scenarios as above, so these tests reuse the outcomes stored under their names.
// Tests defined on builds are not run again for the derived fixture.
INSTANTIATE_TEST_SUITE_P(e2e, example_builds, testing::Values(example_make, example_ninja),
                         name_of);

}  // namespace
