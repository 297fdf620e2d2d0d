// Classification of a command: frontends, site compilers by argv[0]'s file
// name, Java tools, descendants, the second exec, the translator run and the
// markers it leaves, the EXECUTING line, and no heap on the parent's path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "decision_fixture.h"
#include "heap_counter.h"
#include "translator/translator.h"

namespace {

using namespace capture;
using dtest::strings;

// Runs prepare_call on one command at a time and checks what it decides, what environment it hands
// the child and what it logs. A shell script stands in for the translator under the directory that
// TOLMARIX_BIN names; it appends its arguments to a record file, which translated() reads back.
// The decision depends on process globals such as site_compilers, in_compiler and
// exec_nesting_depth, so a test sets these before the call, and site_compilers must not be null.
// Two tests without the fixture check the name matching alone.
class classify : public dtest::decision_test {
 protected:
  void SetUp() override {
    decision_test::SetUp();
    saved_execve = orig_execve;
    orig_execve = &::execve;  // the translator child really execs
    record = dir.file("translated");
    // Each run adds one line with the arguments joined by spaces, so the command cc -c main.c is
    // recorded as "cc -c main.c". Because the script appends, a second run for the same call would
    // show up as an extra line.
    dir.write("bin/tolmarix-translate", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\n", 0755);
    executable = dir.write("cc", "", 0755);
    plain_file = dir.write("cc.txt", "", 0644);
    set_snapshot({"TOLMARIX_BIN=" + dir.file("bin")});
    set_preload_value("/opt/lib/libcap.so");
  }
  void TearDown() override {
    orig_execve = saved_execve;
    // The base SetUp clears this depth but the base TearDown does not, so a value of 1 would
    // otherwise outlive the test.
    exec_nesting_depth = 0;
    decision_test::TearDown();
  }
  // Deletes the record after reading it, so a table row sees only its own run. When the translator
  // did not run there is no file, and the result must be an empty list. Callers read straight
  // after prepare_call returns, which relies on the translator having finished by then.
  std::vector<std::string> translated() {
    std::vector<std::string> lines = tsupport::read_lines(record);
    unlink(record.c_str());
    return lines;
  }

  execve_fn saved_execve = nullptr;
  std::string record, executable, plain_file;
};

// The prefix must begin the part after the last slash: a directory called tolmarix-emit does not
// count, nor does the prefix further inside the name.
TEST(is_suite_frontend, tests_the_file_name_for_a_frontend_prefix) {
  struct row {
    const char* program;
    int frontend;
  };
  static constexpr row rows[] = {
      {"tolmarix-emit", 1},          {"/opt/t/bin/tolmarix-emit-java", 1}, {"tolmarix-emit-x", 1},
      {"tolmarix-internal-emit-clang", 1}, {"tolmarix-internal-emit-misc", 1},
      {"tolmarix-emi", 0},           {"/tolmarix-emit/cc", 0},             {"xtolmarix-emit", 0},
      {"", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.program);
    EXPECT_EQ(r.frontend, is_suite_frontend(r.program));
  }
}

// Patterns are tried against the file name alone, so the pattern /usr/bin/cc does not match even
// the program cc. The Java mark depends on the program's name and not on the pattern: j* matches
// jar without marking it.
TEST(match_site_compiler, matches_the_file_name_and_marks_java_prefixes) {
  struct row {
    const char* program;
    std::vector<const char*> patterns;
    int match, java;
  };
  const row rows[] = {
      {"/usr/bin/cc", {"gcc", "cc", nullptr}, 1, 0},
      {"cc", {"/usr/bin/cc", nullptr}, 0, 0},
      {"CC", {"cc", nullptr}, 0, 0},
      {"javac", {"java*", nullptr}, 1, 1},
      {"/j/javadoc", {"*doc", nullptr}, 1, 1},
      {"apt", {"apt", nullptr}, 1, 1},
      {"scalac", {"scala?", nullptr}, 1, 1},
      {"jar", {"j*", nullptr}, 1, 0},
      {"javac", {"gcc", nullptr}, 0, 0},
      {"cc", {nullptr}, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.program);
    // Starting from true shows that the function clears the flag itself, also when the list is
    // empty or nothing matches.
    bool is_java = true;  // overwritten
    EXPECT_EQ(r.match, match_site_compiler(r.program, r.patterns.data(), &is_java));
    EXPECT_EQ(r.java, is_java);
  }
}

TEST_F(classify, decides_by_argv0_and_leaves_the_markers_for_the_child) {
  struct row {
    const char* what;
    std::vector<std::string> argv;  // empty: a null vector; {""} stands for {NULL}
    bool resolved_executable;
    std::vector<const char*> patterns;
    bool in_compiler, java_config, no_translate, second_exec;
    int java_rewrite, compiler_command;
    bool translator_runs;
    std::string markers;  // IS_COMPILER, IS_COMPILER_DESCENDANT in the child
  };
  const row rows[] = {
      {"a compile", {"cc", "-c", "main.c"}, true, {"cc", nullptr}, 0, 0, 0, 0, 0, 1, true, "11"},
      {"argv0 with a directory", {"/usr/bin/cc", "-c", "main.c"}, true, {"cc", nullptr}, 0, 0, 0, 0, 0, 1, true, "11"},
      {"classified by argv0, not the path", {"cc", "x.c"}, true, {"cc-*", nullptr}, 0, 0, 0, 0, 0, 0, false, "00"},
      {"no pattern matches", {"ld", "x.o"}, true, {"cc", nullptr}, 0, 0, 0, 0, 0, 0, false, "00"},
      {"a frontend", {"tolmarix-emit-java", "x"}, true, {"*", nullptr}, 0, 0, 0, 0, 0, 1, false, "01"},
      {"a compiler's descendant", {"cc", "x.c"}, true, {"cc", nullptr}, 1, 0, 0, 0, 0, 0, false, "01"},
      {"a frontend below a compiler", {"tolmarix-emit-java"}, true, {"*", nullptr}, 1, 0, 0, 0, 0, 1, false, "01"},
      {"java with its configuration", {"javac", "A.java"}, true, {"javac", nullptr}, 0, 1, 0, 0, 1, 0, false, "01"},
      {"scala with the configuration", {"scalac", "A.scala"}, true, {"scala*", nullptr}, 0, 1, 0, 0, 1, 0, false, "01"},
      {"java without a configuration", {"javac", "A.java"}, true, {"javac", nullptr}, 0, 0, 0, 0, 0, 1, true, "11"},
      {"no translation asked (empty value)", {"cc", "x.c"}, true, {"cc", nullptr}, 0, 0, 1, 0, 0, 0, false, "00"},
      {"java with configuration ignores no-translate", {"javac"}, true, {"javac", nullptr}, 0, 1, 1, 0, 1, 0, false, "01"},
      {"resolved path not executable", {"cc", "x.c"}, false, {"cc", nullptr}, 0, 0, 0, 0, 0, 1, false, "11"},
      {"second exec in the same process", {"cc", "x.c"}, true, {"cc", nullptr}, 0, 0, 0, 1, 0, 0, false, "00"},
      {"a frontend wins over the second exec", {"tolmarix-emit"}, true, {"cc", nullptr}, 0, 0, 0, 1, 0, 1, false, "01"},
      {"null argv", {}, true, {"*", nullptr}, 0, 0, 0, 0, 0, 0, false, "00"},
      {"argv without argv0", {""}, true, {"*", nullptr}, 0, 0, 0, 0, 0, 0, false, "00"},
  };
  std::string java_cfg = "cfg";
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dtest::clear_snapshot();
    set_snapshot({"TOLMARIX_BIN=" + dir.file("bin")});
    if (r.no_translate) set_snapshot({"TOLMARIX_NO_TRANSLATE="});
    in_compiler = r.in_compiler;
    java_config = r.java_config ? java_cfg.c_str() : nullptr;
    site_compilers = r.patterns.data();
    exec_nesting_depth = r.second_exec ? 1 : 0;
    last_exec_pid = r.second_exec ? getpid() : -1;

    tsupport::env_block args(r.argv);
    char* null_vector[] = {nullptr};
    char* const* argv = r.argv.empty() ? nullptr : r.argv == std::vector<std::string>{""} ? null_vector : args.data();
    tsupport::env_block env{"TOLMARIX_IS_COMPILER=x", "TOLMARIX_IS_COMPILER_DESCENDANT=x"};
    dtest::call_heap h(env.data());
    exec_plan plan{.java_rewrite = true, .compiler_command = true};  // overwritten
    char** child = nullptr;
    child = prepare_exec(argv, r.resolved_executable ? executable.c_str() : plain_file.c_str(), nullptr, env.data(), false, &h.heap, &plan);

    EXPECT_EQ(r.java_rewrite, plan.java_rewrite);
    EXPECT_EQ(r.compiler_command, plan.compiler_command);
    std::string joined;
    for (const std::string& a : r.argv) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(r.translator_runs ? std::vector<std::string>{joined} : std::vector<std::string>{}, translated());
    std::vector<std::string> markers;
    for (const std::string& e : strings(child))
      if (e.rfind("TOLMARIX_IS_", 0) == 0 || e.rfind("LD_PRELOAD=", 0) == 0) markers.push_back(e);
    EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD=/opt/lib/libcap.so", std::string("TOLMARIX_IS_COMPILER=") + r.markers[0],
                                        std::string("TOLMARIX_IS_COMPILER_DESCENDANT=") + r.markers[1]}),
              markers);
    EXPECT_EQ(r.second_exec ? 1 : 0, exec_nesting_depth);
    EXPECT_EQ(r.in_compiler ? (r.second_exec ? getpid() : -1) : getpid(), last_exec_pid);
  }
}

