// The database as its readers see it: clang-tidy and clangd on every entry of
// a Makefile project that compiles several sources in one command and of a
// CMake project built with Ninja (configured under the capture, probes and
// all), and the same entries through ccache, cold, warm and masquerading.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using tsupport::temp_dir;

using e2e::real;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sources that compile only with their entry's -I and -D.
void write_sources(const temp_dir& t) {
  t.write("include/lz.h", "#if LEVEL != 3\n#error needs -DLEVEL=3\n#endif\nint lz(int);\n");
  for (const char* name : {"lz", "lzfile", "lzframe"})
    t.write(std::string("src/") + name + ".c",
            std::string("#include \"lz.h\"\nint ") + name + "_f(int x) { return lz(x); }\n");
  // main.c defines lz itself, because the Makefile's app rule links it without the other objects;
  // the other sources only call it.
  t.write("src/main.c", "#include \"lz.h\"\nint lz(int x) { return x; }\nint main(void) { return lz(0); }\n");
}

// A hand-written Makefile: one command for three sources, a compile and link
// in one step through a path with "..", a preprocess-only run and a probe.
void write_make_project(const temp_dir& t) {
  write_sources(t);
  t.write("build/Makefile",
          "CC ?= cc\nCFLAGS = -I../include -DLEVEL=3\n"
          "all: lib app pre.i probe\n"
          "lib:\n\t$(CC) $(CFLAGS) -c ../src/lz.c ../src/lzfile.c ../src/lzframe.c\n"
          "app:\n\t$(CC) $(CFLAGS) -o app ../build/../src/main.c\n"
          "pre.i:\n\t$(CC) $(CFLAGS) -E ../src/lz.c -o pre.i\n"
          "probe:\n\techo 'int main(void) { return 0; }' > conftest.c && $(CC) -c conftest.c && rm -f conftest.*\n"
          "clean:\n\trm -f *.o app pre.i\n");
}

void write_cmake_project(const temp_dir& t) {
  write_sources(t);
  // check_include_file compiles a small test program while CMake configures; that is the probe the
  // --all run counts.
  t.write("CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.16)\nproject(lz C)\n"
          "include(CheckIncludeFile)\ncheck_include_file(stdint.h HAVE_STDINT_H)\n"
          "add_library(lz src/lz.c src/lzfile.c src/lzframe.c)\n"
          "target_include_directories(lz PUBLIC include)\ntarget_compile_definitions(lz PUBLIC LEVEL=3)\n"
          "add_executable(app src/main.c)\ntarget_link_libraries(app lz)\n");
}

// Runs the command in cwd under tolmarix-build: opts go before the "--", the build's own command
// after it, so its flags cannot be taken for options.
tsupport::proc_result capture(const std::string& cwd, const std::vector<std::string>& opts,
                              const std::vector<std::string>& cmd, std::vector<std::string> env = e2e::bare_env()) {
  std::vector<std::string> argv = {e2e::tool("tolmarix-build")};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back("--");
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return tsupport::run(argv, env, cwd, "", 240);
}

// Throws if the file does not hold valid JSON, so callers assert the exit status first.
nlohmann::json database(const std::string& out) {
  return nlohmann::json::parse(tsupport::read_file(out + "/compile_commands.json"));
}

std::size_t sources_in(const std::vector<std::string>& args) {
  std::size_t n = 0;
  // Each comparison adds 0 or 1. The lib rule's command names three sources, which would give 3;
  // an entry split from it must give 1.
  for (const auto& a : args) n += ends_with(a, ".c");
  return n;
}

