// Disengage: the list match with its debug lines, the scrubbed copy of the
// environment, the LD_PRELOAD item removal and the PATH lookups.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "process/process.h"
#include "decision/decision.h"
#include "path/path.h"
#include "heap_counter.h"
#include "log/log.h"
#include "saved_process_state.h"
#include "test_support.h"

namespace {

// The calls' naming as the old call-kind numbers wrote it: 2 searches PATH.
capture::program_naming naming(int kind) {
  // Kinds 0 and 1 both become path, so the tables below may use either for a call that does not
  // search PATH.
  return kind == 2 ? capture::program_naming::searched_file : capture::program_naming::path;
}

using namespace capture;
using tsupport::temp_dir;

// The temp directory may be reached through a symbolic link, while the code under test returns
// realpath results; expected paths have to be built from the resolved form to compare equal. A
// path that cannot be resolved comes back as it was.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

// A null vector and an empty one both give an empty list, so a test that cares about null has to
// compare the pointer itself.
std::vector<std::string> strings(char* const* v) {
  std::vector<std::string> r;
  for (; v && *v; ++v) r.emplace_back(*v);
  return r;
}

// Saves and restores what these tests change: process globals, PATH, cwd.
class disengage_env : public testing::Test {
 protected:
  void SetUp() override {
    root_ = canonical(dir_.path());
    log_ = root_ + "/build.log";
    build_log_path = log_.c_str();
    build_log_reset();
    capture_debug = 0;
    tolmarix_preload_value = "";
    (void)capture_library_path();  // found once, before any heap counting
  }
  void TearDown() override { build_log_close(); }
  // The strings are copied first and the pointers taken afterwards, since growing list_storage_
  // later could move the text they point to. disengage_exes only borrows the array, which stays
  // valid until the next set_list or the end of the fixture.
  void set_list(const std::vector<std::string>& entries) {
    list_storage_ = entries;
    list_.clear();
    for (auto& e : list_storage_) list_.push_back(e.c_str());
    list_.push_back(nullptr);
    disengage_exes = list_.data();
  }
  // Closes the log before reading it, so that the file holds what was written so far.
  std::vector<std::string> log_lines() {
    build_log_close();
    return tsupport::read_lines(log_);
  }
  // A failed assertion here leaves only this helper: the failure is recorded, but the calling test
  // carries on in the old directory.
  void go(const std::string& dir) { ASSERT_EQ(0, chdir(dir.c_str())) << dir; }

  // As the first member it is constructed before the others and destroyed after them, so it holds
  // the state from before SetUp changed anything.
  tsupport::saved_process_state saved_;  // restored after TearDown
  temp_dir dir_;
  std::string root_, log_;

 private:
  std::vector<std::string> list_storage_;
  std::vector<const char*> list_;
};

using should_disengage_test = disengage_env;

// The form of the list entry picks the comparison. A bare name is compared with the file name of
// the program, case included, and an absolute entry with its full path. An entry such as bin/make
// is neither and matches nothing. A relative program has to be turned into a full path before an
// absolute entry can match it.
TEST_F(should_disengage_test, matches_names_by_file_name_and_absolute_entries_as_the_caller_named_them) {
  dir_.write("bin/make", "#!/bin/sh\n", 0755);
  // A working directory without a make in it, so that a match from there can only have come
  // through PATH.
  dir_.mkdir("empty");
  const std::string bin = root_ + "/bin";
  const std::string make = bin + "/make";
  struct row {
    std::vector<std::string> list;
    std::string path;
    int kind;
    std::string cwd;
    std::string path_var;
    int expected;
  };
  const std::vector<row> rows = {
      {{"make"}, make, 1, root_, bin, 1},
      {{"make"}, "make", 2, root_, bin, 1},
      {{"make"}, "./make", 0, bin, bin, 1},
      {{"Make"}, make, 1, root_, bin, 0},
      {{"bin/make"}, make, 1, root_, bin, 0},
      {{"gcc", "make"}, make, 1, root_, bin, 1},
      {{make}, make, 1, root_, bin, 1},
      {{make}, bin + "/../bin/make", 1, root_, bin, 0},  // absolute: compared unchanged
      {{make}, "./make", 1, bin, "/nonexistent", 1},     // relative: realpath
      {{make}, "make", 2, root_ + "/empty", bin, 1},     // execvp: along PATH
      {{make}, "make", 0, root_ + "/empty", bin, 0},     // execv: against the cwd
      {{make}, "make", 0, bin, "/nonexistent", 1},
      {{make}, "make", 2, root_, "bin", 1},              // relative PATH element: realpath
      {{make}, "make", 2, bin, "/nonexistent", 1},       // not on PATH: the cwd
      {{"/elsewhere/make"}, make, 1, root_, bin, 0},
      {{make}, "make", 1, root_ + "/empty", bin, 0},     // missing: realpath fails, no match
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.list.back() << " vs " << r.path << " kind " << r.kind
                                    << " in " << r.cwd << " PATH=" << r.path_var);
    set_list(r.list);
    go(r.cwd);
    // Each row sets the list, the directory and PATH anew, so the order of the rows does not
    // matter.
    setenv("PATH", r.path_var.c_str(), 1);
    EXPECT_EQ(r.expected, should_disengage(r.path.c_str(), naming(r.kind)));
  }
}

