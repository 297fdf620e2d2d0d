// errno across the library: start-up and every intercepted call that
// succeeds leave it as the caller had it, through the traced and disengaged
// paths too (opening and writing the log set errno on their way). The
// translated path forks a real translator and is covered by the preload
// faults test.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "process/process.h"
#include "entry/entry.h"
#include "fake_libc.h"
#include "log/log.h"
#include "test_support.h"

namespace {

using namespace capture;

class errno_case : public testing::Test {
 protected:
  void SetUp() override {
    clear_snapshot();
    capture_debug = 0;
    tolmarix_preload_value = "";
    log_path_ = dir_.file("build.log");
    bin_ = dir_.mkdir("bin");
    // A fatal failure here makes googletest skip the test body, so no test runs with a missing
    // translator.
    ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin_ + "/tolmarix-translate").c_str()));
    setenv("TOLMARIX_OUTPUT", log_path_.c_str(), 1);
    setenv("TOLMARIX_BIN", bin_.c_str(), 1);
    unsetenv("TOLMARIX_DISENGAGE_EXES");
    build_log_reset();
  }
  void TearDown() override {
    build_log_close();
    // The list includes variables that only the tests set, because an ASSERT can leave a test
    // before its own unsetenv calls.
    for (const char* v : {"TOLMARIX_SITE_CC", "TOLMARIX_OUTPUT", "TOLMARIX_BIN", "TOLMARIX_DEBUG", "TOLMARIX_DISENGAGE_EXES"})
      unsetenv(v);
    capture_debug = 0;
    build_log_path = nullptr;
  }
  tsupport::temp_dir dir_;
  std::string log_path_, bin_;
};

TEST_F(errno_case, start_up_leaves_errno_as_it_found_it) {
  tsupport::fake_libc fake;  // restores the real-function pointers afterwards
  // EILSEQ is a nonzero marker: both a reset to 0 and a leftover ENOENT from a failed open would
  // show.
  errno = EILSEQ;
  capture_init();
  EXPECT_EQ(EILSEQ, errno);
}

TEST_F(errno_case, a_successful_spawn_leaves_errno_as_the_caller_had_it_on_every_path) {
  struct row {
    const char* name;
    const char* site_cc;
    bool debug;
    const char* disengage;
  };
  const std::string prog = tsupport::helper_path("dump_child");
  const row rows[] = {
      {"plain", "ft-no-such-cc", false, nullptr},
      {"traced", "ft-no-such-cc", true, nullptr},
      {"disengaged", "ft-no-such-cc", true, "dump_child"},
  };
  for (const row& r : rows) {
    for (const char* entry : {"posix_spawn", "posix_spawnp"}) {
      SCOPED_TRACE(std::string(r.name) + " " + entry);
      setenv("TOLMARIX_SITE_CC", r.site_cc, 1);
      if (r.debug) setenv("TOLMARIX_DEBUG", "1", 1);
      if (r.disengage) setenv("TOLMARIX_DISENGAGE_EXES", r.disengage, 1);
      // A new fake for each pass starts with no recorded calls, so the size check below counts
      // this spawn alone.
      tsupport::fake_libc fake;
      fake.script = {0};
      std::vector<std::string> args = {"dump_child", "x"};
      std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
      tsupport::env_block env{"PATH=/usr/bin:/bin", "TOLMARIX_IS_COMPILER=0"};
      pid_t pid = -1;
      // Set last, because setenv and the allocations above may change errno themselves.
      errno = EILSEQ;
      int rc = std::string(entry) == "posix_spawn"
                   ? capture_posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), env.data())
                   : capture_posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), env.data());
      // Read before the EXPECT macros, which may run code that changes errno.
      int err = errno;
      EXPECT_EQ(0, rc);
      EXPECT_EQ(EILSEQ, err) << strerror(err);
      ASSERT_EQ(1u, fake.calls.size());
      // A row sets these only if it asks for them, so a pass must not leave its own behind for the
      // next.
      unsetenv("TOLMARIX_DEBUG");
      unsetenv("TOLMARIX_DISENGAGE_EXES");
      capture_debug = 0;
    }
  }
}

}  // namespace