// Every entry names one existing, normalised source that clang-tidy and
// clangd compile with the entry's arguments.
void expect_tools_accept(const nlohmann::json& db, const std::string& out) {
  for (const auto& e : db) {
    std::string file = e.at("file");
    SCOPED_TRACE(file);
    auto args = e.at("arguments").get<std::vector<std::string>>();
    EXPECT_EQ(sources_in(args), 1u);
    EXPECT_EQ(std::count(args.begin(), args.end(), "-E"), 0);
    EXPECT_EQ(file.find("/../"), std::string::npos);
    EXPECT_EQ(file.find("/./"), std::string::npos);
    EXPECT_TRUE(tsupport::file_exists(file));
    EXPECT_EQ(e.at("directory").get<std::string>()[0], '/');
    auto tidy =
        tsupport::run({"clang-tidy", "-p", out, "--checks=-*,clang-analyzer-*", "--quiet", file}, e2e::bare_env(), out);
    EXPECT_EQ(tidy.exit_code(), 0) << tidy.out << tidy.err;
    auto clangd = tsupport::run({"clangd", "--check=" + file, "--compile-commands-dir=" + out}, e2e::bare_env(), out);
    EXPECT_EQ(clangd.exit_code(), 0) << clangd.err;
    // The status is not relied on alone: clangd must also say that it finished its checks without
    // errors.
    EXPECT_NE(clangd.err.find("All checks completed, 0 errors"), std::string::npos) << clangd.err;
  }
}