TEST_F(classify, writes_executing_only_for_an_executable_resolved_path_unless_debugging) {
  struct row {
    const char* what;
    bool path_executable, resolved_executable, zero_verbosity, debug;
    bool line;
  };
  static constexpr row rows[] = {
      {"resolved executable, bare path", false, true, false, false, true},
      {"path executable, resolved not", true, false, false, false, false},
      {"zero verbosity", true, true, true, false, false},
      {"debugging, nothing executable", false, false, true, true, true},
  };
  static const char* patterns[] = {"nomatch", nullptr};
  site_compilers = patterns;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    zero_verbosity = r.zero_verbosity;
    tsupport::env_block args{"cc", "-c", "a b.c"};
    tsupport::env_block env{"A=1"};
    dtest::call_heap h(env.data());
    capture_debug = r.debug;
    exec_plan plan;
    (void)prepare_exec(args.data(), r.resolved_executable ? executable.c_str() : "cc", nullptr, env.data(), false, &h.heap, &plan);
    capture_debug = 0;
    std::vector<std::string> want;
    if (r.line) want.push_back(tsupport::cat("[", getpid(), "] EXECUTING: cc -c \"a b.c\""));
    EXPECT_EQ(want, logged("EXECUTING"));
    build_log_close();
    truncate(log_path.c_str(), 0);
  }
}

