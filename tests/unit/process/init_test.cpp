// Start-up: the snapshot of the suite's variables, the flags derived from it,
// the two environment lookups and the real functions, run against chosen
// environments by swapping environ and calling capture_init directly.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "heap_counter.h"
#include "log/log.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace capture;

// The flags are compared as one value, so a row that expects one flag to be set also checks that
// the other six stayed as they were. The tables fill it by position, so the member order matters.
struct flags {
  int debug, zero_verbosity, compiler, descendant, vfork, top_marked, top_cleared;
  bool operator==(const flags&) const = default;
};
// Lets googletest print a mismatch with names instead of raw bytes. It has to stay in the
// namespace of flags to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& o, const flags& f) {
  return o << "{debug " << f.debug << ", zero " << f.zero_verbosity << ", compiler " << f.compiler
           << ", descendant " << f.descendant << ", vfork " << f.vfork << ", top_marked " << f.top_marked
           << ", top_cleared " << f.top_cleared << "}";
}
// The order must follow the declaration of flags; all members are int, so a swapped pair would
// still compile.
flags current_flags() {
  return {capture_debug, zero_verbosity, in_compiler, in_compiler_descendant, using_vfork,
          top_process_marked, top_process_cleared};
}

// Returns the first match, which for TOLMARIX_SITE_CC is row 16 and not 18. An unknown name is
// recorded as a failure and gives 0, so the caller goes on with a valid index.
std::size_t row_of(const char* name) {
  for (std::size_t i = 0; i < snapshot_row_count; ++i)
    if (strcmp(snapshot_names[i], name) == 0) return i;
  ADD_FAILURE() << "no row " << name;
  return 0;
}

// Runs capture_init as if the process had started with exactly `entries`.
class start_up : public testing::Test {
 protected:
  void SetUp() override {
    log_path = dir.file("build.log");
    forget_start_up();
  }
  void TearDown() override { forget_start_up(); }
  // capture_init sets flags but does not clear them, so everything it derives has to be reset by
  // hand. This runs around each test and again in start_with, which lets one test start up many
  // times in a loop.
  static void forget_start_up() {
    clear_snapshot();
    capture_debug = zero_verbosity = in_compiler = in_compiler_descendant = using_vfork = 0;
    top_process_marked = top_process_cleared = 0;
    top_process_pid = 0;
    build_log_path = nullptr;
    tolmarix_preload_value = nullptr;
    build_log_reset();
  }
  // The live environment afterwards is the test process's own again: setenv on
  // a borrowed array would make glibc realloc the array it owns.
  void start_with(std::vector<std::string> entries) {
    forget_start_up();
    // Kept in the fixture and not in a local, so the entries stay valid after the return; the heap
    // test searches them again.
    env = std::make_unique<tsupport::env_block>(entries);
    char** live = environ;
    environ = env->data();
    capture_init();
    environ = live;
  }
  std::string log() { return tsupport::read_file(log_path); }

  tsupport::temp_dir dir;
  std::string log_path;
  std::unique_ptr<tsupport::env_block> env;
};

// Only its address matters: it marks a pointer that was set before start-up.
int fake_exec(const char*, char* const*) { return -1; }