TEST_F(should_disengage_test, says_no_and_writes_nothing_without_a_list_or_a_path) {
  // With debugging on, an empty log shows that the function returned before its first trace line,
  // not that tracing was off.
  capture_debug = 1;
  disengage_exes = nullptr;
  EXPECT_EQ(0, should_disengage("/usr/bin/make", naming(2)));
  set_list({"make"});
  EXPECT_EQ(0, should_disengage(nullptr, naming(2)));
  EXPECT_EQ(std::vector<std::string>{}, log_lines());
}

// The order of the lines shows that PATH is searched late. The bare entry gcc is compared with the
// name make and fails; only the absolute entry after it calls for the expansion, so the
// get_executable_path lines stand between the two comparisons. Blank lines are part of what is
// compared.
TEST_F(should_disengage_test, traces_each_comparison_with_the_lines_as_the_log_spells_them) {
  dir_.write("bin/make", "#!/bin/sh\n", 0755);
  const std::string bin = root_ + "/bin";
  set_list({"gcc", bin + "/make"});
  setenv("PATH", bin.c_str(), 1);
  capture_debug = 1;
  EXPECT_EQ(1, should_disengage("make", naming(2)));
  const std::vector<std::string> expected = {
      "disengage orig file:                  'make'",
      "disengage TOLMARIX_DISENAGE_EXES val: 'gcc'",
      "disengage exec comparison string:     'make'",
      "disengage no match",
      "",
      "",
      "",
      "get_executable_path: PATH is: '" + bin + "'",
      "",
      "get_executable_path: Checking: '" + bin + "/make'",
      "get_executable_path: Found executable: '" + bin + "/make'",
      "disengage PATH expansion:             '" + bin + "/make'",
      "disengage TOLMARIX_DISENAGE_EXES val: '" + bin + "/make'",
      "disengage exec comparison string:     '" + bin + "/make'",
      "disengage MATCH!",
      "",
  };
  EXPECT_EQ(expected, log_lines());
}

// The tool exists neither on PATH nor in the working directory, so both ways to a full path fail.
// The counts of 2 show that the second absolute entry starts the search again instead of reusing
// the first failure.
TEST_F(should_disengage_test, retries_a_failed_path_expansion_for_each_absolute_entry_and_skips_failed_realpaths) {
  dir_.mkdir("empty");
  go(root_ + "/empty");
  setenv("PATH", "/nonexistent", 1);
  set_list({"/a/tool", "/b/tool"});
  capture_debug = 1;
  EXPECT_EQ(0, should_disengage("tool", naming(2)));
  auto lines = log_lines();
  EXPECT_EQ(2u, tsupport::grep(lines, "disengage PATH expansion:             '<NULL>'").size());
  EXPECT_EQ(2u, tsupport::grep(lines, "Capture Error: Executable not found. 'tool'").size());
  EXPECT_EQ(2u, tsupport::grep(lines, "disengage ABS expansion:              '").size());
  // realpath failed for both entries: nothing was compared.
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(lines, "comparison string"));
  EXPECT_EQ(std::vector<std::string>{}, tsupport::grep(lines, "no match"));
}

