// The child's environment: the LD_PRELOAD choice (restore, prepend, keep) on
// the loader's entry, the snapshot rows restored in table order, the caller's
// entries, the markers, the 8192-slot bound and the assertion messages.
#include <unistd.h>

#include <memory>

#include "decision_fixture.h"

namespace {

using namespace capture;
using dtest::strings;

// Checks the environment array that build_child_env makes for a new process from the caller's
// entries, the snapshot rows and this call's plan. The result has a fixed order: restored rows,
// then one LD_PRELOAD entry, then the caller's other entries in their own order, with a seen
// marker ahead of them when a path is given. Tests set the snapshot, the preload value and the
// process flags, then call build or build_child_env and compare strings, addresses or log lines.
// Caller strings are never edited; changed entries are new strings from the call's heap.
class child_env : public dtest::decision_test {
 protected:
  // Makes a new heap for each call, sized from envp, and keeps it in the fixture so that the array
  // stays usable after the return. translated overrides plan.compile; the plan's other fields pass
  // through. No path is given, so these results carry no seen marker.
  std::vector<std::string> build(char* const* envp, int translated = 0, exec_plan plan = {}) {
    heap_ = std::make_unique<dtest::call_heap>(envp);
    plan.compile = translated != 0;
    char** out = build_child_env(envp, &plan, &heap_->heap);
    EXPECT_NE(child_envp, out);  // the call's own array, from its pseudoheap
    last_ = out;
    return strings(out);
  }
  std::unique_ptr<dtest::call_heap> heap_;
  // The raw array behind the last result, for checks that need addresses or slots that the copied
  // strings cannot show.
  char** last_ = nullptr;
};

const std::string ours = "/opt/lib/libcap.so";

TEST_F(child_env, builds_each_case_of_the_preload_choice_and_the_restored_rows) {
  struct row {
    const char* what;
    std::vector<std::string> snapshot;
    std::string preload_value;
    // Passes a null pointer instead of an empty block, which build_child_env must accept.
    bool null_env;
    std::vector<std::string> env;
    std::vector<std::string> child;
  };
  const std::vector<std::string> out_row = {"TOLMARIX_OUTPUT=/log"};
  // When LD_PRELOAD appears twice, the last entry decides and one entry comes out. Cutting a bogus
  // path leaves the separating space, hence "LD_PRELOAD= " before our library in the kept case. A
  // snapshot row is restored only if the caller has no entry with exactly that name and an '='; an
  // empty value is enough to count.
  const row rows[] = {
      {"no LD_PRELOAD: restored after the rows, before the caller's entries", out_row, ours, false,
       {"PATH=/bin", "HOME=/h"},
       {"TOLMARIX_OUTPUT=/log", "LD_PRELOAD=" + ours, "PATH=/bin", "HOME=/h"}},
      {"empty entry: restored, the empty entry not copied", out_row, ours, false,
       {"A=1", "LD_PRELOAD=", "B=2"},
       {"TOLMARIX_OUTPUT=/log", "LD_PRELOAD=" + ours, "A=1", "B=2"}},
      {"only a bogus path: emptied by the cut, then restored", {}, ours, false,
       {"LD_PRELOAD=/x/libcapture-linux64-.so", "A=1"},
       {"LD_PRELOAD=" + ours, "A=1"}},
      {"foreign library: ours prepended", {}, ours, false,
       {"A=1", "LD_PRELOAD=libother.so"},
       {"LD_PRELOAD=" + ours + " libother.so", "A=1"}},
      {"ours among others: the caller's text, moved forward", out_row, ours, false,
       {"A=1", "LD_PRELOAD=/a.so " + ours, "B=2"},
       {"TOLMARIX_OUTPUT=/log", "LD_PRELOAD=/a.so " + ours, "A=1", "B=2"}},
      {"bogus path beside ours: kept as cut", {}, ours, false,
       {"LD_PRELOAD=/y/libcapture-deps-linux64-.so " + ours},
       {"LD_PRELOAD= " + ours}},
      {"empty preload value: restored as the bare name", {}, "", false,
       {"A=1"},
       {"LD_PRELOAD=", "A=1"}},
      {"null envp: the rows and LD_PRELOAD only", {"TOLMARIX_BIN=/b", "TOLMARIX_TEMP=/t"}, ours, true,
       {},
       {"TOLMARIX_BIN=/b", "TOLMARIX_TEMP=/t", "LD_PRELOAD=" + ours}},
      {"changed variable keeps the caller's value, removed one comes back",
       {"TOLMARIX_BIN=/old", "TOLMARIX_TEMP=/t"}, ours, false,
       {"TOLMARIX_BIN=/new", "X=1"},
       {"TOLMARIX_TEMP=/t", "LD_PRELOAD=" + ours, "TOLMARIX_BIN=/new", "X=1"}},
      {"defined with an empty value counts as defined", {"TOLMARIX_BIN=/old", "TOLMARIX_NO_EMIT="}, ours,
       false, {"TOLMARIX_BIN="},
       {"TOLMARIX_NO_EMIT=", "LD_PRELOAD=" + ours, "TOLMARIX_BIN="}},
      {"a longer name or a bare name does not define the row", {"TOLMARIX_BIN=/b"}, ours, false,
       {"TOLMARIX_BINX=1", "TOLMARIX_BIN"},
       {"TOLMARIX_BIN=/b", "LD_PRELOAD=" + ours, "TOLMARIX_BINX=1", "TOLMARIX_BIN"}},
      {"site compilers stand in two rows", {"TOLMARIX_SITE_CC=cc", "TOLMARIX_PATHLESS_CONFIGS_FILE=/p"}, ours,
       false, {},
       {"TOLMARIX_SITE_CC=cc", "TOLMARIX_PATHLESS_CONFIGS_FILE=/p", "TOLMARIX_SITE_CC=cc",
        "LD_PRELOAD=" + ours}},
      {"two entries, ours last: one entry, ours", {}, ours, false,
       {"LD_PRELOAD=/other.so", "A=1", "LD_PRELOAD=" + ours},
       {"LD_PRELOAD=" + ours, "A=1"}},
      {"two entries, another last: ours prepended to the loader's", {}, ours, false,
       {"LD_PRELOAD=" + ours, "A=1", "LD_PRELOAD=/other.so"},
       {"LD_PRELOAD=" + ours + " /other.so", "A=1"}},
      {"two entries, the last empty: restored", {}, ours, false,
       {"LD_PRELOAD=" + ours + " /o.so", "LD_PRELOAD="},
       {"LD_PRELOAD=" + ours}},
      {"no marker anywhere: none added", {}, ours, false,
       {"A=1"},
       {"LD_PRELOAD=" + ours, "A=1"}},
      {"markers rewritten where present, only the first of each",
       {"TOLMARIX_TOP_PROCESS=1"}, ours, false,
       {"TOLMARIX_IS_COMPILER=1", "LD_PRELOAD=/other.so", "TOLMARIX_IS_COMPILER=1",
        "TOLMARIX_IS_COMPILER_DESCENDANT=1"},
       {"TOLMARIX_TOP_PROCESS=0", "LD_PRELOAD=" + ours + " /other.so", "TOLMARIX_IS_COMPILER=0",
        "TOLMARIX_IS_COMPILER=1", "TOLMARIX_IS_COMPILER_DESCENDANT=0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows of the previous case would otherwise be restored into this one.
    dtest::clear_snapshot();
    set_snapshot(r.snapshot);
    set_preload_value(r.preload_value);
    begin_intercepted_call();
    tsupport::env_block env(r.env);
    // Copied before the build, so that a change made in place to the caller's strings shows up in
    // the comparison below.
    const std::vector<std::string> before = strings(env.data());
    EXPECT_EQ(r.child, build(r.null_env ? nullptr : env.data()));
    EXPECT_EQ(before, strings(env.data()));  // the caller's strings stay as they were
  }
}

// Compares addresses, not text: a kept LD_PRELOAD entry is moved to the front by its pointer, and
// the other entry follows the same way. With no snapshot rows these two fill the first two slots.
TEST_F(child_env, uses_the_callers_own_strings_where_it_keeps_them) {
  set_preload_value(ours);
  tsupport::env_block env{"A=1", "LD_PRELOAD=/a.so " + ours};
  build(env.data());
  EXPECT_EQ(env.data()[1], last_[0]);
  EXPECT_EQ(env.data()[0], last_[1]);
}

TEST_F(child_env, writes_each_marker_by_this_calls_decision) {
  struct row {
    const char* what;
    // translated sets the compiler marker. A compiler command, or already being in a compiler or
    // its descendant, sets the descendant marker. The top marker needs either the cleared flag, or
    // the mark together with a matching pid.
    int translated, compiler_command, in_compiler, in_descendant, top_marked, top_cleared;
    bool top_pid_is_ours;
    std::string markers;  // IS_COMPILER, IS_COMPILER_DESCENDANT, TOP_PROCESS
  };
  static const row rows[] = {
      {"nothing", 0, 0, 0, 0, 0, 0, true, "000"},
      {"translated compile", 1, 1, 0, 0, 0, 0, true, "110"},
      {"frontend", 0, 1, 0, 0, 0, 0, true, "010"},
      {"in a compiler", 0, 0, 1, 0, 0, 0, true, "010"},
      {"in a compiler's descendant", 0, 0, 0, 1, 0, 0, true, "010"},
      {"top process, same pid", 0, 0, 0, 0, 1, 0, true, "001"},
      {"top process, other pid", 0, 0, 0, 0, 1, 0, false, "000"},
      {"top process cleared", 0, 0, 0, 0, 0, 1, false, "001"},
  };
  set_preload_value(ours);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    in_compiler = r.in_compiler;
    in_compiler_descendant = r.in_descendant;
    top_process_marked = r.top_marked;
    top_process_cleared = r.top_cleared;
    // Adding one gives a pid that is not ours, as in a process that inherited the mark from the
    // one it was set for.
    top_process_pid = r.top_pid_is_ours ? getpid() : getpid() + 1;
    // The value x is neither 0 nor 1, so a marker that was not rewritten cannot pass by accident.
    tsupport::env_block env{"TOLMARIX_IS_COMPILER=x", "TOLMARIX_IS_COMPILER_DESCENDANT=x",
                            "TOLMARIX_TOP_PROCESS=x"};
    std::vector<std::string> child = build(env.data(), r.translated, {.compiler_command = r.compiler_command != 0});
    EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD=" + ours, std::string("TOLMARIX_IS_COMPILER=") + r.markers[0],
                                        std::string("TOLMARIX_IS_COMPILER_DESCENDANT=") + r.markers[1],
                                        std::string("TOLMARIX_TOP_PROCESS=") + r.markers[2]}),
              child);
  }
}