TEST_F(start_up, derives_each_flag_from_the_first_character_or_presence_of_its_variable) {
  struct row {
    const char* name;
    std::optional<std::string> value;  // nullopt: absent
    flags expected;
  };
  // With TOLMARIX_TOP_PROCESS absent every row also has top_cleared.
  const row rows[] = {
      {"TOLMARIX_IS_COMPILER", std::nullopt, {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER", "", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER", "0", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER", "1", {0, 0, 1, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER", "10", {0, 0, 1, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER", " 1", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER", "yes", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER_DESCENDANT", "", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER_DESCENDANT", "0", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER_DESCENDANT", "1", {0, 0, 0, 1, 0, 0, 1}},
      {"TOLMARIX_IS_COMPILER_DESCENDANT", "10", {0, 0, 0, 1, 0, 0, 1}},
      {"TOLMARIX_USING_VFORK", "", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_USING_VFORK", "0", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_USING_VFORK", "1", {0, 0, 0, 0, 1, 0, 1}},
      {"TOLMARIX_USING_VFORK", "10", {0, 0, 0, 0, 1, 0, 1}},
      {"TOLMARIX_TOP_PROCESS", std::nullopt, {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_TOP_PROCESS", "", {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_TOP_PROCESS", "0", {0, 0, 0, 0, 0, 0, 0}},
      {"TOLMARIX_TOP_PROCESS", "1", {0, 0, 0, 0, 0, 1, 0}},
      {"TOLMARIX_TOP_PROCESS", "10", {0, 0, 0, 0, 0, 1, 0}},
      {"TOLMARIX_TOP_PROCESS", "true", {0, 0, 0, 0, 0, 0, 0}},
      {"TOLMARIX_DEBUG", std::nullopt, {0, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_DEBUG", "", {1, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_DEBUG", "0", {1, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_DEBUG", "1", {1, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_DEBUG_DEPS", "", {1, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_DEBUG_DEPS", "0", {1, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_DEBUG_DEPS", "10", {1, 0, 0, 0, 0, 0, 1}},
      {"TOLMARIX_ZERO_VERBOSITY", "", {0, 1, 0, 0, 0, 0, 1}},
      {"TOLMARIX_ZERO_VERBOSITY", "0", {0, 1, 0, 0, 0, 0, 1}},
      {"TOLMARIX_OUTPUT_ENCODING", "1", {0, 0, 0, 0, 0, 0, 1}},
  };
  // For the compiler flag "10" counts as set because it begins with 1, while " 1" and "yes" do
  // not. For TOLMARIX_DEBUG presence is enough, so even "0" turns it on. TOLMARIX_TOP_PROCESS has
  // three outcomes: a leading 1 marks, absent or empty clears, and other text such as "0" or
  // "true" does neither.
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << (r.value ? "=" + *r.value : " absent"));
    std::vector<std::string> e = {"PATH=/bin", "TOLMARIX_OUTPUT=" + log_path};
    if (r.value) e.push_back(std::string(r.name) + "=" + *r.value);
    start_with(e);
    EXPECT_EQ(r.expected, current_flags());
    // The pid is recorded only by a marked top process; otherwise it keeps the 0 that
    // forget_start_up gave it.
    EXPECT_EQ(r.expected.top_marked ? static_cast<int>(getpid()) : 0, top_process_pid);
  }
}

TEST_F(start_up, writes_the_tracking_line_only_with_debug_on_and_the_top_process_not_cleared) {
  struct row {
    std::vector<std::string> vars;
    bool tracked;
  };
  const row rows[] = {
      {{"TOLMARIX_DEBUG=1"}, false},
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS="}, false},
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=0"}, true},
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1"}, true},
      {{"TOLMARIX_DEBUG=", "TOLMARIX_TOP_PROCESS=10"}, true},
      {{"TOLMARIX_DEBUG=0", "TOLMARIX_TOP_PROCESS=1"}, true},
      {{"TOLMARIX_DEBUG_DEPS=x", "TOLMARIX_TOP_PROCESS=1"}, true},
      {{"TOLMARIX_DEBUG_DEPS=", "TOLMARIX_TOP_PROCESS=1"}, true},
      {{"TOLMARIX_TOP_PROCESS=1"}, false},
      {{"TOLMARIX_TOP_PROCESS=1", "TOLMARIX_IS_COMPILER=1", "TOLMARIX_IS_COMPILER_DESCENDANT=10"}, false},
      {{"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1", "TOLMARIX_IS_COMPILER=0", "TOLMARIX_USING_VFORK=1"}, true},
      {{"TOLMARIX_ZERO_VERBOSITY=1", "TOLMARIX_TOP_PROCESS=1"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.vars));
    unlink(log_path.c_str());
    std::vector<std::string> e = {"TOLMARIX_OUTPUT=" + log_path};
    e.insert(e.end(), r.vars.begin(), r.vars.end());
    start_with(e);
    EXPECT_EQ(r.tracked ? "[CAPTURE] Tracking new build process\n" : "", log());
    EXPECT_EQ(-1, build_log_fd);  // closed again before the program runs
  }
}

TEST_F(start_up, keeps_errno_as_it_found_it) {
  errno = E2BIG;
  // The tracking line fails to open an empty log path (ENOENT inside).
  testing::internal::CaptureStderr();
  start_with({"TOLMARIX_DEBUG=1", "TOLMARIX_TOP_PROCESS=1"});
  // Read before the captured output is fetched, because that reads a file and may change errno. A
  // start-up that did not restore errno would show ENOENT here.
  int after = errno;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(E2BIG, after);
  EXPECT_EQ("[ERROR] capture (open bl): cannot write : No such file or directory\n", err);
}

TEST_F(start_up, copies_each_variable_whole_up_to_8191_characters) {
  struct row {
    std::size_t entry_chars;  // length of NAME=value
    std::size_t saved;
    bool cut;
  };
  // The lengths sit on both sides of the limit. They include the 13 characters of the prefix, so
  // the first row has 8177 letters of value. An entry of exactly 8191 is whole and must not be
  // flagged as cut; one of 8192 loses its last character and must be.
  const row rows[] = {{8190, 8190, false}, {8191, 8191, false}, {8192, 8191, true}, {20000, 8191, true}};
  const std::string prefix = "TOLMARIX_BIN=";
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry_chars);
    std::string entry = prefix + std::string(r.entry_chars - prefix.size(), 'b');
    start_with({entry});
    std::size_t i = row_of("TOLMARIX_BIN");
    EXPECT_EQ(r.saved, strlen(snapshot_row_text(i)));
    EXPECT_EQ(r.saved, snapshot_len[i]);
    EXPECT_EQ(0, memcmp(snapshot_row_text(i), entry.data(), r.saved));
    EXPECT_EQ(r.cut, snapshot_cut[i]);
  }
}

TEST_F(start_up, fills_both_site_compiler_rows_and_leaves_absent_rows_empty) {
  start_with({"TOLMARIX_SITE_CC=gcc;cc", "TOLMARIX_EMIT=/e", "OTHER=1"});
  std::vector<std::size_t> site;
  for (std::size_t i = 0; i < snapshot_row_count; ++i)
    if (strcmp(snapshot_names[i], "TOLMARIX_SITE_CC") == 0) site.push_back(i);
  // The name occurs twice in the table, so a fill that stopped at the first match would leave row
  // 18 empty.
  ASSERT_EQ((std::vector<std::size_t>{16, 18}), site);
  EXPECT_STREQ("TOLMARIX_SITE_CC=gcc;cc", snapshot_row_text(16));
  EXPECT_STREQ("TOLMARIX_SITE_CC=gcc;cc", snapshot_row_text(18));
  EXPECT_STREQ("TOLMARIX_EMIT=/e", snapshot_row_text(row_of("TOLMARIX_EMIT")));
  EXPECT_STREQ("", snapshot_row_text(row_of("TOLMARIX_BIN")));
  // The presence index: readers skip a row at 0 without touching its page.
  EXPECT_EQ(0u, snapshot_len[row_of("TOLMARIX_BIN")]);
  EXPECT_EQ(strlen("TOLMARIX_SITE_CC=gcc;cc"), snapshot_len[16]);
  EXPECT_EQ(strlen("TOLMARIX_SITE_CC=gcc;cc"), snapshot_len[18]);
  // snapshot_row_text gives the whole NAME=value, snapshot_value only what follows the equals
  // sign; for an absent row both are empty texts.
  EXPECT_STREQ("", snapshot_value(row_of("TOLMARIX_BIN")));
  EXPECT_STREQ("/e", snapshot_value(row_of("TOLMARIX_EMIT")));
}

TEST_F(start_up, gives_empty_texts_not_nulls_for_an_absent_preload_value_and_log_path) {
  start_with({"PATH=/bin"});
  // start_with sets both pointers to null first, so a non-null value here comes from capture_init.
  ASSERT_NE(nullptr, tolmarix_preload_value);
  EXPECT_STREQ("", tolmarix_preload_value);
  ASSERT_NE(nullptr, build_log_path);
  EXPECT_STREQ("", build_log_path);
  start_with({"TOLMARIX_LD_PRELOAD=/lib/libtolmarix-capture.so", "TOLMARIX_OUTPUT=/x/log"});
  EXPECT_STREQ("/lib/libtolmarix-capture.so", tolmarix_preload_value);
  EXPECT_STREQ("/x/log", build_log_path);
}

TEST_F(start_up, rows_rewritten_past_the_arena_keep_every_other_row_whole) {
  // Rows share one arena; rewrites with longer texts use it up and it is
  // packed again. Every row must still read back its own last text.
  std::vector<std::string> last(snapshot_row_count);
  // Each round rewrites every third row, so a row gets a new text 40 times. The lengths go up and
  // down: the value of row 1 has 6971 characters in round 7 and 902 in round 10.
  for (int round = 0; round < 120; ++round) {
    for (std::size_t r = round % 3; r < snapshot_row_count; r += 3) {
      std::size_t len = 1 + (round * 977 + r * 131) % 9000;  // some past 8191: cut
      last[r] = std::string(snapshot_names[r]) + "=" + std::string(len, static_cast<char>('a' + r % 26));
      set_snapshot_row(r, last[r].c_str());
    }
    // Gives row 5 an empty value between its turns in rounds 59 and 62, so that it shrinks to a
    // bare name and then grows again to a value of 7230 characters.
    if (round == 60) set_snapshot_row(5, "TOLMARIX_DISABLED_SYSCALLS="), last[5] = "TOLMARIX_DISABLED_SYSCALLS=";
  }
  for (std::size_t r = 0; r < snapshot_row_count; ++r) {
    if (last[r].empty()) continue;
    SCOPED_TRACE(r);
    // Longer texts keep their head: the row holds the first snapshot_entry_bytes - 1 characters,
    // and the cut mark below is expected for exactly those rows.
    std::string want = last[r].substr(0, snapshot_entry_bytes - 1);
    EXPECT_EQ(want, std::string(snapshot_row_text(r)));
    EXPECT_EQ(want.size(), snapshot_len[r]);
    EXPECT_EQ(last[r].size() > snapshot_entry_bytes - 1, snapshot_cut[r]);
  }
  clear_snapshot();
  EXPECT_STREQ("", snapshot_row_text(0));
  EXPECT_EQ(0u, snapshot_len[0]);
}

TEST_F(start_up, a_second_run_never_clears_a_flag_or_an_absent_row) {
  start_with({"TOLMARIX_IS_COMPILER=1", "TOLMARIX_BIN=/first"});
  // start_with cannot be used for the second run, as it would first wipe the flag and the row that
  // have to survive. The new environment names neither of them.
  env = std::make_unique<tsupport::env_block>(std::vector<std::string>{"TOLMARIX_EMIT=/e"});
  char** live = environ;
  environ = env->data();
  capture_init();
  environ = live;
  EXPECT_EQ(1, in_compiler);
  EXPECT_STREQ("TOLMARIX_BIN=/first", snapshot_row_text(row_of("TOLMARIX_BIN")));
  EXPECT_STREQ("TOLMARIX_EMIT=/e", snapshot_row_text(row_of("TOLMARIX_EMIT")));
}

TEST_F(start_up, looks_up_only_execve_and_each_other_real_function_at_its_first_use) {
  orig_execv = nullptr;
  orig_execvp = reinterpret_cast<execv_fn>(&fake_exec);
  orig_execve = nullptr;
  orig_posix_spawn = nullptr;
  orig_posix_spawnp = nullptr;
  orig_vfork = nullptr;
  start_with({"PATH=/bin"});
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "execve"), reinterpret_cast<void*>(orig_execve));  // for fork children
  for (void* fn : {reinterpret_cast<void*>(orig_execv), reinterpret_cast<void*>(orig_posix_spawn),
                   reinterpret_cast<void*>(orig_posix_spawnp), reinterpret_cast<void*>(orig_vfork)})
    EXPECT_EQ(nullptr, fn);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "execv"), reinterpret_cast<void*>(real_execv()));
  EXPECT_EQ(reinterpret_cast<execv_fn>(&fake_exec), real_execvp());  // one already set stays
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "execve"), reinterpret_cast<void*>(real_execve()));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "posix_spawn"), reinterpret_cast<void*>(real_posix_spawn()));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "posix_spawnp"), reinterpret_cast<void*>(real_posix_spawnp()));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "execve"), reinterpret_cast<void*>(orig_execve));
  start_with({"PATH=/bin", "TOLMARIX_USING_VFORK=1"});
  EXPECT_EQ(nullptr, reinterpret_cast<void*>(orig_vfork));  // vfork.S enters the kernel's itself
  orig_execvp = nullptr;
  resolve_real_functions();
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "execvp"), reinterpret_cast<void*>(orig_execvp));
}