TEST_F(should_disengage_test, looks_up_and_resolves_without_heap) {
  dir_.write("bin/make", "#!/bin/sh\n", 0755);
  const std::string bin = root_ + "/bin";
  set_list({"make-not", bin + "/make"});
  // The first element, rel, does not exist under root_, so the search also passes a relative miss
  // before it finds make in bin.
  setenv("PATH", ("rel:" + bin).c_str(), 1);
  go(root_);
  capture_debug = 1;
  char resolved[PATH_MAX];
  std::size_t allocations = 0;
  {
    tsupport::no_heap_scope scope;
    EXPECT_EQ(1, should_disengage("make", naming(2)));
    // A path that does not exist takes the failing realpath route, which must also do without
    // heap.
    EXPECT_EQ(0, should_disengage("./bin/../bin/make-x", naming(0)));
    EXPECT_NE(nullptr, resolve_full_path("make", resolved));
    allocations = scope.allocations();
  }
  // The results above are checked in every build, but a zero count means something only where
  // allocations are really counted.
  if (tsupport::heap_counter_available()) { EXPECT_EQ(0u, allocations); }
}

// A suite variable is recognised by its whole name followed by an equals sign, so TOLMARIX_BINX=1
// and a bare TOLMARIX_BIN are kept. A preload entry counts as ours only if nothing else would
// remain in it: one that also names /a/libother.so gives 0, because it has to be edited and not
// dropped.
TEST(is_capture_entry, removes_the_suites_snapshot_variables_but_keeps_the_list_and_top_config) {
  // There is no fixture here to restore the global, so the test saves it and puts it back at the
  // end.
  const char* saved = tolmarix_preload_value;
  tolmarix_preload_value = "/x/libcapture.so";
  struct row {
    const char* entry;
    int expected;
  };
  static constexpr row rows[] = {
      {"TOLMARIX_BIN=/opt/bin", 1},
      {"TOLMARIX_OUTPUT=/tmp/log", 1},
      {"TOLMARIX_IS_COMPILER_DESCENDANT=1", 1},
      {"TOLMARIX_LD_PRELOAD=/x/libcapture.so", 1},
      {"TOLMARIX_DISABLE_LOCK_REDIRECTION=", 1},
      {"TOLMARIX_BUILD_COMMAND=make", 1},
      {"TOLMARIX_PREV_XML_CATALOG_FILES=a", 1},
      {"TOLMARIX_TOP_CONFIG=/cfg", 0},
      {"TOLMARIX_DISENGAGE_EXES=make", 0},
      {"TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=8192", 0},
      {"TOLMARIX_BINX=1", 0},
      {"TOLMARIX_BIN", 0},
      {"TOLMARIXLKTMPDIR=/tmp", 0},
      {"PATH=/bin", 0},
      {"LD_PRELOAD=/x/libcapture.so", 1},
      {"LD_PRELOAD=", 1},
      {"LD_PRELOAD=/x/libcapture.so.old", 1},
      {"LD_PRELOAD=/a/libother.so /x/libcapture.so", 0},
      {"SBOX_PRELOAD=/x/libcapture.so", 1},
      {"LD_PRELOADX=/x/libcapture.so", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    EXPECT_EQ(r.expected, is_capture_entry(r.entry));
  }
  EXPECT_EQ(0, is_capture_entry(nullptr));
  tolmarix_preload_value = saved;
}

// Items are cut at any character of the separator string, and an item goes if it contains the
// pattern anywhere, so /x/lib.so.old goes too. The result is 1 when nothing is left after the
// equals sign, even if nothing was there to begin with. With a space as the only separator,
// /a.so:/x/lib.so is a single item and goes whole. If no item matches, the text stays as it was,
// double spaces included.
TEST(remove_matching_items, removes_each_item_holding_the_pattern_with_one_separator) {
  struct row {
    const char* pattern;
    const char* entry;
    const char* separator;
    const char* after;
    int empty;
  };
  static constexpr row rows[] = {
      {"/x/lib.so", "LD_PRELOAD=/a/o.so /x/lib.so", " ", "LD_PRELOAD=/a/o.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/x/lib.so /a/o.so", " ", "LD_PRELOAD=/a/o.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/x/lib.so", " ", "LD_PRELOAD=", 1},
      {"/x/lib.so", "LD_PRELOAD=", " ", "LD_PRELOAD=", 1},
      {"/x/lib.so", "LD_PRELOAD=/x/lib.so.old /b.so", " ", "LD_PRELOAD=/b.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/x/lib.so /x/lib.so /a.so", " ", "LD_PRELOAD=/a.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/a.so /x/lib.so /b.so", " ", "LD_PRELOAD=/a.so /b.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/a.so:/x/lib.so:/b.so", " :", "LD_PRELOAD=/a.so:/b.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/a.so:/x/lib.so", " :", "LD_PRELOAD=/a.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/a.so:/x/lib.so", " ", "LD_PRELOAD=", 1},  // one item for ' '
      {"/x/lib.so", "LD_PRELOAD=/a.so  /b.so", " ", "LD_PRELOAD=/a.so  /b.so", 0},
      {"/x/lib.so", "LD_PRELOAD=/x/lib.so=y", " ", "LD_PRELOAD=", 1},
      {"", "LD_PRELOAD=/x/lib.so", " ", "LD_PRELOAD=/x/lib.so", 0},
      {"/x", "NO_EQUALS_SIGN", " ", "NO_EQUALS_SIGN", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.pattern << " in " << r.entry);
    // The function edits its argument in place, so it needs a writable copy of the literal.
    std::string s = r.entry;
    EXPECT_EQ(r.empty, remove_matching_items(r.pattern, s.data(), r.separator));
    // Compared through c_str() because the edit ends the text with an earlier terminator, while
    // the std::string keeps its old length.
    EXPECT_EQ(std::string(r.after), s.c_str());
  }
  std::string s = "LD_PRELOAD=/x";
  EXPECT_EQ(0, remove_matching_items(nullptr, s.data(), " "));
  EXPECT_EQ(0, remove_matching_items("/x", s.data(), nullptr));
  EXPECT_EQ(0, remove_matching_items("/x", nullptr, " "));
  // Each null argument gives 0, and comparing the whole string shows that none of the three calls
  // changed it.
  EXPECT_EQ("LD_PRELOAD=/x", s);
}

class scrub_capture_env_test : public testing::Test {
 protected:
  void SetUp() override { saved_ = tolmarix_preload_value; }
  void TearDown() override { tolmarix_preload_value = saved_; }
  // Runs one scrub with a pseudoheap of the given size and also checks that the caller's entries
  // are unchanged. With room 0 the area still has 16 bytes, so the heap gets a real address but is
  // told that it has no space.
  std::vector<std::string> scrub(const std::vector<std::string>& env, std::size_t room = 64 * 1024) {
    tsupport::env_block block(env);
    std::vector<char> area(room ? room : 16);
    pseudoheap heap;
    ph_init(&heap, area.data(), static_cast<std::int32_t>(room));
    char** out = scrub_capture_env(block.data(), &heap);
    EXPECT_EQ(env, strings(block.data())) << "the caller's entries were written";
    // The result is copied into strings before block and area go out of scope, since the returned
    // pointers may lead into either of them.
    return strings(out);
  }
  const char* saved_;
};

TEST_F(scrub_capture_env_test, copies_what_the_listed_program_may_see_and_leaves_the_callers_array_alone) {
  tolmarix_preload_value = "/x/libcapture.so";
  const std::vector<std::string> env = {
      "PATH=/bin",
      "TOLMARIX_BIN=/opt/bin",
      "TOLMARIX_TOP_CONFIG=/cfg",
      "TOLMARIX_DISENGAGE_EXES=make",
      "TOLMARIX_BUILD_COMMAND=make all",
      "TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=8192",
      "TOLMARIXLKTMPDIR=/tmp/l",
      "LD_PRELOAD=/a/libother.so /x/libcapture.so",
      "SBOX_PRELOAD=/x/libcapture.so",
      "TOLMARIX_IS_COMPILER=1",
      "HOME=/home/u",
  };
  // Seven of the eleven entries survive, in their old order. LD_PRELOAD loses one item and stays;
  // SBOX_PRELOAD held nothing but our library and goes whole.
  const std::vector<std::string> expected = {
      "PATH=/bin",
      "TOLMARIX_TOP_CONFIG=/cfg",
      "TOLMARIX_DISENGAGE_EXES=make",
      "TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=8192",
      "TOLMARIXLKTMPDIR=/tmp/l",
      "LD_PRELOAD=/a/libother.so",
      "HOME=/home/u",
  };
  EXPECT_EQ(expected, scrub(env));
}

// Both the preload value and the entry may list several libraries, separated by spaces or colons,
// and each library of the value is taken out. The separator in front of a removed item is the one
// that stays: /a/libasan.so:/x/libcapture.so /b/c.so becomes /a/libasan.so:/b/c.so.
TEST_F(scrub_capture_env_test, removes_only_our_preload_items_whatever_separates_them) {
  struct row {
    const char* preload_value;
    std::string entry;
    std::string after;  // empty: the entry goes
  };
  const std::string self = capture_library_path();
  std::vector<row> rows = {
      {"/x/libcapture.so", "LD_PRELOAD=/x/libcapture.so:/a/libfakeroot.so", "LD_PRELOAD=/a/libfakeroot.so"},
      {"/x/libcapture.so", "LD_PRELOAD=/a/libasan.so:/x/libcapture.so /b/c.so", "LD_PRELOAD=/a/libasan.so:/b/c.so"},
      {"/x/libcapture.so", "LD_PRELOAD=/x/libcapture.so", ""},
      {"/x/libcapture.so", "LD_PRELOAD=", ""},
      {"/x/libcapture.so", "LD_PRELOAD=/x/libcapture.so.old", ""},
      {"/x/libcapture.so", "LD_PRELOAD=/a/libother.so", "LD_PRELOAD=/a/libother.so"},
      {"/x/lib1.so /y/lib2.so", "LD_PRELOAD=/y/lib2.so /k.so /x/lib1.so", "LD_PRELOAD=/k.so"},
      {"/x/lib1.so:/y/lib2.so", "SBOX_PRELOAD=/x/lib1.so:/y/lib2.so", ""},
  };
  // If the library's own path could not be found, there is nothing to build these two rows from
  // and they are left out.
  if (!self.empty()) {
    // An empty TOLMARIX_LD_PRELOAD still leaves our own path to go by.
    rows.push_back({"", "LD_PRELOAD=/a/libother.so:" + self, "LD_PRELOAD=/a/libother.so"});
    rows.push_back({"", "LD_PRELOAD=" + self, ""});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.preload_value << " from " << r.entry);
    tolmarix_preload_value = r.preload_value;
    // The entries on either side show that a removed entry leaves no gap and that its neighbours
    // are untouched.
    std::vector<std::string> expected = {"A=1"};
    if (!r.after.empty()) expected.push_back(r.after);
    expected.push_back("B=2");
    EXPECT_EQ(expected, scrub({"A=1", r.entry, "B=2"}));
  }
}

