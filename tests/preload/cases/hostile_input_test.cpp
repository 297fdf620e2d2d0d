// Hostile calls through every entry point, each compared with the same call
// made without the library: odd argument bytes, empty and null vectors, null
// environments, a huge environment, over-long PATH and LD_PRELOAD, a vector
// near ARG_MAX, entries without '=' and duplicated variables. The sound
// outcome is the bare call's outcome (result, errno, the child's arguments),
// with nothing killed by a signal.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

const strings all_modes = {"execve",      "execv",       "execvp",       "posix_spawn",
                           "posix_spawnp", "fork_execve", "vfork_execve", "fork_execvp"};

using tsupport::lines_of;

// A spawner's RESULT line is one write that may land inside a line of its
// child's dump (both share the pipe): take it out and put it in front.
std::string untangled(const std::string& out) {
  std::size_t at = out.find("RESULT ");
  if (at == std::string::npos) return out;
  std::size_t end = out.find('\n', at);
  end = end == std::string::npos ? out.size() : end + 1;
  return out.substr(at, end - at) + out.substr(0, at) + out.substr(end);
}

// The outcome without the environment dump (the library adds its variables),
// sorted: the spawner's lines and its child's dump interleave freely.
strings outcome(const tsupport::proc_result& r) {
  strings out;
  for (const std::string& l : lines_of(untangled(r.out)))
    if (l.rfind("ENV ", 0) != 0) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

strings env_lines(const tsupport::proc_result& r) {
  strings out;
  for (const std::string& l : lines_of(untangled(r.out)))
    if (l.rfind("ENV ", 0) == 0) out.push_back(l.substr(4));
  return out;
}

class hostile : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.mkdir("bin");
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  // The helpers' directory leads PATH, so bare names resolve to dump_child.
  strings env(const std::string& site_cc = "dump_child", const strings& extra = {}) const {
    strings e = tsupport::capture_env(log_, site_cc, bin_,
                                      {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit")});
    for (auto& v : e)
      if (v.rfind("PATH=", 0) == 0) v = "PATH=" + tsupport::helper_path("") + ":" + v.substr(5);
    e.insert(e.end(), extra.begin(), extra.end());  // appended as they are, duplicates included
    return e;
  }

  // exec_caller MODE OPTIONS -- ARGV under the library and bare.
  struct pair {
    tsupport::proc_result lib, bare;
  };
  pair call(const std::string& mode, const strings& options, const strings& argv, const strings& environment) const {
    strings cmd = {tsupport::helper_path("exec_caller"), mode};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.push_back("--");
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    pair p;
    p.lib = tsupport::run(cmd, environment, tmp_.path());
    p.bare = tsupport::run(cmd, tsupport::without(environment, "LD_PRELOAD"), tmp_.path());
    return p;
  }

  // The sound outcome: what the bare call gives. A signal only where the bare
  // call dies of it too (the C library's posix_spawn reads a null argv).
  static void expect_as_bare(const pair& p) {
    EXPECT_EQ(p.bare.term_signal(), p.lib.term_signal()) << p.lib.err;
    EXPECT_EQ(p.bare.status, p.lib.status) << p.lib.err;
    EXPECT_EQ(outcome(p.bare), outcome(p.lib)) << p.lib.err;
  }

  std::string path_option(const std::string& mode) const {
    return mode.find("execvp") != std::string::npos || mode == "posix_spawnp" ? "dump_child"
                                                                              : tsupport::helper_path("dump_child");
  }

  tsupport::temp_dir tmp_;
  std::string bin_, log_, records_;
};

TEST_F(hostile, arguments_with_newlines_quotes_backslashes_and_invalid_utf8_reach_child_and_translator_intact) {
  const strings args = {"dump_child", "line\nbreak", "\"quoted\"", "back\\slash\\", "\xff\xfe\x80", "", "a b"};
  for (const std::string& mode : all_modes) {
    SCOPED_TRACE(mode);
    std::remove(records_.c_str());
    auto p = call(mode, {"--path", path_option(mode)}, args, env());
    expect_as_bare(p);
    // The translator got the same vector: its record holds each argument.
    const std::string record = tsupport::read_file(records_);
    for (std::size_t i = 1; i < args.size(); ++i)
      EXPECT_NE(std::string::npos, record.find("ARGV " + std::to_string(i + 1) + " " + args[i] + "\n")) << i;
  }
}

TEST_F(hostile, empty_and_null_argument_vectors_give_the_bare_outcome_in_every_mode) {
  for (const char* option : {"--empty-argv", "--null-argv"}) {
    for (const std::string& mode : all_modes) {
      SCOPED_TRACE(std::string(option) + " " + mode);
      auto p = call(mode, {option, "--path", path_option(mode)}, {"dump_child"}, env());
      expect_as_bare(p);
    }
  }
}

TEST_F(hostile, a_null_environment_gives_the_bare_outcome_and_a_child_with_the_library) {
  for (const std::string& mode : all_modes) {
    SCOPED_TRACE(mode);
    // A path with a slash: a cleared environment has no PATH to search.
    auto p = call(mode, {"--null-env", "--path", tsupport::helper_path("dump_child")}, {"dump_child", "x"}, env("cc"));
    expect_as_bare(p);
    strings child_env = env_lines(p.lib);
    EXPECT_EQ(1, std::count_if(child_env.begin(), child_env.end(), [](const std::string& e) {
                return e == "LD_PRELOAD=" + tsupport::lib_path();
              }));
  }
}

// The child's array has a fixed number of slots: the caller's first entries
// reach the child in order, and what did not fit is counted in the log.
// Every entry of the caller's, in order, and no warning about a full array.
void expect_every_entry(const strings& child, const std::string& log_path) {
  std::size_t big = 0;
  bool in_order = true;
  for (const std::string& e : child) {
    if (e.rfind("REL_BIG_", 0) != 0) continue;
    in_order = in_order && e.rfind("REL_BIG_" + std::to_string(big) + "=", 0) == 0;
    ++big;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(20000u, big);
  EXPECT_EQ(strings{}, tsupport::grep(tsupport::read_lines(log_path), "child environment full"));
}

strings big_environment() {
  strings extra;
  for (int i = 0; i < 20000; ++i) extra.push_back("REL_BIG_" + std::to_string(i) + "=" + std::string(40, 'v'));
  return extra;
}

TEST_F(hostile, twenty_thousand_entries_of_one_megabyte_reach_the_child_and_the_translator_whole) {
  for (const std::string mode : {"posix_spawn", "execve", "execvp"}) {
    for (const std::string site_cc : {"cc", "dump_child"}) {
      SCOPED_TRACE(mode + " site " + site_cc);
      std::remove(log_.c_str());
      std::remove(records_.c_str());
      auto p = call(mode, {"--path", path_option(mode)}, {"dump_child", "x"}, env(site_cc, big_environment()));
      expect_as_bare(p);
      expect_every_entry(env_lines(p.lib), log_);
      if (site_cc == "dump_child") {
        std::string record = tsupport::read_file(records_);
        EXPECT_NE(std::string::npos, record.find("ENV REL_BIG_0=")) << record.substr(0, 300);
        EXPECT_NE(std::string::npos, record.find("ENV REL_BIG_19999="));
        EXPECT_NE(std::string::npos, record.find("\nEND\n"));
      }
    }
  }
}

TEST_F(hostile, disengaging_a_program_with_twenty_thousand_entries_runs_it_with_all_of_them) {
  strings extra = {"TOLMARIX_DISENGAGE_EXES=dump_child"};  // first, so that it is never the one dropped
  for (const std::string& e : big_environment()) extra.push_back(e);
  for (const std::string mode : {"posix_spawn", "execve", "execvp"}) {
    SCOPED_TRACE(mode);
    std::remove(log_.c_str());
    auto p = call(mode, {"--path", path_option(mode)}, {"dump_child", "x"}, env("cc", extra));
    expect_as_bare(p);
    strings child = env_lines(p.lib);
    EXPECT_EQ(0, std::count_if(child.begin(), child.end(),
                               [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; }));
    expect_every_entry(child, log_);
  }
}

// A raised stack limit lets the kernel take an environment of several MiB.
// gcc runs cc1 and then as from vfork children, each with such an
// environment; the first child's blocks must not stay taken in gcc's memory
// once it has exec'd, or the second finds no room (ENOMEM).
TEST_F(hostile, gcc_with_an_environment_of_several_megabytes_runs_its_programs_from_vfork_children) {
  const std::string gcc = "/usr/bin/gcc";
  if (access(gcc.c_str(), X_OK) != 0) GTEST_SKIP() << "no gcc";
  rlimit stack;
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &stack));
  const rlimit saved = stack;
  const rlim_t want = rlim_t{64} << 20;
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < want) GTEST_SKIP() << "stack limit below 64 MiB";
  stack.rlim_cur = want;
  ASSERT_EQ(0, setrlimit(RLIMIT_STACK, &stack));
  tmp_.write("x.c", "int x;\n");
  strings extra = {"TOLMARIX_USING_VFORK=1"};
  for (int i = 0; i < 300000; ++i) extra.push_back(tsupport::cat("V", i, "=1"));
  auto r = tsupport::run({gcc, "-c", "x.c", "-o", "x.o"}, env("gcc", extra), tmp_.path());
  setrlimit(RLIMIT_STACK, &saved);
  EXPECT_EQ(0, r.exit_code()) << r.err;
  EXPECT_TRUE(tsupport::file_exists(tmp_.file("x.o")));
}

