// Many threads of one process inside the library at once: every compile is
// translated once with its own command line, every child gets its own correct
// environment, the log's lines stay whole, and a fork taken while another
// thread is inside the library can still exec. A deadlock shows as the
// harness's time-out, never as a timing assertion.
#include <sys/resource.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;
constexpr int time_out_s = 280;

// The tags the helper gives its calls: t<thread>-<i>.
strings tags_of(int n_threads, int n) {
  strings tags;
  for (int t = 0; t < n_threads; ++t)
    for (int i = 0; i < n; ++i) tags.push_back(tsupport::cat("t", t, "-", i));
  std::sort(tags.begin(), tags.end());
  return tags;
}

class threads_case : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    out_ = tmp_.mkdir("out");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  // dump_child is the site compiler; the markers are present so that the
  // child's copies show this call's decision.
  strings env(const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit"),
                   "TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER_DESCENDANT=0"};
    all.insert(all.end(), extra.begin(), extra.end());
    strings e = tsupport::capture_env(log_, "dump_child", bin_, all);
    for (auto& v : e)
      if (v.rfind("PATH=", 0) == 0) v = "PATH=" + tsupport::helper_path("") + ":" + v.substr(5);
    return e;
  }

  tsupport::proc_result run_helper(const std::string& mode, int n_threads, int n, const std::string& program,
                                   const strings& extra = {}) const {
    return tsupport::run({tsupport::helper_path("rel_threads"), mode, std::to_string(n_threads), std::to_string(n),
                          out_, program},
                         env(extra), tmp_.path(), "", time_out_s);
  }

  // The tag of every translator run (its argv: translator, dump_child, tag),
  // and what is wrong with any record.
  strings translated_tags(strings* problems) const {
    strings tags;
    for (const tsupport::translator_record& r : tsupport::read_translator_records(records_)) {
      if (!r.complete) continue;
      const std::string tag = r.argv.size() > 2 ? r.argv[2] : "";
      tags.push_back(tag);
      if (!tsupport::lines_starting(r.env, "LD_PRELOAD").empty())
        problems->push_back(tag + ": translator run with LD_PRELOAD");
    }
    std::sort(tags.begin(), tags.end());
    return tags;
  }

  // Each child's dump: its tag as argv[1], the capture library preloaded and
  // the markers of a translated compile.
  void check_children(const strings& tags, strings* problems) const {
    const std::string lib = tsupport::lib_path();
    for (const std::string& tag : tags) {
      strings lines = tsupport::read_lines(out_ + "/" + tag);
      auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
      bool preload = false;
      for (const std::string& l : lines)
        if (l.rfind("ENV LD_PRELOAD=", 0) == 0 && l.find(lib) != std::string::npos) preload = true;
      if (!has("ARGV 1 " + tag)) problems->push_back(tag + ": wrong or missing argv");
      if (!has("ENV TOLMARIX_IS_COMPILER=1")) problems->push_back(tag + ": not marked as a translated compiler");
      if (!has("ENV TOLMARIX_IS_COMPILER_DESCENDANT=1")) problems->push_back(tag + ": not marked as a descendant");
      if (!preload) problems->push_back(tag + ": library not in LD_PRELOAD");
    }
  }

  // Lines of the log that are not one whole line of a known kind.
  strings torn_lines(const std::regex& whole, std::size_t* executing) const {
    strings torn;
    *executing = 0;
    for (const std::string& l : tsupport::read_lines(log_)) {
      if (!std::regex_match(l, whole)) torn.push_back(l);
      if (l.find("] EXECUTING: ") != std::string::npos) ++*executing;
    }
    return torn;
  }

  tsupport::temp_dir tmp_;
  std::string bin_, out_, log_, records_;
};

const std::regex compile_line(R"(\[\d+\] (EXECUTING: dump_child t\d+-\d+|CWD: .*|COMPILING: \S+/tolmarix-translate dump_child t\d+-\d+))");

// Eight threads each starting compiles at once, one way per row: every
// compile is translated once, every child has its own environment, no log
// line is torn, and nobody is left waiting for the lock. A real vfork child
// runs the library in its parent's memory, lock included, while the parent's
// other threads go on calling it.
struct way {
  const char* name;
  const char* mode;  // rel_threads' mode
  bool bare_name;    // the program by its bare name, found along PATH by the library's execvp
  int per_thread;
  const char* extra;  // one more environment entry, or null
};

void PrintTo(const way& w, std::ostream* os) { *os << w.name; }

class threads_way : public threads_case, public testing::WithParamInterface<way> {};