TEST_F(classify, writes_the_classification_debug_lines) {
  const char* patterns[] = {"javac", "cc", nullptr};
  site_compilers = patterns;
  std::string java_cfg = "cfg";
  java_config = java_cfg.c_str();
  tsupport::env_block env{"A=1"};
  auto run = [&](std::vector<std::string> args) {
    tsupport::env_block a(args);
    dtest::call_heap h(env.data());
    capture_debug = 1;
    exec_plan plan;
    (void)prepare_exec(a.data(), executable.c_str(), nullptr, env.data(), false, &h.heap, &plan);
    capture_debug = 0;
  };
  run({"javac"});
  run({"tolmarix-emit"});
  exec_nesting_depth = 1;
  last_exec_pid = getpid();
  run({"cc"});
  exec_nesting_depth = 0;
  in_compiler_descendant = 1;
  run({"tolmarix-emit"});
  std::vector<std::string> lines = log_lines();
  std::vector<std::string> decisions;
  for (const std::string& l : lines)
    if (l.find("Translation type") != std::string::npos || l.find("frontend") != std::string::npos ||
        l.find("second or later") != std::string::npos || l.find("Ignoring descendant") != std::string::npos)
      decisions.push_back(l);
  EXPECT_EQ((std::vector<std::string>{
                "[CAPTURE] Translation type is Java",
                "Command is a Tolmarix frontend; ignoring processes descended from it.",
                "ignoring second or later exec() in same process",
                "[CAPTURE] Ignoring descendant process of native compiler",
                "Command is a Tolmarix frontend; ignoring processes descended from it.",
            }),
            decisions);
}

TEST_F(classify, stops_with_the_site_compiler_assertion_when_the_list_is_missing) {
  tsupport::env_block args{"cc"};
  tsupport::env_block env{"A=1"};
  dtest::call_heap h(env.data());
  exec_plan plan;
  EXPECT_DEATH((void)prepare_exec(args.data(), "cc", nullptr, env.data(), false, &h.heap, &plan),
               "capture-unix: assertion failed: site_compilers\n");
}

TEST_F(classify, takes_no_heap_on_the_parents_path) {
  if (!tsupport::heap_counter_available()) GTEST_SKIP() << "allocator not counted in this build";
  set_snapshot({"TOLMARIX_NO_TRANSLATE=", "TOLMARIX_TEMP=/t"});
  const char* patterns[] = {"cc", nullptr};
  site_compilers = patterns;
  capture_debug = 1;
  tsupport::env_block compile{"cc", "-c", "x.c"};
  tsupport::env_block other{"ls", "-l"};
  tsupport::env_block env{"LD_PRELOAD=/x/libcapture-linux64-.so /o.so", "TOLMARIX_IS_COMPILER=0", "PATH=/bin"};
  dtest::call_heap h1(env.data());
  dtest::call_heap h2(env.data());
  exec_plan plan;
  char** child = nullptr;
  std::size_t allocations;
  {
    tsupport::no_heap_scope scope;
    child = prepare_exec(compile.data(), executable.c_str(), nullptr, env.data(), false, &h1.heap, &plan);
    child = prepare_exec(other.data(), executable.c_str(), nullptr, env.data(), false, &h2.heap, &plan);
    allocations = scope.allocations();
  }
  capture_debug = 0;
  EXPECT_EQ(0u, allocations);
  // The seen marker first, made for the file executed.
  char hash[17];
  snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(path_hash(executable.c_str())));
  EXPECT_EQ((std::vector<std::string>{std::string("TOLMARIX_EXEC_SEEN=n") + hash, "TOLMARIX_BIN=" + dir.file("bin"),
                                      "TOLMARIX_TEMP=/t", "TOLMARIX_NO_TRANSLATE=", "LD_PRELOAD=/opt/lib/libcap.so  /o.so",
                                      "TOLMARIX_IS_COMPILER=0", "PATH=/bin"}),
            strings(child));
}

}  // namespace