TEST_F(scrub_capture_env_test, gives_null_for_a_null_environment) {
  pseudoheap heap;
  ph_init(&heap, nullptr, 0);
  // Checked as a pointer, because the strings helper would show null and an empty environment
  // alike.
  EXPECT_EQ(nullptr, scrub_capture_env(nullptr, &heap));
  EXPECT_EQ(0u, scrub_room_needed(nullptr));
}

// Cutting an item out needs a copy, and here there is no room for one. The entry then goes as a
// whole, /a/libother.so included, since passing it on uncut would load the capture library into
// the listed program.
TEST_F(scrub_capture_env_test, drops_a_preload_entry_whole_when_its_copy_does_not_fit) {
  tolmarix_preload_value = "/x/libcapture.so";
  const std::vector<std::string> env = {"LD_PRELOAD=/a/libother.so /x/libcapture.so", "B=2"};
  EXPECT_EQ(std::vector<std::string>{"B=2"}, scrub(env, 0));
}

TEST_F(scrub_capture_env_test, needs_no_more_room_than_it_announces_and_no_heap) {
  tolmarix_preload_value = "/x/libcapture.so";
  tsupport::env_block env({"LD_PRELOAD=/a/libother.so /x/libcapture.so", "SBOX_PRELOAD=/b.so:/x/libcapture.so",
                           "TOLMARIX_BIN=/b", "C=3"});
  // The area gets exactly the announced size. If that were too small, a preload entry would be
  // dropped and the expected list below would not match.
  std::size_t room = scrub_room_needed(env.data());
  std::vector<char> area(room);
  pseudoheap heap;
  ph_init(&heap, area.data(), static_cast<std::int32_t>(room));
  tsupport::no_heap_scope scope;
  char** out = scrub_capture_env(env.data(), &heap);
  // Read before the comparison, because building the string vectors allocates while the scope is
  // still open.
  std::size_t allocations = scope.allocations();
  EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD=/a/libother.so", "SBOX_PRELOAD=/b.so", "C=3"}), strings(out));
  if (tsupport::heap_counter_available()) { EXPECT_EQ(0u, allocations); }
}