TEST_P(threads_way, eight_threads_starting_compiles_translate_every_one_with_its_own_environment) {
  const way& w = GetParam();
  constexpr int threads = 8;
  const std::string program = w.bare_name ? "dump_child" : tsupport::helper_path("dump_child");
  auto r = run_helper(w.mode, threads, w.per_thread, program, w.extra ? strings{w.extra} : strings{});
  ASSERT_TRUE(r.exited()) << "no end within " << time_out_s << " s: deadlock? " << r.err;
  EXPECT_EQ(tsupport::cat("OK ", threads * w.per_thread, "\nFAILED 0\n"), r.out) << r.err.substr(0, 2000);

  const strings tags = tags_of(threads, w.per_thread);
  strings problems;
  EXPECT_EQ(tags, translated_tags(&problems));
  check_children(tags, &problems);
  EXPECT_EQ(strings{}, problems);
  std::size_t executing = 0;
  EXPECT_EQ(strings{}, torn_lines(compile_line, &executing));
  EXPECT_EQ(tags.size(), executing);
}

INSTANTIATE_TEST_SUITE_P(threads_case, threads_way,
                         testing::Values(way{"posix_spawn", "spawn", false, 500, nullptr},
                                         way{"fork_and_execvp", "forkexecvp", true, 500, nullptr},
                                         way{"real_vfork", "vforkexecve", false, 200, "TOLMARIX_USING_VFORK=1"}),
                         [](const testing::TestParamInfo<way>& info) { return std::string(info.param.name); });

// A script compiler spawned from many threads at once: its interpreter's
// process translates each compile once, with the caller's argv.
TEST_F(threads_case, threads_spawning_a_script_compiler_translate_every_compile_once_with_its_argv) {
  const std::string script =
      tmp_.write("cc/dump_child", "#!/bin/sh\nexec " + tsupport::helper_path("dump_child") + " \"$@\"\n", 0755);
  const int n_threads = 4, n = 25;
  auto r = run_helper("spawn", n_threads, n, script);
  ASSERT_TRUE(r.exited()) << "no end within " << time_out_s << " s: deadlock? " << r.err;
  EXPECT_EQ(tsupport::cat("OK ", n_threads * n, "\nFAILED 0\n"), r.out) << r.err.substr(0, 2000);
  strings problems;
  const strings want = tags_of(n_threads, n);
  EXPECT_EQ(want, translated_tags(&problems));
  EXPECT_EQ(strings{}, problems);
  // The caller's argv[0] (the bare name), not the script's path that the
  // kernel hands the interpreter in its place.
  const strings argv1 = tsupport::grep(tsupport::read_lines(records_), "ARGV 1 ");
  EXPECT_EQ(strings(want.size(), "ARGV 1 dump_child"), argv1);
}

TEST_F(threads_case, a_fork_taken_while_other_threads_are_inside_the_library_can_exec) {
  // Debug traces keep the spawners inside the library (holding its lock) for
  // most of their time, so many of the 300 forks land while it is held.
  const int forks = 300;
  auto r = run_helper("fork_inside", 4, forks, tsupport::helper_path("dump_child"), {"TOLMARIX_DEBUG=1"});
  ASSERT_TRUE(r.exited()) << "no end within " << time_out_s << " s: a fork child deadlocked? " << r.err;
  EXPECT_EQ(tsupport::cat("OK ", forks, "\nFAILED 0\n"), r.out) << r.err.substr(0, 2000);
  strings problems;
  strings tags;
  for (int i = 0; i < forks; ++i) tags.push_back(tsupport::cat("f-", i));
  check_children(tags, &problems);
  EXPECT_EQ(strings{}, problems);
}

TEST_F(threads_case, a_signal_handler_that_execs_while_its_thread_is_inside_the_library_gets_through) {
  // The thread spends most of its time inside the library (debug traces), so
  // the timer's handler most likely interrupts it there, lock held.
  auto r = run_helper("exec_in_handler", 1, 0, tsupport::helper_path("dump_child"), {"TOLMARIX_DEBUG=1"});
  ASSERT_TRUE(r.exited()) << "no end within " << time_out_s << " s: the handler deadlocked? " << r.err;
  EXPECT_EQ(0, r.exit_code()) << r.err.substr(0, 2000);
  // Landing inside classification it is a nested exec, left untranslated
  // by rule; either way it runs with the library.
  strings lines = tsupport::read_lines(out_ + "/handler");
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "ARGV 1 from-handler"));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "ENV LD_PRELOAD=" + tsupport::lib_path()));
}

}  // namespace
