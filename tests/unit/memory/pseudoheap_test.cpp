// The pseudoheap: bump allocation in 8-byte steps over a caller's block, its
// refusals, its traces, and the estimate of a call's environment rebuild.
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.h"
#include "decision/decision.h"
#include "heap_counter.h"
#include "log/log.h"
#include "memory/memory.h"
#include "test_support.h"

namespace {

using namespace capture;

// Cannot be mistaken for an offset, since those start at 0.
constexpr std::ptrdiff_t refused = -1;

TEST(ph_take, hands_out_multiples_of_8_until_the_block_is_used_up) {
  struct row {
    const char* what;
    std::int32_t capacity;
    std::vector<std::size_t> requests;
    std::vector<std::ptrdiff_t> offsets;  // of each result in the block, or refused
    std::int32_t remaining;
  };
  // A request is rounded up to a multiple of 8 before it is compared with what remains, so 9 bytes
  // become 16 and fail in a block of 15, and two takes of 5 use 16 of 64. The large requests probe
  // the arithmetic: SIZE_MAX plus 7 wraps and would round to 0, 2^32 cut to 32 bits would be 0,
  // and 2^31 as a signed 32-bit number would be negative and seem to fit. A negative capacity
  // counts as 0.
  const row rows[] = {
      {"0 bytes", 64, {0}, {refused}, 64},
      {"1 byte of 8, then nothing", 8, {1, 1}, {0, refused}, 0},
      {"9 bytes need 16", 15, {9}, {refused}, 15},
      {"two takes of 5", 64, {5, 5}, {0, 8}, 48},
      {"five of 8 from 40", 40, {8, 8, 8, 8, 8, 1}, {0, 8, 16, 24, 32, refused}, 0},
      {"a refusal leaves room for a smaller take", 24, {17, 32, 16}, {0, refused, refused}, 0},
      {"exact fit", 24, {24}, {0}, 0},
      {"rounding that wraps to 0", 64, {SIZE_MAX}, {refused}, 64},
      {"largest request below the wrap", 64, {SIZE_MAX - 7}, {refused}, 64},
      {"past 32 bits", 64, {std::size_t{1} << 32}, {refused}, 64},
      {"past the signed capacity", INT32_MAX, {std::size_t{1} << 31}, {refused}, INT32_MAX},
      {"empty block", 0, {1}, {refused}, 0},
      {"negative capacity", -16, {1}, {refused}, 0},
  };
  // One row claims a capacity of INT32_MAX, far more than these 128 bytes. Its only request is
  // refused, so no address outside the block is handed out.
  alignas(16) static char block[128];
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    pseudoheap heap;
    ph_init(&heap, block, r.capacity);
    std::vector<std::ptrdiff_t> got;
    for (std::size_t n : r.requests) {
      void* p = ph_take(&heap, n);
      got.push_back(p ? static_cast<char*>(p) - block : refused);
    }
    EXPECT_EQ(r.offsets, got);
    EXPECT_EQ(r.remaining, heap.remaining);
    EXPECT_GE(heap.remaining, 0);
  }
}

TEST(ph_take, leaves_the_record_unchanged_when_it_refuses) {
  alignas(16) char block[32];
  pseudoheap heap;
  ph_init(&heap, block, 32);
  ASSERT_NE(nullptr, ph_take(&heap, 3));
  char* next = heap.next;
  // The take of 3 used 8 bytes and left 24; 25 rounds up to 32 and no longer fits.
  EXPECT_EQ(nullptr, ph_take(&heap, 25));
  EXPECT_EQ(nullptr, ph_take(&heap, 0));
  EXPECT_EQ(next, heap.next);
  EXPECT_EQ(24, heap.remaining);
  // ph_init again makes the whole block available.
  ph_init(&heap, block, 32);
  EXPECT_EQ(block, ph_take(&heap, 32));
}

class pseudoheap_traces : public testing::Test {
 protected:
  void SetUp() override {
    log_path = dir.file("build.log");
    build_log_path = log_path.c_str();
    build_log_reset();
    // Tracing is on by default in this fixture; tests that need silence switch it off themselves,
    // and TearDown switches it off for the tests that follow.
    capture_debug = 1;
    tolmarix_preload_value = "";
  }
  void TearDown() override {
    build_log_close();
    build_log_path = nullptr;
    capture_debug = 0;
  }
  // Closes the log, then replaces this process's pid with P, so that the expected lines can be
  // constant texts.
  std::vector<std::string> lines() {
    build_log_close();
    std::vector<std::string> r = tsupport::read_lines(log_path);
    static const std::regex pid("\\[pid=" + std::to_string(getpid()) + "\\]");
    for (auto& l : r) l = std::regex_replace(l, pid, "[pid=P]");
    return r;
  }
  tsupport::temp_dir dir;
  std::string log_path;
};

