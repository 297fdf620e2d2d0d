// A real compile started under the library through each entry point: the fake
// translator runs first on the same command line, without the preload and with
// the snapshot variables, then the compile itself runs whatever the translator did.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

using translate_record = tsupport::translator_record;



std::string real_cc() {
  for (const char* p : {"/usr/bin/cc", "/bin/cc"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// One project dir with main.c, a TOLMARIX_BIN holding the fake translator, the
// build log and the translator's record file.
class translate_compile : public testing::Test {
 protected:
  void SetUp() override {
    cc_ = real_cc();
    if (cc_.empty()) GTEST_SKIP() << "no cc";
    project_ = tmp_.mkdir("project");
    tmp_.write("project/main.c", "int main(void) { return 0; }\n");
    bin_ = tmp_.mkdir("bin");
    translator_ = bin_ + "/tolmarix-translate";
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), translator_.c_str()));
    log_ = tmp_.file("build.log");
    records_ = tmp_.file("translate.log");
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
  }

  strings env(const strings& extra = {}) const {
    strings all = {"FAKE_TRANSLATE_LOG=" + records_, "TOLMARIX_EMIT=" + tmp_.file("emit")};
    all.insert(all.end(), extra.begin(), extra.end());
    return tsupport::capture_env(log_, "cc", bin_, all);
  }

  // exec_caller MODE: the path is the real cc (or the bare name for posix_spawnp),
  // argv is "cc -c main.c". The caller drops TOLMARIX_EMIT, which the
  // translator must still get from the snapshot.
  tsupport::proc_result compile(const std::string& mode, const strings& extra = {}) const {
    const std::string path = mode == "posix_spawnp" ? "cc" : cc_;
    return tsupport::run({tsupport::helper_path("exec_caller"), mode, "--unset", "TOLMARIX_EMIT", "--path", path,
                          "--", "cc", "-c", "main.c"},
                         env(extra), project_);
  }

  bool object_built() const { return tsupport::file_exists(project_ + "/main.o"); }

  tsupport::temp_dir tmp_;
  std::string cc_, project_, bin_, translator_, log_, records_;
};

TEST_F(translate_compile, runs_the_translator_first_then_the_compile_through_every_entry_point) {
  for (const char* mode : {"execve", "execv", "posix_spawn", "posix_spawnp"}) {
    SCOPED_TRACE(mode);
    std::remove(log_.c_str());
    std::remove(records_.c_str());
    std::remove((project_ + "/main.o").c_str());

    auto r = compile(mode);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    if (std::string(mode).rfind("posix_spawn", 0) == 0) {
      EXPECT_EQ("RESULT 0\nCHILD 0\n", r.out);
    }
    EXPECT_TRUE(object_built());

    auto records = tsupport::read_translator_records(records_);
    ASSERT_EQ(1u, records.size());
    const translate_record& t = records[0];
    EXPECT_EQ(project_, t.cwd);
    EXPECT_EQ((strings{translator_, "cc", "-c", "main.c"}), t.argv);
    EXPECT_EQ(strings{}, tsupport::lines_starting(t.env, "LD_PRELOAD"));
    for (const std::string& want :
         strings{"TOLMARIX_OUTPUT=" + log_, "TOLMARIX_SITE_CC=cc", "TOLMARIX_BIN=" + bin_,
          "TOLMARIX_LD_PRELOAD=" + tsupport::lib_path(), "TOLMARIX_EMIT=" + tmp_.file("emit"),
          "FAKE_TRANSLATE_LOG=" + records_}) {
      EXPECT_NE(t.env.end(), std::find(t.env.begin(), t.env.end(), want)) << want;
    }

    // The call's EXECUTING line, then the translator child's COMPILING line,
    // then the compile's own programs (cc1 under the driver) in the log.
    auto lines = tsupport::read_lines(log_);
    const std::regex executing(R"(\[[0-9]+\] EXECUTING: cc -c main\.c)");
    const std::string compiling = tsupport::cat("[", t.pid, "] COMPILING: ", translator_, " cc -c main.c");
    long exec_at = -1, compile_at = -1, cc1_at = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (exec_at < 0 && std::regex_match(lines[i], executing)) exec_at = static_cast<long>(i);
      if (compile_at < 0 && lines[i] == compiling) compile_at = static_cast<long>(i);
      if (cc1_at < 0 && lines[i].find("EXECUTING: ") != std::string::npos &&
          lines[i].find("cc1") != std::string::npos)
        cc1_at = static_cast<long>(i);
    }
    EXPECT_EQ(1u, tsupport::grep(lines, "EXECUTING: cc -c main.c").size());
    EXPECT_GE(exec_at, 0);
    EXPECT_GT(compile_at, exec_at);
    EXPECT_GT(cc1_at, compile_at);
  }
}

TEST_F(translate_compile, compiles_whatever_the_translator_did) {
  struct row {
    const char* name;
    strings extra;
    std::string status;
  };
  const std::string empty_bin = tmp_.mkdir("empty-bin");
  const row rows[] = {
      {"exit 3", {"FAKE_TRANSLATE_EXIT=3"}, "tolmarix-translate exited with non-zero status: 3"},
      {"SIGKILL", {"FAKE_TRANSLATE_SIGNAL=9"}, "tolmarix-translate died by signal: 9"},
      {"no translator", {"TOLMARIX_BIN=" + empty_bin}, "tolmarix-translate died by signal: 6"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::remove(log_.c_str());
    std::remove((project_ + "/main.o").c_str());

    auto res = compile("posix_spawn", r.extra);
    EXPECT_EQ("RESULT 0\nCHILD 0\n", res.out) << res.err;
    EXPECT_TRUE(object_built());
    EXPECT_EQ((strings{r.status}), tsupport::lines_starting(tsupport::read_lines(log_), "tolmarix-translate "));
  }
}

}  // namespace