TEST_F(hostile, path_and_ld_preload_longer_than_their_buffers_still_find_and_keep_everything) {
  // PATH: 9000 bytes of missing directories, the helpers' directory last.
  std::string long_path;
  while (long_path.size() < 9000) long_path += "/nonexistent/" + std::to_string(long_path.size()) + ":";
  long_path += tsupport::helper_path("");
  // LD_PRELOAD: the library named 200 times (the loader loads it once).
  std::string long_preload;
  for (int i = 0; i < 200; ++i) long_preload.append(i ? " " : "").append(tsupport::lib_path());
  struct row {
    const char* name;
    std::string mode;
    strings extra;
  };
  const row rows[] = {
      {"long PATH, execvp", "execvp", {"PATH=" + long_path}},
      {"long PATH, posix_spawnp", "posix_spawnp", {"PATH=" + long_path}},
      {"long PATH element", "execvp", {"PATH=/" + std::string(9000, 'p') + ":" + tsupport::helper_path("")}},
      {"long LD_PRELOAD, posix_spawn", "posix_spawn", {"LD_PRELOAD=" + long_preload}},
      {"long LD_PRELOAD, execve", "execve", {"LD_PRELOAD=" + long_preload}},
      {"long TOLMARIX_LD_PRELOAD", "posix_spawn", {"TOLMARIX_LD_PRELOAD=" + long_preload, "LD_PRELOAD=" + long_preload}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    strings e = env();
    for (const std::string& x : r.extra) e = tsupport::with(e, x.substr(0, x.find('=')), x.substr(x.find('=') + 1));
    auto p = call(r.mode, {"--path", path_option(r.mode)}, {"dump_child", "x"}, e);
    expect_as_bare(p);
    EXPECT_EQ(std::string::npos, p.lib.out.find("ERRNO")) << p.lib.err;
    strings child = env_lines(p.lib);
    if (r.extra.size() > 1) {
      // A value of several paths never equals one item: it is put in front
      // again, whole (the snapshot's copy is cut, the live value is not).
      EXPECT_EQ(1, std::count(child.begin(), child.end(), "LD_PRELOAD=" + long_preload + " " + long_preload));
    } else if (r.extra[0].rfind("LD_PRELOAD=", 0) == 0) {
      EXPECT_EQ(1, std::count(child.begin(), child.end(), "LD_PRELOAD=" + long_preload));
    }
  }
}

TEST_F(hostile, a_vector_that_our_environment_pushes_past_arg_max_fails_with_e2big) {
  // The caller drops its 7.8 KiB TOLMARIX_SITE_CC, which the child gets back
  // twice (two snapshot rows): ~8 KiB more than the caller was started with.
  // The vector fills the kernel's limit to within 4 KiB of that start, so the
  // bare call fits and ours does not.
  rlimit stack;
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &stack));
  std::size_t limit = stack.rlim_cur == RLIM_INFINITY ? 6u << 20 : std::min<std::size_t>(stack.rlim_cur / 4, 6u << 20);
  std::string site = "zz_no_match";
  while (site.size() < 7800) site += ";" + std::string(30, 'z');
  strings e = env(site);
  auto bytes = [](const strings& v) {
    std::size_t n = 0;
    for (const std::string& s : v) n += s.size() + 1 + sizeof(char*);
    return n;
  };
  for (const std::string mode : {"execve", "posix_spawn"}) {
    SCOPED_TRACE(mode);
    strings cmd = {tsupport::helper_path("exec_caller"), mode, "--unset", "TOLMARIX_SITE_CC", "--", tsupport::helper_path("dump_child")};
    strings args = {tsupport::helper_path("dump_child")};
    std::size_t used = bytes(cmd) + bytes(e) + tsupport::helper_path("exec_caller").size() + 1;
    while (used + 100000 + 4096 < limit) {
      args.push_back(std::string(100000 - 9, 'a'));
      used += 100000;
    }
    args.push_back(std::string(limit - used - 4096 - 9, 'b'));
    auto p = call(mode, {"--unset", "TOLMARIX_SITE_CC"}, args, e);
    EXPECT_EQ(0, p.bare.term_signal());
    EXPECT_EQ(std::string::npos, p.bare.out.find("E2BIG")) << p.bare.out.substr(0, 200) << p.bare.err;
    EXPECT_NE(std::string::npos, p.bare.out.find("ARGC " + std::to_string(args.size()) + "\n"))
        << "the bare call must fit: " << p.bare.err.substr(0, 200);
    EXPECT_EQ(0, p.lib.term_signal()) << p.lib.err;
    EXPECT_EQ(mode == "execve" ? "RESULT -1 ERRNO E2BIG\n" : "RESULT E2BIG\n", p.lib.out) << p.lib.err;
  }
}

