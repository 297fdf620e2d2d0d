// The scratch mapping a call's blocks come from: taken like a stack (a call
// nested in a signal handler takes above the outer one), given back when the
// call ends, refused with ENOMEM past its room, and given back by a vfork
// child before it execs, since a successful exec never returns to do it.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "memory/memory.h"

namespace {

using namespace capture;

TEST(scratch, a_nested_call_takes_above_the_outer_one_and_each_gives_back_what_it_took) {
  const std::size_t before = scratch_mark();
  {
    call_scratch outer;
    auto* a = static_cast<char*>(scratch_take(100));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(a) % 16);
    {
      call_scratch nested;  // a signal handler's exec inside the outer call
      auto* b = static_cast<char*>(scratch_take(10));
      ASSERT_NE(nullptr, b);
      EXPECT_GE(b, a + 100);
      EXPECT_NE(nullptr, scratch_take(0));  // every block has an address of its own
    }
    {
      scratch_scope inner;  // a function's own blocks
      EXPECT_NE(nullptr, scratch_take(4096));
    }
    auto* c = static_cast<char*>(scratch_take(1));
    EXPECT_EQ(a + 112, c);  // what the nested call and the scope took is free again
  }
  EXPECT_EQ(before, scratch_mark());
}

// The most one call can hold at once: its pseudoheap, the command-line
// blocks (three for the Java rewrite, one for a ksh retry) and the fixed
// buffers (an argument file's text and the path buffers among them). A call
// that a signal handler makes inside it holds as much again.
TEST(scratch, holds_the_largest_call_and_one_nested_inside_it_at_once) {
  auto take_the_most_one_call_holds = [] {
    EXPECT_NE(nullptr, scratch_take(env_heap_max_bytes));
    for (int i = 0; i < 4; ++i) EXPECT_NE(nullptr, scratch_take(cmdline_block_max_bytes));
    EXPECT_NE(nullptr, scratch_take(std::size_t{128} * 1024));
  };
  call_scratch outer;
  take_the_most_one_call_holds();
  call_scratch nested;
  take_the_most_one_call_holds();
}

TEST(scratch, refuses_with_enomem_past_its_room_and_the_next_call_goes_on) {
  {
    call_scratch call;
    errno = 0;
    EXPECT_EQ(nullptr, scratch_take(scratch_reserve_bytes + 1));
    EXPECT_EQ(ENOMEM, errno);
    EXPECT_NE(nullptr, scratch_take(scratch_reserve_bytes / 2));
    EXPECT_EQ(nullptr, scratch_take(scratch_reserve_bytes / 2 + 16));
    EXPECT_EQ(nullptr, scratch_take(static_cast<std::size_t>(-8)));  // rounding must not wrap
  }
  call_scratch next;
  EXPECT_NE(nullptr, scratch_take(scratch_reserve_bytes / 2 + 16));
}

// A vfork child shares this thread's mapping and its mark: a successful exec
// must leave the parent's mark as it was, and a failed one must not free the
// child's blocks while its call goes on.
TEST(scratch, a_vfork_child_gives_its_blocks_back_before_it_execs) {
  call_scratch parent_call;
  ASSERT_NE(nullptr, scratch_take(64));  // the parent's own block, in use across the vfork
  const std::size_t parent_mark = scratch_mark();
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};

  pid_t pid = vfork();
  if (pid == 0) {
    call_scratch child_call;
    char* a = static_cast<char*>(scratch_take(1024));
    {
      exec_window window;
      execve("/nonexistent/program", argv, envp);  // fails: the child's call goes on
    }
    char* b = static_cast<char*>(scratch_take(16));
    if (!a || b < a + 1024) _exit(3);  // a was handed out again while still in use
    exec_window window;
    execve("/bin/true", argv, envp);
    _exit(4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(parent_mark, scratch_mark());
}

}  // namespace