// The array and its strings share one page that is made read-only before the call, so a write to
// either ends the test with a fault instead of passing unseen.
TEST_F(scrub_capture_env_test, reads_a_read_only_caller_array_without_faulting) {
  tolmarix_preload_value = "/x/libcapture.so";
  const std::vector<std::string> env = {"LD_PRELOAD=/a/libother.so:/x/libcapture.so", "TOLMARIX_BIN=/b", "C=3"};
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  auto** array = static_cast<char**>(mem);
  // Room for eight pointers is kept in front of the text; three entries and the terminator use
  // four of them.
  char* text = static_cast<char*>(mem) + 8 * sizeof(char*);
  for (std::size_t i = 0; i < env.size(); ++i) {
    array[i] = text;
    memcpy(text, env[i].c_str(), env[i].size() + 1);
    text += env[i].size() + 1;
  }
  array[env.size()] = nullptr;
  ASSERT_EQ(0, mprotect(mem, page, PROT_READ));
  std::vector<char> area(scrub_room_needed(array));
  pseudoheap heap;
  ph_init(&heap, area.data(), static_cast<std::int32_t>(area.size()));
  EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD=/a/libother.so", "C=3"}), strings(scrub_capture_env(array, &heap)));
  EXPECT_EQ(env, strings(array));
  // The page is released last because entries that were not edited may still point into it.
  munmap(mem, page);
}

