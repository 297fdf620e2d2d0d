// The build log's descriptor kept between the calls of a process: reused
// while it is still the file it was opened on, replaced (never closed) when
// the program closed it or put another file on its number, closed when the
// log moves, and never recorded by a child that shares our memory.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"

namespace {

using namespace capture;

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The child's exit status, or -1 when it did not exit normally.
int exit_code_of(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class kept_descriptor : public testing::Test {
 protected:
  void SetUp() override {
    log_path = dir.file("build.log");
    build_log_path = log_path.c_str();
    build_log_reset();
  }
  void TearDown() override {
    build_log_begin_call();
    (void)build_log_write("");
    build_log_close();  // the kept descriptor with it
    build_log_path = nullptr;
  }
  // One intercepted call's line; the descriptor it used.
  int call(const std::string& line) {
    build_log_begin_call();
    EXPECT_EQ(1, build_log_write(line.c_str()));
    int fd = build_log_fd;
    build_log_end_call();
    EXPECT_EQ(-1, build_log_fd);
    return fd;
  }
  std::string file() { return tsupport::read_file(log_path); }

  tsupport::temp_dir dir;
  std::string log_path;
};

TEST_F(kept_descriptor, stays_open_close_on_exec_and_append_only_between_calls) {
  int fd = call("one\n");
  ASSERT_GT(fd, 2);
  EXPECT_TRUE(fd_is_open(fd));
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
  EXPECT_EQ(fd, call("two\n"));
  EXPECT_EQ("one\ntwo\n", file());
}

TEST_F(kept_descriptor, a_pending_line_is_completed_at_the_end_of_the_call) {
  build_log_begin_call();
  ASSERT_EQ(1, build_log_write("partial"));
  build_log_end_call();
  call("next\n");
  EXPECT_EQ("partial(no NL!)\nnext\n", file());
}

// What a program may do to our descriptor number between two calls; each
// time the next call writes its line to the log and the program's own
// descriptor on that number (if any) is neither written nor closed.
TEST_F(kept_descriptor, is_replaced_when_the_program_closed_it_or_reused_its_number) {
  struct row {
    const char* what;
    bool program_file_on_it;
    void (*act)(int fd, int other);
  };
  const row rows[] = {
      {"closed", false, [](int fd, int) { close(fd); }},
      {"dup2 of another file over it", true, [](int fd, int other) { dup2(other, fd); }},
      {"closed, then the number taken by an open", true,
       [](int fd, int other) {
         close(fd);
         ASSERT_EQ(fd, fcntl(other, F_DUPFD, fd));
       }},
  };
  std::string expected;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = call(std::string(r.what) + " before\n");
    expected += std::string(r.what) + " before\n";
    std::string other_path = dir.file("other");
    int other = open(other_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    r.act(fd, other);
    int next = call(std::string(r.what) + " after\n");
    expected += std::string(r.what) + " after\n";
    EXPECT_EQ(expected, file());
    EXPECT_EQ("", tsupport::read_file(other_path));
    if (r.program_file_on_it) {
      EXPECT_NE(fd, next);
      EXPECT_TRUE(fd_is_open(fd)) << "the program's descriptor was closed";
      close(fd);
    }
    close(other);
    // The replacement is kept in turn.
    EXPECT_EQ(next, call(std::string(r.what) + " again\n"));
    expected += std::string(r.what) + " again\n";
  }
}

TEST_F(kept_descriptor, is_closed_and_replaced_when_the_log_moves) {
  int fd = call("first\n");
  std::string moved = dir.file("moved.log");
  build_log_path = moved.c_str();
  int next = call("second\n");
  EXPECT_EQ("first\n", file());
  EXPECT_EQ("second\n", tsupport::read_file(moved));
  if (next != fd) {
    EXPECT_FALSE(fd_is_open(fd));
  }
  build_log_path = log_path.c_str();
}

TEST_F(kept_descriptor, serves_a_fork_child_and_stays_its_parents) {
  int fd = call("parent\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    build_log_after_fork();
    int used = call("child\n");
    _exit(used == fd ? 0 : 1);
  }
  EXPECT_EQ(0, exit_code_of(pid)) << "the child opened the log again";
  EXPECT_EQ(fd, call("parent again\n"));
  EXPECT_EQ("parent\nchild\nparent again\n", file());
}

// A vfork child shares our memory but has its own descriptor table: what it
// opens after closing its copy of ours must not become the parent's record.
TEST_F(kept_descriptor, a_vfork_child_that_closed_it_leaves_the_parents_record_alone) {
  int fd = call("parent\n");
  pid_t pid = vfork();
  if (pid == 0) {
    dup2(0, fd);  // its copy of ours replaced: what it opens lands elsewhere
    build_log_begin_call();
    int ok = build_log_write("child\n");
    build_log_end_call();
    _exit(ok == 1 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, exit_code_of(pid));
  EXPECT_EQ(fd, call("parent again\n"));
  EXPECT_EQ("parent\nchild\nparent again\n", file());
}

// With every descriptor in use a kept log still takes the line; without one
// the call goes on without it.
TEST_F(kept_descriptor, lets_a_process_out_of_descriptors_log_while_it_is_kept) {
  int fd = call("before\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    build_log_after_fork();
    while (fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    if (errno != EMFILE) _exit(2);
    if (call("kept\n") != fd) _exit(3);
    close(fd);
    if (fcntl(0, F_DUPFD_CLOEXEC, 0) < 0) _exit(5);  // the freed slot taken again: nothing can be opened
    build_log_no_descriptor_warned = 1;              // keep the once-per-process warning off the test's stderr
    build_log_begin_call();
    int ok = build_log_write("dropped\n");
    build_log_end_call();
    _exit(ok == 1 ? 0 : 4);
  }
  EXPECT_EQ(0, exit_code_of(pid));
  EXPECT_EQ("before\nkept\n", file());
}

}  // namespace
