// errno after exec and spawn calls, under the library exactly as bare: the
// C library's spawn child shares its caller's errno, so a failed exec or a
// PATH search that missed before it succeeded shows there, and a plain
// success leaves the caller's value. spawn_errno runs the table of cases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using strings = std::vector<std::string>;

TEST(errno_after_a_call, is_what_the_c_library_leaves_on_success_and_failure) {
  tsupport::temp_dir tmp;
  const std::string bin = tmp.mkdir("bin");
  ASSERT_EQ(0, symlink(tsupport::helper_path("fake_translate").c_str(), (bin + "/tolmarix-translate").c_str()));
  const std::string log = tmp.file("build.log");
  const std::string path = std::string("PATH=") + getenv("PATH");

  auto run_in = [&](const strings& env, const std::string& name) {
    const std::string dir = tmp.mkdir(name);
    auto r = tsupport::run({tsupport::helper_path("spawn_errno"), dir}, env, dir);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    // The scratch directory differs per run; nothing printed names it.
    return r.out;
  };
  const std::string bare = run_in({path, "HOME=/tmp"}, "bare");
  // The table does what it means to: failures name their cause, a success
  // after misses leaves the last miss, a plain success the marker.
  for (const char* line :
       {"spawn_missing ENOENT ENOENT", "spawn_not_executable EACCES EACCES", "spawn_ok 0 EILSEQ",
        "spawnp_first_entry 0 EILSEQ", "spawnp_after_misses 0 EACCES", "spawnp_after_not_executable 0 ENOENT",
        "execv_missing -1 ENOENT", "execve_not_executable -1 EACCES", "execvp_not_executable -1 EACCES"})
    EXPECT_NE(std::string::npos, bare.find(std::string(line) + "\n")) << line << "\n" << bare;

  struct row {
    const char* name;
    std::string site_cc;  // cc.sh: translated in the caller; true: in the started process
    strings extra;
  };
  const row rows[] = {
      {"no compiler", "ft-no-such-cc", {}},
      {"compilers translated", "cc.sh;true", {}},
      {"traced", "cc.sh;true", {"TOLMARIX_DEBUG=1"}},
      {"disengaged", "cc.sh", {"TOLMARIX_DISENGAGE_EXES=true;cc.sh"}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    strings extra = r.extra;
    extra.push_back("TOLMARIX_EMIT=" + tmp.file("emit"));
    extra.push_back("FAKE_TRANSLATE_LOG=" + tmp.file("translate.log"));
    EXPECT_EQ(bare, run_in(tsupport::capture_env(log, r.site_cc, bin, extra), "lib" + std::to_string(n++)));
  }
}

}  // namespace