using scrub_full_test = disengage_env;

TEST_F(scrub_full_test, keeps_what_fits_child_envp_and_warns_about_the_rest) {
  std::vector<std::string> env;
  for (int i = 0; i < 8200; ++i) env.push_back(tsupport::cat("V", i, "=1"));
  tsupport::env_block block(env);
  pseudoheap heap;
  ph_init(&heap, nullptr, 0);
  auto out = strings(scrub_capture_env(block.data(), &heap));
  ASSERT_EQ(child_env_slots - 1, out.size());
  EXPECT_EQ("V8190=1", out.back());
  EXPECT_EQ(std::vector<std::string>{"[WARNING] capture: child environment full; 9 of the caller's entries were dropped"},
            log_lines());
}

using get_executable_path_test = disengage_env;

TEST_F(get_executable_path_test, takes_the_first_executable_regular_file_along_path) {
  dir_.write("a/gcc", "not executable\n", 0644);
  dir_.mkdir("b/gcc");
  dir_.write("c/gcc", "#!/bin/sh\n", 0755);
  dir_.write("d/gcc", "#!/bin/sh\n", 0755);
  dir_.write("here/gcc", "#!/bin/sh\n", 0755);
  // With its slash this directory is 8201 characters long, more than the 8192-byte result buffer
  // can hold.
  const std::string long_dir = "/" + std::string(8200, 'x');
  std::string many_short;
  while (many_short.size() < 9000) many_short += "/nonexistent:";
  struct row {
    std::string path_var;
    std::string expected;  // empty: not found
  };
  // Directory a holds a gcc that is not executable and b a directory of that name, so the search
  // has to go on to c and stop before d. An empty element gives the bare name gcc, without a
  // leading dot and slash. An entirely empty PATH finds nothing, although the working directory
  // has an executable gcc.
  const std::vector<row> rows = {
      {root_ + "/a:" + root_ + "/b:" + root_ + "/c:" + root_ + "/d", root_ + "/c/gcc"},
      {root_ + "/a::" + root_ + "/d", "gcc"},  // the empty element is the current directory
      {":" + root_ + "/d", "gcc"},
      {root_ + "/a:", "gcc"},
      {"c", "c/gcc"},
      {"", ""},
      {root_ + "/a:" + root_ + "/b", ""},
      {long_dir + ":" + root_ + "/d", root_ + "/d/gcc"},  // only the oversized candidate is passed over
      {many_short + root_ + "/d", root_ + "/d/gcc"},
  };
  go(root_ + "/here");
  for (const row& r : rows) {
    SCOPED_TRACE(r.path_var.substr(0, 200));
    setenv("PATH", r.path_var.c_str(), 1);
    // The relative element c exists only under root_, so this row changes directory and goes back
    // afterwards.
    if (r.path_var == "c") go(root_);
    char out[8192];
    const char* found = get_executable_path("gcc", out);
    EXPECT_EQ(r.expected, found ? found : "");
    if (r.path_var == "c") go(root_ + "/here");
  }
}