TEST_F(start_up, stops_with_its_message_when_a_required_real_function_is_missing) {
  // Set by hand, because capture_init does not run in this test and SetUp left the path null.
  build_log_path = log_path.c_str();
  void* p = nullptr;
  // The statement runs in a child process, so the abort does not end the test binary and the
  // parent can read the log the child wrote.
  EXPECT_EXIT(resolve_real_function("no_such_function_xyz", &p), testing::KilledBySignal(SIGABRT),
              "^\\[ERROR\\] capture cannot override syscall: .*no_such_function_xyz.*\n$");
  std::string l = log();
  // The text after the prefix comes from the dynamic loader and can vary, so only the prefix, the
  // function name and the final newline are checked.
  EXPECT_EQ(0u, l.rfind("[ERROR] capture cannot override syscall: ", 0)) << l;
  EXPECT_NE(std::string::npos, l.find("no_such_function_xyz")) << l;
  EXPECT_EQ('\n', l.empty() ? 0 : l.back());
}

TEST_F(start_up, notes_a_missing_optional_function_only_when_debugging) {
  build_log_path = log_path.c_str();
  // Debugging is still off here. The comparison with the whole log below proves that this call
  // wrote nothing.
  note_missing_function("posix_spawnp");
  capture_debug = 1;
  note_missing_function("posix_spawn");
  build_log_close();
  EXPECT_EQ("[" + std::to_string(getpid()) + "] Ignoring missing syscall: posix_spawn\n", log());
}