TEST_F(child_env, set_env_flag_rewrites_the_first_entry_only_and_never_adds_one) {
  tsupport::env_block env{"TOLMARIX_IS_COMPILER_DESCENDANT=1", "TOLMARIX_IS_COMPILER=1", "TOLMARIX_IS_COMPILER=1"};
  // Kept to show that the rewrite replaces the pointer in the array and leaves the old string as
  // it was.
  char* const old = env.data()[1];
  dtest::call_heap h(std::size_t{256});
  // The first entry begins with the same letters but has a longer name, so it must be passed over;
  // the third is a duplicate and must stay at 1.
  set_env_flag(env.data(), "TOLMARIX_IS_COMPILER", '0', &h.heap);
  // No entry has this name, so nothing is added and no heap is used, as the single 40-byte charge
  // below confirms.
  set_env_flag(env.data(), "TOLMARIX_TOP_PROCESS", '1', &h.heap);
  EXPECT_EQ((std::vector<std::string>{"TOLMARIX_IS_COMPILER_DESCENDANT=1", "TOLMARIX_IS_COMPILER=0",
                                      "TOLMARIX_IS_COMPILER=1"}),
            strings(env.data()));
  EXPECT_STREQ("TOLMARIX_IS_COMPILER=1", old);
  EXPECT_EQ(256 - 40, h.heap.remaining);  // 23 + 16 bytes, rounded
}