// An unset PATH differs from an empty one, which finds nothing. The working directory has its own
// sh and a tool found nowhere else, so a search that included it would return one of them.
TEST_F(get_executable_path_test, searches_the_c_librarys_default_list_when_path_is_unset_never_the_cwd) {
  dir_.write("here/sh", "#!/bin/sh\n", 0755);
  dir_.write("here/only_here_tool", "#!/bin/sh\n", 0755);
  go(root_ + "/here");
  unsetenv("PATH");
  char out[8192];
  const char* found = get_executable_path("sh", out);
  EXPECT_EQ("/bin/sh", std::string(found ? found : ""));
  EXPECT_EQ(nullptr, get_executable_path("only_here_tool", out));
}

TEST_F(get_executable_path_test, logs_the_miss_even_without_debugging) {
  // SetUp left debugging off, so the single line expected below is written regardless of that
  // setting.
  setenv("PATH", "", 1);
  char out[8192];
  EXPECT_EQ(nullptr, get_executable_path("cc", out));
  EXPECT_EQ(std::vector<std::string>{"Capture Error: Executable not found. 'cc'"}, log_lines());
}

// A name with a slash is checked where it points, and PATH plays no part. Unlike a failed search,
// a file that is missing or not executable writes nothing to the log.
TEST_F(get_executable_path_test, checks_a_name_with_a_slash_without_searching) {
  dir_.write("bin/tool", "#!/bin/sh\n", 0755);
  dir_.write("bin/plain", "text\n", 0644);
  setenv("PATH", "/nonexistent", 1);
  char out[8192];
  const std::string tool = root_ + "/bin/tool";
  // The text is read from out and not from the returned pointer, which shows that the path is also
  // copied into the caller's buffer.
  EXPECT_EQ(tool, std::string(get_executable_path(tool.c_str(), out) ? out : ""));
  EXPECT_EQ(nullptr, get_executable_path((root_ + "/bin/plain").c_str(), out));
  EXPECT_EQ(nullptr, get_executable_path((root_ + "/bin/missing").c_str(), out));
  EXPECT_EQ(std::vector<std::string>{}, log_lines());
}

TEST_F(get_executable_path_test, resolve_full_path_canonicalises_the_program_found) {
  dir_.write("bin/tool", "#!/bin/sh\n", 0755);
  // The directory has to exist because realpath follows each component, sub included, before it
  // drops the two dots.
  dir_.mkdir("sub");
  setenv("PATH", (root_ + "/sub/../bin").c_str(), 1);
  char resolved[PATH_MAX];
  EXPECT_EQ(root_ + "/bin/tool", std::string(resolve_full_path("tool", resolved) ? resolved : ""));
  // From here ../bin/tool leads to the same file, so a path relative to the working directory must
  // resolve to the same result as the PATH search.
  go(root_ + "/sub");
  EXPECT_EQ(root_ + "/bin/tool", std::string(resolve_full_path("../bin/tool", resolved) ? resolved : ""));
  EXPECT_EQ(nullptr, resolve_full_path("missing_tool", resolved));
}

}  // namespace