TEST(find_env_entry, returns_the_first_element_that_names_the_variable_exactly) {
  // Element 0 begins with the name TOLMARIX_OUTPUT but goes on with an underscore, so the search
  // must pass it by. It then stops at element 2 and does not reach the duplicate at element 4.
  tsupport::env_block e{"TOLMARIX_OUTPUT_ENCODING=u", "A=", "TOLMARIX_OUTPUT=/log", "AB=1", "TOLMARIX_OUTPUT=/2"};
  char** v = e.data();
  struct row {
    const char* name;
    char* const* expected;
  };
  const row rows[] = {
      {"TOLMARIX_OUTPUT", v + 2}, {"A", v + 1}, {"AB", v + 3},
      {"TOLMARIX_OUT", nullptr},  {"B", nullptr}, {"TOLMARIX_OUTPUT_ENCODING", v},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Compares addresses: the result is the slot in the array, not the text it points to.
    EXPECT_EQ(r.expected, find_env_entry(r.name, v));
  }
  // A null array and one without entries both mean not found.
  EXPECT_EQ(nullptr, find_env_entry("A", nullptr));
  tsupport::env_block empty{};
  EXPECT_EQ(nullptr, find_env_entry("A", empty.data()));
}

TEST_F(start_up, cached_getenv_keeps_start_up_values_and_reads_everything_else_live) {
  start_with({"TOLMARIX_BIN=/start/bin", "TOLMARIX_OUTPUT=/start/log", "TOLMARIX_DEBUG="});
  // The program now changes its environment.
  setenv("TOLMARIX_BIN", "/changed", 1);
  setenv("TOLMARIX_EMIT", "/live/emit", 1);
  setenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE", "64k", 1);
  // TOLMARIX_BIN had a value at start-up, so neither the change above nor the removal below is
  // seen. TOLMARIX_EMIT was absent then, so its row is empty and the live value is used.
  EXPECT_STREQ("/start/bin", cached_getenv("TOLMARIX_BIN"));
  unsetenv("TOLMARIX_BIN");
  EXPECT_STREQ("/start/bin", cached_getenv("TOLMARIX_BIN"));
  EXPECT_STREQ("/live/emit", cached_getenv("TOLMARIX_EMIT"));
  EXPECT_STREQ("64k", cached_getenv("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE"));
  // A variable present but empty still fills its row with the name and equals sign, so the lookup
  // gives an empty text and not null.
  EXPECT_STREQ("", cached_getenv("TOLMARIX_DEBUG"));
  EXPECT_EQ(nullptr, cached_getenv("TOLMARIX_NO_TRANSLATE"));
  // A prefix of a row's name is not that row.
  EXPECT_EQ(nullptr, cached_getenv("TOLMARIX_OUT"));
  setenv("TOLMARIX_OUT", "live-out", 1);
  EXPECT_STREQ("live-out", cached_getenv("TOLMARIX_OUT"));
  // These live in the process's own environment, which TearDown does not reset.
  for (const char* n : {"TOLMARIX_EMIT", "TOLMARIX_JAVA_CMD_LINE_BUF_SIZE", "TOLMARIX_OUT"}) unsetenv(n);
}

