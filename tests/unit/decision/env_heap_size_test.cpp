// Sizing of the call's pseudoheap: the traced estimate keeps its published
// numbers, measures LD_PRELOAD as the cut would leave it, and the untraced
// room covers exactly our private copies of entries that need a cut.
#include <unistd.h>

#include "decision_fixture.h"

namespace {

using namespace capture;

// Checks two sizing paths against fixed numbers and then against each other. A test sets the
// preload value, builds an environment block and asks for the estimate and the copy room; the
// closing test requires the untraced one-pass figure to equal their sum. The preload value and the
// debug switch are shared state, so both are set before the sizing call they affect.
class env_heap_size : public dtest::decision_test {};

TEST_F(env_heap_size, gives_the_estimate_of_each_case) {
  struct row {
    const char* what;
    std::vector<std::string> env;
    std::string preload_value;
    std::size_t size;
    std::size_t copy_room;
  };
  const row rows[] = {
      {"no LD_PRELOAD, empty preload value", {"A=1"}, "", 189, 0},
      {"20-character value left alone, 30-character preload value", {"LD_PRELOAD=/usr/lib/libfoo12.so"},  // 11 + 20
       std::string(30, 'p'), 239, 0},
      {"only a bogus path: measured as the cut leaves it", {"LD_PRELOAD=/x/libcapture-linux64-.so"}, "", 189,
       40},
      {"the last entry counts for the size, every cut entry for the copies",
       {"LD_PRELOAD=/x/libcapture-linux64-.so /a.so", "LD_PRELOAD=/b.so"}, "", 189 + 5, 48},
      {"null envp", {}, "", 189, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    set_preload_value(r.preload_value);
    tsupport::env_block env(r.env);
    char* const* envp = r.env.empty() ? nullptr : env.data();
    EXPECT_EQ(r.size, get_env_pseudoheap_size(envp));
    // The copies are all that sets the room apart from that of an
    // environment as long without LD_PRELOAD entries (the child environment
    // array and the seen marker are in both).
    tsupport::env_block plain(std::vector<std::string>(r.env.size(), "A=1"));
    char* const* plain_envp = r.env.empty() ? nullptr : plain.data();
    EXPECT_EQ(r.copy_room, preload_copy_room(envp) - preload_copy_room(plain_envp));
  }
}

TEST_F(env_heap_size, traces_each_intended_allocation_and_the_total) {
  // The 30 characters here and the 20 of the entry's value raise the last traced request from 29
  // to 79 and the total from 189 to 239.
  set_preload_value(std::string(30, 'p'));
  tsupport::env_block env{"LD_PRELOAD=/usr/lib/libfoo12.so"};
  capture_debug = 1;
  EXPECT_EQ(239u, get_env_pseudoheap_size(env.data()));
  // Switched off again before the log is read, so the trace covers a single sizing call.
  capture_debug = 0;
  const std::string p = "[CAPTURE] [pid=" + std::to_string(getpid()) + "] ";
  std::vector<std::string> lines = log_lines();
  // The failed verification adds its own debug line, without this prefix.
  EXPECT_EQ((std::vector<std::string>{p + "intend_to_alloc(39)", p + "intend_to_alloc(50)", p + "intend_to_alloc(39)",
                                      p + "intend_to_alloc(79)",
                                      p + "get_env_pseudoheap_size: anticipated pseudoheap size: 239"}),
            tsupport::grep(lines, p));
}

}  // namespace

namespace {

TEST_F(env_heap_size, untraced_one_pass_gives_the_traced_estimate_plus_the_copy_room) {
  struct row {
    const char* what;
    std::vector<std::string> env;
  };
  const row rows[] = {
      {"no LD_PRELOAD", {"A=1", "B=2"}},
      {"one entry", {"LD_PRELOAD=/usr/lib/libfoo12.so"}},
      {"bogus paths in two entries, the last counts", {"LD_PRELOAD=/x/libcapture-linux64-.so /a.so", "X=1",
                                                        "LD_PRELOAD=/y/libcapture-deps-linux64-.so /b.so"}},
      {"a stale seen marker after the loader's entry: the entry still counts",
       {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libfoo-with-a-long-name.so", "TOLMARIX_EXEC_SEEN=d"}},
      {"null envp", {}},
  };
  set_preload_value("/opt/lib/libcap.so");
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tsupport::env_block env(r.env);
    char* const* envp = r.env.empty() ? nullptr : env.data();
    // If the one-pass figure fell below this sum, a heap sized by it could run out while entries
    // are being copied.
    EXPECT_EQ(capture::get_env_pseudoheap_size(envp) + capture::preload_copy_room(envp),
              capture::env_heap_bytes_untraced(envp));
  }
}

}  // namespace
