// LD_PRELOAD verification: which values name the capture library, which paths
// are bogus and cut, the verification lines, and that the caller's strings are
// never written (cuts land in a copy from the call's pseudoheap).
#include <sys/mman.h>
#include <unistd.h>

#include "decision_fixture.h"

namespace {

using namespace capture;
using dtest::strings;

// Exercises the check of LD_PRELOAD from single strings up to a whole child environment. The lower
// tests hand writable strings to the verifier, the tokenizer and the stripping code, which cut in
// place; the upper ones scan an environment array, where a cut needs the call's heap to hold a
// copy. Reporting and measuring are remembered per intercepted call, so begin_intercepted_call
// marks the point where that memory starts anew. Expected log texts are compared through the
// fixture's log file.
class preload_verify : public dtest::decision_test {};

const std::string ours = "/opt/lib/libcap.so";

TEST_F(preload_verify, verifies_a_value_by_whole_blank_separated_paths_and_cuts_bogus_ones) {
  struct row {
    const char* entry;
    std::string expected;
    // 1 when the expected path is among the paths, and also when the expected path is itself
    // bogus, even if the entry does not contain it, as in the last row.
    int result;
    const char* entry_after;
    bool stripped_line;
  };
  const row rows[] = {
      {"LD_PRELOAD=/opt/lib/libcap.so", ours, 1, "LD_PRELOAD=/opt/lib/libcap.so", false},
      {"LD_PRELOAD=  /opt/lib/libcap.so  ", ours, 1, "LD_PRELOAD=  /opt/lib/libcap.so  ", false},
      {"LD_PRELOAD=/opt/lib/libcap.so.1", ours, 0, "LD_PRELOAD=/opt/lib/libcap.so.1", false},
      {"LD_PRELOAD=/opt/lib/libcap.so:/x/y.so", ours, 0, "LD_PRELOAD=/opt/lib/libcap.so:/x/y.so", false},
      {"LD_PRELOAD=/a.so /b.so", "/a.so /b.so", 0, "LD_PRELOAD=/a.so /b.so", false},
      {"LD_PRELOAD=/x/libcapture-linux64-.so /opt/lib/libcap.so", ours, 1,
       "LD_PRELOAD= /opt/lib/libcap.so", true},
      {"LD_PRELOAD=a.so /y/libcapture-deps-linux64-.so c.so", ours, 0, "LD_PRELOAD=a.so  c.so", true},
      {"LD_PRELOAD=libcapture-linux64-.so", ours, 0, "LD_PRELOAD=", true},
      {"LD_PRELOAD=libcapture-linux64-.so.1 libcapture-linux64-1.so", ours, 0,
       "LD_PRELOAD=libcapture-linux64-.so.1 libcapture-linux64-1.so", false},
      {"LD_PRELOAD=/b/libcapture-linux64-.so", "/b/libcapture-linux64-.so", 1, "LD_PRELOAD=", true},
      {"LD_PRELOAD=", ours, 0, "LD_PRELOAD=", false},
      {"LD_PRELOAD=/other.so", "/x/libcapture-deps-linux64-.so", 1, "LD_PRELOAD=/other.so", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.entry);
    // The stripped line is written once per call, so without a new call here the later rows that
    // cut something would log nothing.
    begin_intercepted_call();
    // A writable copy of the literal, because the verifier cuts the string it is given.
    std::string entry = r.entry;
    EXPECT_EQ(r.result, verify_envstr_value(entry.data(), r.expected.c_str(), " "));
    // Compared as a C string: a cut moves the terminator forward, while the std::string still
    // reports its old size.
    EXPECT_STREQ(r.entry_after, entry.c_str());
    std::vector<std::string> want;
    if (r.stripped_line)
      want.push_back("[CAPTURE] [pid=" + std::to_string(getpid()) +
                     "] Env. var. value verification: stripped bogus libcapture paths from LD_PRELOAD");
    EXPECT_EQ(want, logged("stripped bogus"));
    build_log_close();
    // Empties the log so that the next row sees its own lines and not those of the rows before it.
    truncate(log_path.c_str(), 0);
  }
}

// Four calls run in a fixed order and the log must hold their six lines in that same order. An
// entry without an equals sign yields two lines, the invalid-string one and the usual mismatch,
// and a null expected value also yields two.
TEST_F(preload_verify, writes_the_verification_lines_with_their_exact_texts) {
  const std::string pid = std::to_string(getpid());
  capture_debug = 1;
  std::string empty = "LD_PRELOAD=";
  EXPECT_EQ(0, verify_envstr_value(empty.data(), ours.c_str(), " "));
  std::string bogus_expected = "LD_PRELOAD=/z.so";
  // The bogus expected path counts as verified although the entry holds /z.so, and the log says
  // that it will not be reattached.
  EXPECT_EQ(1, verify_envstr_value(bogus_expected.data(), "/q/libcapture-linux64-.so", " "));
  std::string no_eq = "LD_PRELOAD";
  EXPECT_EQ(0, verify_envstr_value(no_eq.data(), ours.c_str(), " "));
  std::string any = "LD_PRELOAD=/z.so";
  EXPECT_EQ(0, verify_envstr_value(any.data(), nullptr, " "));
  EXPECT_EQ((std::vector<std::string>{
                "Env. var. value verification: expected \"/opt/lib/libcap.so\" but got \"LD_PRELOAD=\"",
                "[CAPTURE] [pid=" + pid +
                    "] Env. var. value verification: ignoring bogus libcapture path "
                    "\"/q/libcapture-linux64-.so\"; will not attempt to reattach it",
                "Invalid env_str in verify_envstr_value: LD_PRELOAD ",
                "Env. var. value verification: expected \"/opt/lib/libcap.so\" but got \"LD_PRELOAD\"",
                "Null string passed to verify_envstr_value",
                "Attempting to rewrite: LD_PRELOAD=/z.so ",
            }),
            log_lines());
}

// The part after the last slash has to equal one of the names in full. A trailing slash leaves
// that part empty, and a leading x or a trailing .1 makes it a different name, so those rows give
// 0.
TEST(is_bogus_libcapture_path, accepts_only_the_two_exact_file_names) {
  struct row {
    const char* path;
    int bogus;
  };
  static constexpr row rows[] = {
      {"libcapture-linux64-.so", 1},     {"/a/b/libcapture-linux64-.so", 1},
      {"libcapture-deps-linux64-.so", 1}, {"/libcapture-deps-linux64-.so", 1},
      {"libcapture-linux64-.so.1", 0},   {"libcapture-linux64-1.so", 0},
      {"libcapture-linux64-.so/", 0},    {"xlibcapture-linux64-.so", 0},
      {"", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.bogus, is_bogus_libcapture_path(r.path));
  }
}

TEST(next_token, returns_each_path_with_its_length_skipping_runs_of_separators) {
  std::string text = "  a bb   ccc ";
  std::vector<std::string> tokens;
  std::size_t len = 0;
  // The previous token and its length go back in to find the next one. The length marks where a
  // token ends, so the string is built from pointer and length.
  for (char* t = next_token(text.data(), ' ', nullptr, &len); t; t = next_token(text.data(), ' ', t, &len))
    tokens.emplace_back(t, len);
  EXPECT_EQ((std::vector<std::string>{"a", "bb", "ccc"}), tokens);
  EXPECT_EQ(0u, len);
  // A nonzero start value shows that a null text resets the length rather than leaving it alone.
  len = 7;
  EXPECT_EQ(nullptr, next_token(nullptr, ' ', nullptr, &len));
  EXPECT_EQ(0u, len);
}

TEST_F(preload_verify, strip_counts_the_bogus_paths_and_finds_an_expected_path_that_is_itself_bogus) {
  std::string value = "/l/libcapture-linux64-.so x.so libcapture-deps-linux64-.so";
  int count = -1;
  // The expected path is one of the two that get cut, so the result 1 shows that being cut does
  // not stop it from counting as found.
  EXPECT_EQ(1, strip_bogus_libcapture_paths(value.data(), "/l/libcapture-linux64-.so", " ", &count));
  EXPECT_EQ(2, count);
  // Both blanks stay behind, which leaves " x.so " with one on either side.
  EXPECT_EQ(" x.so ", std::string(value.c_str()));
}

TEST_F(preload_verify, find_reports_the_last_entry_slot_and_the_last_entry_that_passed) {
  set_preload_value(ours);
  tsupport::env_block env{"A=1", "LD_PRELOAD=" + ours, "B=2", "LD_PRELOAD=/other.so", "C=3"};
  preload_scan scan;
  find_preload_entry(env.data(), &scan, nullptr);
  // The slot follows position alone: index 3 is the last LD_PRELOAD entry although its value fails
  // the check, while the child entry comes from index 1, the last that passed.
  EXPECT_EQ(&env.data()[3], scan.caller_slot);
  EXPECT_EQ(env.data()[1], scan.child_entry);

  // The scan struct still holds the pointers of the previous scan, so this also shows that a null
  // environment clears both fields.
  find_preload_entry(nullptr, &scan, nullptr);
  EXPECT_EQ(nullptr, scan.caller_slot);
  EXPECT_EQ(nullptr, scan.child_entry);
}

TEST_F(preload_verify, cuts_bogus_paths_in_a_copy_and_reports_them_once_per_call) {
  set_preload_value(ours);
  const std::string caller = "LD_PRELOAD=/x/libcapture-linux64-.so " + ours;
  tsupport::env_block env{"A=1", caller};
  char* const caller_string = env.data()[1];

  // What an entry point does: two sizing scans, then the scan of prepare_exec.
  dtest::call_heap h(env.data());
  (void)get_env_pseudoheap_size(env.data());
  preload_scan scan;
  // With a heap the cut lands in a copy, so the child entry must differ from the caller's pointer,
  // which was saved before any scan ran.
  find_preload_entry(env.data(), &scan, &h.heap);

  EXPECT_EQ(caller_string, env.data()[1]);
  EXPECT_EQ(caller, std::string(env.data()[1]));
  ASSERT_NE(nullptr, scan.child_entry);
  EXPECT_NE(caller_string, scan.child_entry);
  EXPECT_EQ("LD_PRELOAD= " + ours, std::string(scan.child_entry));
  // Three scans have met the same bogus path by now, yet one line is logged.
  EXPECT_EQ(1u, logged("stripped bogus libcapture paths").size());

  begin_intercepted_call();  // the next call reports again
  find_preload_entry(env.data(), &scan, nullptr);
  // The log was not emptied in between, so 2 means one line from each call.
  EXPECT_EQ(2u, logged("stripped bogus libcapture paths").size());
}

TEST_F(preload_verify, the_sizing_scan_shows_the_entry_as_the_cut_leaves_it_without_cutting) {
  set_preload_value(ours);
  capture_debug = 1;
  tsupport::env_block env{"LD_PRELOAD=a.so /x/libcapture-linux64-.so b.so"};
  preload_scan scan;
  find_preload_entry(env.data(), &scan, nullptr);
  // Null because neither a.so nor b.so is the expected library. The logged value has two blanks
  // where the bogus path stood, while the caller's string keeps it.
  EXPECT_EQ(nullptr, scan.child_entry);
  EXPECT_EQ("LD_PRELOAD=a.so /x/libcapture-linux64-.so b.so", std::string(env.data()[0]));
  EXPECT_EQ((std::vector<std::string>{"Env. var. value verification: expected \"" + ours +
                                      "\" but got \"LD_PRELOAD=a.so  b.so\""}),
            logged("but got"));
}

// A call remembers what it measured of a caller string; the next call must
// measure again, even when the caller rewrote the same string in place.
TEST_F(preload_verify, each_call_measures_the_caller_string_afresh) {
  set_preload_value(ours);
  char entry[] = "LD_PRELOAD=/x/libcapture-linux64-.so /opt/lib/libcap.so";
  begin_intercepted_call();
  // The entry has 55 characters; without the 25 of the bogus path 30 remain. The copy still needs
  // room for the whole uncut string with its terminator, 56 bytes.
  EXPECT_EQ(strlen("LD_PRELOAD= /opt/lib/libcap.so"), preload_entry_length(entry));
  EXPECT_EQ(sizeof entry, preload_entry_copy_bytes(entry));
  // Overwrites the first 20 of the path's 25 characters, giving /x/other-linux64-.so4-.so. Address
  // and length stay the same, so a measurement kept from the previous call would go unnoticed
  // without the new call below.
  memcpy(entry + 11, "/x/other-linux64-.so", 20);  // same length, nothing bogus any more
  begin_intercepted_call();
  EXPECT_EQ(strlen(entry), preload_entry_length(entry));
  EXPECT_EQ(0u, preload_entry_copy_bytes(entry));
  char* text = nullptr;
  // No heap is passed: with nothing to cut, no copy is needed and the entry verifies as it stands.
  EXPECT_EQ(1, verify_preload_entry(entry, nullptr, &text));
}

// The caller's array and strings in a read-only mapping: any write faults.
TEST_F(preload_verify, never_writes_a_read_only_caller_environment) {
  set_preload_value(ours);
  const std::vector<std::string> entries = {"LD_PRELOAD=/x/libcapture-linux64-.so",
                                            "LD_PRELOAD=/y/libcapture-deps-linux64-.so " + ours,
                                            "TOLMARIX_IS_COMPILER=1", "PATH=/bin"};
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  auto** array = static_cast<char**>(mem);
  // The strings start right behind the array's slots, including the one for the null terminator,
  // so one page protects both pointers and text.
  char* text = reinterpret_cast<char*>(array + entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    memcpy(text, entries[i].c_str(), entries[i].size() + 1);
    array[i] = text;
    text += entries[i].size() + 1;
  }
  array[entries.size()] = nullptr;
  // Protected only after the block is filled; from here on a write by the code under test ends in
  // a fault.
  ASSERT_EQ(0, mprotect(mem, page, PROT_READ));

  dtest::call_heap h(array);
  exec_plan plan;
  // The child gets one LD_PRELOAD entry, the cut second one; the first, which held nothing but a
  // bogus path, is dropped. The compiler marker goes from 1 to 0, and this too must happen outside
  // the read-only page.
  char** child = build_child_env(array, &plan, &h.heap);
  EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD= " + ours, "TOLMARIX_IS_COMPILER=0", "PATH=/bin"}),
            strings(child));
  EXPECT_EQ(entries, strings(array));
  munmap(mem, page);
}

}  // namespace