TEST_F(start_up, cached_getenv_prefers_the_whole_live_value_to_a_cut_row) {
  const std::string whole = std::string(20000, 'd') + ";last";
  std::string entry = "TOLMARIX_DISENGAGE_EXES=" + whole;
  start_with({entry, "TOLMARIX_OUTPUT=" + log_path});
  ASSERT_TRUE(snapshot_cut[row_of("TOLMARIX_DISENGAGE_EXES")]);
  // start_with has put the process's own environment back, so the full value must be set there
  // too. The row alone has lost the ";last" at the end.
  setenv("TOLMARIX_DISENGAGE_EXES", whole.c_str(), 1);
  begin_intercepted_call();
  const char* v = cached_getenv("TOLMARIX_DISENGAGE_EXES");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(whole, v);
  unsetenv("TOLMARIX_DISENGAGE_EXES");
}

TEST_F(start_up, keeps_short_rows_beside_its_flags_and_moves_every_row_when_a_long_one_comes) {
  start_with({"TOLMARIX_LD_PRELOAD=/x/libc.so", "TOLMARIX_OUTPUT=" + log_path, "TOLMARIX_EMIT=/e"});
  const char* start_arena = snapshot_arena;
  const char* preload = tolmarix_preload_value;
  // The few rows of a start stay in the small arena of the load image.
  EXPECT_EQ(start_arena, snapshot_arena);
  // A row longer than that arena moves all rows; what start-up derived from
  // them follows, and still reads the same.
  const std::string long_bin = "TOLMARIX_BIN=/" + std::string(6000, 'b');
  set_snapshot_row(row_of("TOLMARIX_BIN"), long_bin.c_str());
  EXPECT_NE(start_arena, snapshot_arena);
  EXPECT_EQ(long_bin, snapshot_row_text(row_of("TOLMARIX_BIN")));
  EXPECT_STREQ("TOLMARIX_EMIT=/e", snapshot_row_text(row_of("TOLMARIX_EMIT")));
  EXPECT_STREQ("/x/libc.so", tolmarix_preload_value);
  EXPECT_NE(preload, tolmarix_preload_value);
  EXPECT_EQ(log_path, build_log_path);
  // A start whose rows outgrow the small arena keeps each one whole.
  const std::string long_cc = "TOLMARIX_SITE_CC=" + std::string(5000, 'c');
  start_with({long_cc, long_bin, "TOLMARIX_LD_PRELOAD=/y/libc.so"});
  EXPECT_EQ(long_cc, snapshot_row_text(row_of("TOLMARIX_SITE_CC")));
  EXPECT_EQ(long_bin, snapshot_row_text(row_of("TOLMARIX_BIN")));
  EXPECT_STREQ("/y/libc.so", tolmarix_preload_value);
}