TEST(consumers, accept_every_entry_of_a_multi_source_makefile_project) {
  temp_dir t;
  std::string dir = real(t.path());
  write_make_project(t);
  auto r = capture(dir + "/build", {"-o", dir + "/out"}, {"make"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto db = database(dir + "/out");
  std::set<std::string> files;
  for (const auto& e : db) files.insert(e.at("file"));
  EXPECT_EQ(files, (std::set<std::string>{dir + "/src/lz.c", dir + "/src/lzfile.c", dir + "/src/lzframe.c",
                                          dir + "/src/main.c"}));
  for (const auto& e : db)
    if (e.at("file") == dir + "/src/main.c") {
      // The rule compiles and links in one step, so the output is the program; the relative "app"
      // of the command line is expected as an absolute path.
      EXPECT_EQ(e.at("output"), dir + "/build/app");
    }
  expect_tools_accept(db, dir + "/out");

  // app and pre.i have no prerequisites in the Makefile, so make would not run their rules again
  // while the files exist, and the second capture would miss the preprocess-only run.
  ASSERT_EQ(tsupport::run({"make", "clean"}, e2e::bare_env(), dir + "/build").exit_code(), 0);
  auto all = capture(dir + "/build", {"-o", dir + "/all", "--all"}, {"make"});
  ASSERT_EQ(all.exit_code(), 0) << all.err;
  std::size_t preprocess = 0, probes = 0;
  for (const auto& e : database(dir + "/all")) {
    auto args = e.at("arguments").get<std::vector<std::string>>();
    preprocess += std::count(args.begin(), args.end(), "-E");
    // Both are absent without --all: expect_tools_accept above allows no -E, and the set of files
    // has no conftest.c.
    probes += e.at("file") == dir + "/build/conftest.c";
  }
  EXPECT_EQ(preprocess, 1u);
  EXPECT_EQ(probes, 1u);
  EXPECT_NE(all.err.find("kept by --all: 1 preprocess-only, 1 source gone"), std::string::npos) << all.err;
}

TEST(consumers, accept_every_entry_of_a_cmake_ninja_project_configured_under_the_capture) {
  temp_dir t;
  std::string dir = real(t.path());
  write_cmake_project(t);
  // Configuring is part of the captured command, so CMake's own compiler runs reach the capture
  // too.
  std::string build = "cmake -G Ninja -S . -B build >/dev/null && cmake --build build";
  auto r = capture(dir, {"-o", dir + "/out"}, {"sh", "-c", build});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto db = database(dir + "/out");
  std::set<std::string> sources;
  for (const auto& e : db) {
    std::string file = e.at("file");
    // Besides the project: CMake's compiler identification, whose source stays.
    if (file.rfind(dir + "/build/CMakeFiles/", 0) != 0) sources.insert(file);
  }
  EXPECT_EQ(sources, (std::set<std::string>{dir + "/src/lz.c", dir + "/src/lzfile.c", dir + "/src/lzframe.c",
                                            dir + "/src/main.c"}))
      << db.dump(1);
  expect_tools_accept(db, dir + "/out");

  // Removes CMake's cache as well; with it kept, the second configure would reuse the recorded
  // check results and run no probes.
  ASSERT_EQ(tsupport::run({"rm", "-rf", dir + "/build"}, e2e::bare_env()).exit_code(), 0);
  auto all = capture(dir, {"-o", dir + "/all", "--all"}, {"sh", "-c", build});
  ASSERT_EQ(all.exit_code(), 0) << all.err;
  std::size_t probes = 0;
  for (const auto& e : database(dir + "/all"))
    probes += e.at("file").get<std::string>().find("/CMakeFiles/CMakeScratch/") != std::string::npos;
  EXPECT_GE(probes, 1u) << "the try_compile probes";
}

// ---- compiler wrappers ----

struct wrapped_capture {
  // entries is a set and would hide a compile captured twice, once for the wrapper and once for
  // the compiler it starts; translated counts log lines and would show it.
  std::set<e2e::compile_key> entries;
  std::size_t translated = 0;  // COMPILING lines in the build log
};

// Calls with the same dir share its ccache directory, so the order of calls decides what is a hit.
// CC is given on make's command line, where it overrides the Makefile; path_prefix goes first in
// PATH, so a gcc in it is found before the real one.
wrapped_capture capture_wrapped(const std::string& dir, const std::string& out, const std::string& cc,
                                const std::string& path_prefix) {
  auto env = e2e::bare_env();
  env = tsupport::with(env, "CCACHE_DIR", dir + "/ccache");
  if (!path_prefix.empty()) env = tsupport::with(env, "PATH", path_prefix + ":" + std::string(getenv("PATH")));
  // Only the build's outputs go, not the cache: make must run each compile again so that ccache
  // has something to answer.
  EXPECT_EQ(tsupport::run({"make", "clean"}, env, dir + "/build").exit_code(), 0);
  auto r = capture(dir + "/build", {"-o", out}, {"make", "lib", "app", "CC=" + cc}, env);
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  wrapped_capture w;
  w.entries = e2e::database_keys(out + "/compile_commands.json");
  auto log = tsupport::read_lines(e2e::only_run_dir(out) + "/build.log");
  w.translated = tsupport::grep(log, "] COMPILING: ").size();
  return w;
}

TEST(consumers, see_one_entry_per_source_through_ccache_cold_warm_and_masquerading) {
  if (access("/usr/lib/ccache/gcc", X_OK) != 0) GTEST_SKIP() << "ccache is not installed";
  temp_dir t;
  std::string dir = real(t.path());
  write_make_project(t);
  // One command per source, so that ccache caches them.
  t.write("build/Makefile",
          "CFLAGS = -I../include -DLEVEL=3\nOBJ = lz.o lzfile.o lzframe.o\n"
          "lib: $(OBJ)\n%.o: ../src/%.c\n\t$(CC) $(CFLAGS) -c $< -o $@\n"
          "app: $(OBJ)\n\t$(CC) $(CFLAGS) -o app ../src/main.c $(OBJ)\n"
          "clean:\n\trm -f *.o app\n");
  auto cold = capture_wrapped(dir, dir + "/cold", "ccache gcc", "");
  auto warm = capture_wrapped(dir, dir + "/warm", "ccache gcc", "");
  // Here the command is a plain gcc, which PATH resolves to ccache's link of that name.
  auto masq = capture_wrapped(dir, dir + "/masq", "gcc", "/usr/lib/ccache");
  ASSERT_EQ(cold.entries.size(), 4u);
  // The wrapper's name must not remain in the entry: "ccache gcc -c ..." is to be recorded with
  // gcc as its first argument.
  for (const auto& [dir_, file, args] : cold.entries) EXPECT_EQ(args[0], "gcc") << file;
  EXPECT_EQ(warm.entries, cold.entries);
  EXPECT_EQ(masq.entries, cold.entries);
  for (const auto* w : {&cold, &warm, &masq}) EXPECT_EQ(w->translated, 4u) << "the translator ran once per compile";
  // The app step compiles and links in one command, which ccache passes through uncached, so it
  // counts as neither. The three object files give 3 misses cold, then 3 + 3 = 6 hits.
  auto stats =
      tsupport::run({"ccache", "--print-stats"}, tsupport::with(e2e::bare_env(), "CCACHE_DIR", dir + "/ccache"));
  // Cold: three misses; warm and masquerading: three hits each.
  EXPECT_NE(stats.out.find("direct_cache_hit\t6"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("cache_miss\t3"), std::string::npos) << stats.out;
}

}  // namespace