TEST_F(child_env, keeps_every_entry_of_an_environment_larger_than_the_static_array) {
  set_snapshot({"TOLMARIX_BIN=/b"});
  set_preload_value(ours);
  std::vector<std::string> entries;
  for (int i = 0; i < 20000; ++i) entries.push_back(tsupport::cat("V", i, "=x"));
  entries.insert(entries.begin() + 5, "LD_PRELOAD=" + ours);
  tsupport::env_block env(entries);
  std::vector<std::string> child = build(env.data());
  ASSERT_EQ(20002u, child.size());
  EXPECT_EQ("TOLMARIX_BIN=/b", child[0]);
  EXPECT_EQ("LD_PRELOAD=" + ours, child[1]);
  EXPECT_EQ("V0=x", child[2]);
  EXPECT_EQ("V19999=x", child.back());
  EXPECT_EQ(std::vector<std::string>{}, logged("[WARNING]"));
}

TEST_F(child_env, restores_a_cut_row_only_from_its_whole_live_value) {
  set_preload_value(ours);
  set_snapshot({"TOLMARIX_TOP_CONFIG=/cut-value"});
  // Marks the row as shortened at start-up. Its text may then be incomplete, so it must not reach
  // the child.
  snapshot_cut[dtest::row_index("TOLMARIX_TOP_CONFIG")] = true;
  tsupport::env_block env{"A=1"};
  unsetenv("TOLMARIX_TOP_CONFIG");
  // With no live value to fall back on, the row is left out and one log line names the variable.
  EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD=" + ours, "A=1"}), build(env.data()));
  EXPECT_EQ(1u, logged("TOLMARIX_TOP_CONFIG was longer than 8191 characters").size());

  // Starts a new call, after which the live variable is found and its full value takes the place
  // of the cut row.
  begin_intercepted_call();
  setenv("TOLMARIX_TOP_CONFIG", "/whole-value", 1);
  EXPECT_EQ((std::vector<std::string>{"TOLMARIX_TOP_CONFIG=/whole-value", "LD_PRELOAD=" + ours, "A=1"}),
            build(env.data()));
  unsetenv("TOLMARIX_TOP_CONFIG");
}