TEST_F(hostile, entries_without_equals_and_duplicated_variables_reach_the_child) {
  struct row {
    const char* name;
    strings extra;
    strings must_reach;  // entries the child must get, in this order
  };
  const std::string lib = tsupport::lib_path();
  const row rows[] = {
      {"no '='", {"NO_EQUALS_HERE", "=starts_with_equals", "TOLMARIX_BIN"}, {"NO_EQUALS_HERE", "=starts_with_equals", "TOLMARIX_BIN"}},
      {"duplicates", {"DUP=1", "DUP=2", "DUP=1"}, {"DUP=1", "DUP=2", "DUP=1"}},
      {"duplicated marker", {"TOLMARIX_IS_COMPILER=0", "TOLMARIX_IS_COMPILER=0"}, {"TOLMARIX_IS_COMPILER=1", "TOLMARIX_IS_COMPILER=0"}},
  };
  for (const row& r : rows) {
    for (const std::string mode : {"posix_spawn", "execve", "execv"}) {
      SCOPED_TRACE(std::string(r.name) + " " + mode);
      strings e = env();
      e.insert(e.end(), r.extra.begin(), r.extra.end());
      auto p = call(mode, {"--path", path_option(mode)}, {"dump_child", "x"}, e);
      expect_as_bare(p);
      strings child = env_lines(p.lib), seen;
      for (const std::string& c : child)
        if (std::find(r.must_reach.begin(), r.must_reach.end(), c) != r.must_reach.end()) seen.push_back(c);
      EXPECT_EQ(r.must_reach, seen);
    }
  }
  // Two LD_PRELOAD entries, the library in the last (the one the loader
  // uses): the child gets one entry, naming the library, so that its own
  // loader cannot pick the other one.
  for (const std::string mode : {"posix_spawn", "execve"}) {
    SCOPED_TRACE("two LD_PRELOAD " + mode);
    strings e = env();
    e.insert(e.begin(), "LD_PRELOAD=/nonexistent/other.so");
    auto p = call(mode, {"--path", path_option(mode)}, {"dump_child", "x"}, e);
    EXPECT_EQ(0, p.lib.term_signal()) << p.lib.err;
    strings preloads;
    for (const std::string& c : env_lines(p.lib))
      if (c.rfind("LD_PRELOAD=", 0) == 0) preloads.push_back(c);
    EXPECT_EQ(strings{"LD_PRELOAD=" + lib}, preloads);
  }
}

}  // namespace