TEST_F(pseudoheap_traces, ph_alloc_traces_the_requested_size_whether_or_not_it_succeeds) {
  alignas(16) char block[16];
  pseudoheap heap;
  ph_init(&heap, block, 16);
  EXPECT_EQ(block, ph_alloc(&heap, 5));
  // The take of 5 used 8 of the 16 bytes, and 9 needs 16, so this one fails, yet its trace is
  // still expected.
  EXPECT_EQ(nullptr, ph_alloc(&heap, 9));
  // The result is the size asked for plus 8, here 39 + 8.
  EXPECT_EQ(47u, intend_to_alloc(39));
  capture_debug = 0;
  // The last 8 bytes are still there because the refused request took nothing. With debugging off,
  // neither this call nor the next leaves a trace.
  EXPECT_NE(nullptr, ph_alloc(&heap, 8));
  EXPECT_EQ(8u, intend_to_alloc(0));
  EXPECT_EQ((std::vector<std::string>{"[CAPTURE] [pid=P] ph_alloc(5)", "[CAPTURE] [pid=P] ph_alloc(9)",
                                      "[CAPTURE] [pid=P] intend_to_alloc(39)"}),
            lines());
}

// The directory is missing, so the trace cannot be written. Allocation and sizing must still
// return their normal results, unlike the log appends that abort the process.
TEST_F(pseudoheap_traces, ph_alloc_never_aborts_on_a_disabled_log) {
  std::string bad = dir.file("missing/log");
  build_log_path = bad.c_str();
  // Captured and discarded, so that a complaint about the log does not clutter the test's output.
  testing::internal::CaptureStderr();
  alignas(16) char block[16];
  pseudoheap heap;
  ph_init(&heap, block, 16);
  EXPECT_EQ(block, ph_alloc(&heap, 1));
  EXPECT_EQ(16u, intend_to_alloc(8));
  (void)testing::internal::GetCapturedStderr();
}

TEST_F(pseudoheap_traces, get_env_pseudoheap_size_gives_189_without_ld_preload_and_an_empty_capture_value) {
  tsupport::env_block env{"PATH=/bin", "HOME=/h"};
  // 189 is the sum of the four traced sizes with 8 added to each: 47 + 58 + 47 + 37.
  EXPECT_EQ(189u, get_env_pseudoheap_size(env.data()));
  EXPECT_EQ((std::vector<std::string>{
                "[CAPTURE] [pid=P] intend_to_alloc(39)",
                "[CAPTURE] [pid=P] intend_to_alloc(50)",
                "[CAPTURE] [pid=P] intend_to_alloc(39)",
                "[CAPTURE] [pid=P] intend_to_alloc(29)",
                "[CAPTURE] [pid=P] get_env_pseudoheap_size: anticipated pseudoheap size: 189",
            }),
            lines());
}

TEST_F(pseudoheap_traces, get_env_pseudoheap_size_grows_with_the_last_ld_preload_entry_and_the_capture_value) {
  const std::string value20 = "/opt/ft/lib/libx.so1";
  const std::string capture30 = "/opt/tolmarix/lib/libcapt.so.1";
  ASSERT_EQ(20u, value20.size());
  ASSERT_EQ(30u, capture30.size());
  tolmarix_preload_value = capture30.c_str();
  // Two LD_PRELOAD entries are given, and only the length of the last one enters the estimate.
  tsupport::env_block env{"LD_PRELOAD=/first/other.so", "PATH=/bin", "LD_PRELOAD=" + value20};
  // The 20 and 30 characters both go into the last request, which grows from 29 to 79, so the
  // total is 189 + 50.
  EXPECT_EQ(239u, get_env_pseudoheap_size(env.data()));
  auto l = lines();
  EXPECT_EQ((std::vector<std::string>{
                "[CAPTURE] [pid=P] intend_to_alloc(79)",
                "[CAPTURE] [pid=P] get_env_pseudoheap_size: anticipated pseudoheap size: 239",
            }),
            std::vector<std::string>(l.end() - std::min<std::size_t>(2, l.size()), l.end()));
  EXPECT_EQ("LD_PRELOAD=" + value20, std::string(env.data()[2]));  // the caller's entry is untouched
}

TEST_F(pseudoheap_traces, get_env_pseudoheap_size_writes_nothing_without_debugging) {
  capture_debug = 0;
  tsupport::env_block env{"PATH=/bin"};
  EXPECT_EQ(189u, get_env_pseudoheap_size(env.data()));
  EXPECT_EQ(std::vector<std::string>{}, lines());
}

TEST_F(pseudoheap_traces, allocation_and_sizing_take_nothing_from_the_heap) {
  // Built before the scope opens, so nothing it allocates is counted against the calls under test.
  tsupport::env_block env{"PATH=/bin", "LD_PRELOAD=/x/a.so"};
  alignas(16) char block[64];
  capture_debug = 0;
  tsupport::no_heap_scope scope;
  pseudoheap heap;
  ph_init(&heap, block, 64);
  void* a = ph_take(&heap, 10);
  std::size_t n = get_env_pseudoheap_size(env.data());
  EXPECT_EQ(0u, scope.allocations());
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(189u + 7u, n);  // LD_PRELOAD value of 7 characters
}

TEST(cmdline_block_bytes, clamps_any_configured_size_into_the_block_bound) {
  struct row {
    std::int32_t configured;
    std::size_t bytes;
  };
  const row rows[] = {{INT32_MIN, 0}, {-1, 0}, {0, 0}, {1, 1}, {4096, 4096},
                      {static_cast<std::int32_t>(cmdline_block_max_bytes), cmdline_block_max_bytes},
                      {static_cast<std::int32_t>(cmdline_block_max_bytes) + 1, cmdline_block_max_bytes},
                      {INT32_MAX, cmdline_block_max_bytes}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.configured);
    EXPECT_EQ(r.bytes, cmdline_block_bytes(r.configured));
  }
}

}  // namespace