// The seen marker comes first, made for the file executed; one the caller's
// environment still holds (a shell exports what its main got) is not handed on.
TEST_F(child_env, puts_this_calls_seen_marker_first_and_drops_the_callers) {
  set_preload_value(ours);
  tsupport::env_block env{"A=1", "TOLMARIX_EXEC_SEEN=d", "LD_PRELOAD=" + ours, "B=2"};
  dtest::call_heap h(env.data());
  exec_plan plan;
  // The path is what asks for the marker; the marker carries a hash of it and not the path itself.
  char** out = build_child_env(env.data(), &plan, &h.heap, "/usr/bin/true");
  seen_marker m;
  ASSERT_TRUE(parse_seen_marker(out[0], &m));
  EXPECT_EQ(seen_kind::plain, m.kind);
  EXPECT_TRUE(m.has_hash);
  EXPECT_EQ(path_hash("/usr/bin/true"), m.hash);
  // The caller's old marker is gone, while its other entries follow in the usual order.
  EXPECT_EQ((std::vector<std::string>{"LD_PRELOAD=" + ours, "A=1", "B=2"}), strings(out + 1));
}

// Our LD_PRELOAD value was cut at start-up: a child entry made from it,
// restored or prepended, is named in one line per call; a kept one is not.
TEST_F(child_env, names_a_cut_preload_value_when_the_entry_is_restored_or_prepended) {
  set_snapshot({"TOLMARIX_LD_PRELOAD=" + ours});
  snapshot_cut[dtest::row_index("TOLMARIX_LD_PRELOAD")] = true;
  set_preload_value(ours);  // the whole live value start-up found
  struct row {
    const char* what;
    std::vector<std::string> env;
    std::size_t lines;
  };
  // The caller holds the variable itself, so its row is not restored.
  const std::string var = "TOLMARIX_LD_PRELOAD=" + ours;
  // What decides is whether our stored value goes into the child's entry. In the kept case the
  // caller's own text is used, so a cut value does no harm and nothing is logged.
  const row rows[] = {{"restored", {var, "A=1"}, 1},
                      {"prepended", {var, "LD_PRELOAD=/other.so"}, 1},
                      {"kept", {var, "LD_PRELOAD=" + ours}, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Empties the log so that the count below belongs to this row alone.
    std::remove(log_path.c_str());
    begin_intercepted_call();
    tsupport::env_block env(r.env);
    (void)build(env.data());
    (void)build(env.data());  // the same call: still one line
    EXPECT_EQ(r.lines, logged("TOLMARIX_LD_PRELOAD was longer than 8191 characters").size());
  }
}

TEST_F(child_env, writes_the_debug_lines_and_the_dump_before_the_markers) {
  set_preload_value(ours);
  // The empty LD_PRELOAD takes the restore path, and the compiler marker makes one rewrite, so
  // both allocations appear in the log.
  tsupport::env_block env{"TOLMARIX_IS_COMPILER=1", "LD_PRELOAD="};
  dtest::call_heap h(env.data());
  capture_debug = 1;
  exec_plan plan;
  char** out = build_child_env(env.data(), &plan, &h.heap);
  const std::string pid = std::to_string(getpid());
  // The order of the lines shows the order of the steps: choose the preload entry, allocate it,
  // dump the array, then rewrite the markers. The first allocation is 11 characters for
  // "LD_PRELOAD=", the 18 of the path, a terminator and 16 more bytes, 46 in all; the second is 22
  // + 1 + 16 = 39.
  EXPECT_EQ((std::vector<std::string>{
                "Env. var. value verification: expected \"" + ours + "\" but got \"LD_PRELOAD=\"",
                "LD_PRELOAD=",
                "Env. var. is empty or undefined, restoring original value.",
                "[CAPTURE] [pid=" + pid + "] ph_alloc(" + std::to_string(ours.size() + 12 + 16) + ")",
                "ENVIRONMENT VARIABLES:",
                "  LD_PRELOAD=" + ours,
                "  TOLMARIX_IS_COMPILER=1",
                "[CAPTURE] [pid=" + pid + "] ph_alloc(39)",
            }),
            log_lines());
  // The dump above still shows the value 1, as the marker is rewritten after it.
  EXPECT_STREQ("TOLMARIX_IS_COMPILER=0", out[1]);
}

TEST_F(child_env, the_entry_points_estimate_is_enough_for_every_case_and_exhaustion_aborts) {
  set_preload_value(ours);
  {
    // Combines the costs in one call: a path to cut, our library to prepend, and all three markers
    // to rewrite, on a heap sized from this environment alone.
    tsupport::env_block env{"LD_PRELOAD=/y/libcapture-deps-linux64-.so /a.so", "TOLMARIX_IS_COMPILER=1",
                            "TOLMARIX_IS_COMPILER_DESCENDANT=1", "TOLMARIX_TOP_PROCESS=1"};
    dtest::call_heap h(env.data());
    exec_plan plan{.compiler_command = true, .compile = true};
    char** out = build_child_env(env.data(), &plan, &h.heap);
    // Two spaces: one added by the prepending and one left over from the path that was cut out.
    EXPECT_EQ("LD_PRELOAD=" + ours + "  /a.so", std::string(out[0]));
    EXPECT_GE(h.heap.remaining, 0);
  }
  struct row {
    std::vector<std::string> env;
    std::size_t bytes;
    const char* message;
  };
  // Eight bytes hold none of the new strings, so the first one needed fails. Each row reaches a
  // different allocation: the restored entry, the prepended entry, and a marker. In the last row
  // LD_PRELOAD is kept as it is and needs no memory, so the marker is the first request.
  const row rows[] = {
      {{"A=1"}, 8, "capture-unix: assertion failed: s_new\n"},
      {{"LD_PRELOAD=/o.so"}, 8, "capture-unix: assertion failed: s_prepend\n"},
      {{"LD_PRELOAD=" + ours, "TOLMARIX_IS_COMPILER=1"}, 8, "capture-unix: assertion failed: s\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    tsupport::env_block env(r.env);
    dtest::call_heap h(r.bytes);
    exec_plan plan;
    // Runs the build in a child process, so the abort does not end the test program and the
    // message is matched on its stderr.
    EXPECT_DEATH(build_child_env(env.data(), &plan, &h.heap), r.message);
  }
}

}  // namespace