TEST_F(start_up, names_a_cut_row_in_the_log_at_most_once_per_call) {
  const std::string whole = "/" + std::string(9000, 'b');
  // The entry is 13 + 9001 = 9014 characters long, over the limit of 8191, so the row is cut.
  start_with({"TOLMARIX_BIN=" + whole, "TOLMARIX_OUTPUT=" + log_path});
  setenv("TOLMARIX_BIN", whole.c_str(), 1);
  begin_intercepted_call();
  EXPECT_EQ(whole, cached_getenv("TOLMARIX_BIN"));
  EXPECT_EQ(whole, cached_getenv("TOLMARIX_BIN"));
  build_log_close();
  // Taken before the second call starts, so it counts the first call's two lookups, which may log
  // only one line between them.
  auto first = tsupport::grep(tsupport::read_lines(log_path), "TOLMARIX_BIN");
  // A new intercepted call may name the row again, which brings the file to two lines.
  begin_intercepted_call();
  (void)cached_getenv("TOLMARIX_BIN");
  build_log_close();
  unsetenv("TOLMARIX_BIN");
  EXPECT_EQ(1u, first.size());
  EXPECT_EQ(2u, tsupport::grep(tsupport::read_lines(log_path), "TOLMARIX_BIN").size());
}

TEST_F(start_up, looks_variables_up_without_the_heap) {
  start_with({"TOLMARIX_BIN=/b", "TOLMARIX_OUTPUT=" + log_path});
  // Counting covers the three kinds of lookup: a filled row, a name that falls through to the live
  // environment, and a search of a given array. The results go into locals and are checked after
  // the count is read, because the EXPECT macros may allocate.
  tsupport::no_heap_scope scope;
  const char* a = cached_getenv("TOLMARIX_BIN");
  const char* b = cached_getenv("TOLMARIX_TEMP");
  char* const* c = find_env_entry("TOLMARIX_BIN", env->data());
  EXPECT_EQ(0u, scope.allocations());
  EXPECT_STREQ("/b", a);
  EXPECT_EQ(nullptr, b);
  EXPECT_NE(nullptr, c);
}

}  // namespace
