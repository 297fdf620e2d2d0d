// The child's environment as real programs receive it under the library: one
// LD_PRELOAD entry that names the library whatever the caller's entries were,
// bogus capture paths cut for the child while the caller's own memory stays
// as it was, and the markers that keep a real compiler chain from being
// translated twice.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;


// The dynamic loader, which can preload the library by itself so that the
// caller's own LD_PRELOAD entries can be anything.
std::string loader() {
  for (const char* p : {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string harmless_library() {
  for (const char* p : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6"})
    if (access(p, R_OK) == 0) return p;
  return "";
}

class child_env : public testing::Test {
 protected:
  void SetUp() override {
    log_ = tmp_.file("build.log");
    bin_ = tmp_.mkdir("bin");
    records_ = tmp_.file("translate.log");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }
  strings env(const std::string& site_cc, const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_};
    all.insert(all.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log_, site_cc, bin_, all);
  }
  strings log() const { return tsupport::read_lines(log_); }

  tsupport::temp_dir tmp_;
  std::string log_, bin_, records_;
};

// A second-level caller proves the child loads the library: its own call is traced.
TEST_F(child_env, gives_the_child_one_preload_entry_built_on_the_loaders_entry) {
  const std::string ld = loader(), other = harmless_library();
  if (ld.empty() || other.empty()) GTEST_SKIP() << "no loader or libm to preload";
  const std::string lib = tsupport::lib_path();
  struct row {
    const char* what;
    strings preload_entries;  // in the caller's order
    std::string child_preload;
  };
  const row rows[] = {
      {"ours last", {"LD_PRELOAD=" + other, "LD_PRELOAD=" + lib}, "LD_PRELOAD=" + lib},
      {"another last", {"LD_PRELOAD=" + lib, "LD_PRELOAD=" + other}, "LD_PRELOAD=" + lib + " " + other},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(log_.c_str());
    strings e = tsupport::without(env("nomatch", {"TOLMARIX_DEBUG=1"}), "LD_PRELOAD");
    e.insert(e.begin(), r.preload_entries[0]);
    e.push_back(r.preload_entries[1]);
    tsupport::proc_result res =
        tsupport::run({ld, "--preload", lib, tsupport::helper_path("exec_caller"), "execve", "--",
                       tsupport::helper_path("exec_caller"), "execve", "--", tsupport::helper_path("dump_child")},
                      e);
    ASSERT_EQ(0, res.exit_code()) << res.out << res.err;
    strings out;
    for (const std::string& l : tsupport::lines_starting(tsupport::read_lines(tmp_.write("out", res.out)), "ENV LD_PRELOAD"))
      out.push_back(l.substr(4));
    EXPECT_EQ((strings{r.child_preload}), out);
    // Both callers were intercepted, each once: the first by --preload, the second by its environment.
    EXPECT_EQ(2u, tsupport::lines_starting(log(), "[CAPTURE] execve: file: ").size());
  }
}

TEST_F(child_env, cuts_bogus_paths_for_the_child_and_leaves_the_callers_memory_alone) {
  const std::string lib = tsupport::lib_path();
  const std::string bogus = "/nowhere/libcapture-linux64-.so";
  struct row {
    const char* what;
    strings caller;
    std::string caller_line;  // what exec_caller reports about its environment
  };
  const row rows[] = {
      {"execve from a read-only array", {"execve", "--ro-env"}, ""},
      {"posix_spawn, the caller lives on", {"posix_spawn", "--check-env"}, "ENV_UNCHANGED"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(log_.c_str());
    strings e = tsupport::with(env("nomatch"), "LD_PRELOAD", bogus + " " + lib);
    strings argv = {tsupport::helper_path("exec_caller")};
    argv.insert(argv.end(), r.caller.begin(), r.caller.end());
    argv.insert(argv.end(), {"--", tsupport::helper_path("dump_child")});
    tsupport::proc_result res = tsupport::run(argv, e);
    ASSERT_TRUE(res.exited()) << res.err;
    strings out = tsupport::read_lines(tmp_.write("out", res.out));
    EXPECT_EQ((strings{"ENV LD_PRELOAD= " + lib}), tsupport::lines_starting(out, "ENV LD_PRELOAD"));
    if (!r.caller_line.empty()) { EXPECT_EQ((strings{r.caller_line}), tsupport::lines_starting(out, "ENV_")); }
    EXPECT_EQ(1u, tsupport::grep(log(), "stripped bogus libcapture paths from LD_PRELOAD").size());
  }
}

TEST_F(child_env, a_frontend_marks_its_children_as_descendants_without_translating) {
  // The frontend's name matches a pattern; the caller, which nobody saw start,
  // matches none (it would be translated at its own start).
  strings e = env("tolmarix-*", {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0"});
  tsupport::proc_result res = tsupport::run(
      {tsupport::helper_path("exec_caller"), "execve", "--path", tsupport::helper_path("dump_child"), "--",
       "tolmarix-emit-java", "x"},
      e);
  ASSERT_EQ(0, res.exit_code()) << res.err;
  strings out = tsupport::read_lines(tmp_.write("out", res.out));
  EXPECT_EQ((strings{"ENV TOLMARIX_IS_COMPILER=0", "ENV TOLMARIX_IS_COMPILER_DESCENDANT=1"}),
            tsupport::lines_starting(out, "ENV TOLMARIX_IS_"));
  EXPECT_FALSE(tsupport::file_exists(records_));
}

// Every program of the chain matches a pattern, so only the markers keep the
// compiler's own children from being translated.
TEST_F(child_env, translates_each_gcc_command_once_and_none_of_the_programs_it_runs) {
  const char* gcc = "/usr/bin/gcc";
  if (access(gcc, X_OK) != 0) GTEST_SKIP() << "no gcc";
  const std::string project = tmp_.mkdir("project");
  tmp_.write("project/x.c", "int main(void) { return 0; }\n");
  strings e = env("gcc;cc1;as;collect2;ld",
                  {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0", "TOLMARIX_DEBUG=1"});
  for (const strings& command : {strings{gcc, "-c", "x.c"}, strings{gcc, "x.o", "-o", "x"}}) {
    strings argv = {tsupport::helper_path("exec_caller"), "execve", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    tsupport::proc_result res = tsupport::run(argv, e, project);
    ASSERT_EQ(0, res.exit_code()) << res.err;
  }
  EXPECT_TRUE(tsupport::file_exists(project + "/x"));

  strings translated;
  for (const std::string& l : tsupport::read_lines(records_))
    if (l.rfind("ARGV 1 ", 0) == 0) translated.push_back(l.substr(7));
  EXPECT_EQ((strings{gcc, gcc}), translated);  // argv[1] of the translator is the compiler
  strings compiling = tsupport::grep(log(), "COMPILING: ");
  ASSERT_EQ(2u, compiling.size());
  EXPECT_NE(std::string::npos, compiling[0].find(std::string(gcc) + " -c x.c"));
  EXPECT_NE(std::string::npos, compiling[1].find(std::string(gcc) + " x.o -o x"));
  // gcc's own children were intercepted and passed over as descendants.
  const strings lines = log();
  strings programs;
  for (const std::string& l : lines) {
    std::size_t at = l.find("] EXECUTING: ");
    if (at == std::string::npos) continue;
    std::string program = l.substr(at + 13, l.find(' ', at + 13) - at - 13);
    programs.push_back(program.substr(program.rfind('/') + 1));
  }
  for (const char* tool : {"gcc", "cc1", "as", "collect2", "ld"})
    EXPECT_NE(programs.end(), std::find(programs.begin(), programs.end(), tool)) << tool;
  EXPECT_FALSE(tsupport::grep(lines, "Ignoring descendant process of native compiler").empty());
}

}  // namespace
