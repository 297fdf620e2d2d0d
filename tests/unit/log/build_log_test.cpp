// The build-log writer: how appends become write(2) calls (counted through
// the write seam) and what reaches a real file, its three descriptor states,
// and its own failure reports on standard error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stderr_capture.h"

#include "process/process.h"
#include "heap_counter.h"
#include "log/log.h"
#include "memory/memory.h"
#include "test_support.h"

namespace {

using namespace capture;

// Each write(2) the log makes, as the bytes it was asked to write. A scripted
// entry replaces the real write: -errno fails, 0 reports nothing written, a
// positive k writes only the first k bytes.
struct write_recorder {
  std::vector<std::string> writes;
  // Entry i applies to call i since the recorder was made or calls was set back to 0; calls past
  // the end of the script go to the real write.
  std::vector<long> script;
  std::size_t calls = 0;
  // The hook is a plain function without a context argument, so it finds the recorder of the
  // running test here. It has to be set before the log writes anything.
  static write_recorder* current;
  // Stands in for write(2) and keeps its contract: bytes written, or -1 with errno set. Scripted
  // failures and zero results return before the recording, so writes holds just the bytes passed
  // on to the real descriptor.
  static long hook(int fd, const void* data, std::size_t n) {
    write_recorder& r = *current;
    std::size_t i = r.calls++;
    if (i < r.script.size()) {
      long s = r.script[i];
      if (s < 0) {
        errno = static_cast<int>(-s);
        return -1;
      }
      if (s == 0) return 0;
      // Takes the smaller of both, so a scripted count larger than the request does not read past
      // the caller's data.
      n = std::min(n, static_cast<std::size_t>(s));
    }
    r.writes.emplace_back(static_cast<const char*>(data), n);
    return ::write(fd, data, n);
  }
};
write_recorder* write_recorder::current = nullptr;

using tsupport::stderr_capture;

// The log keeps its state in globals, so the fixture has to bring them to a known start before a
// test and detach them from its own members afterwards.
class build_log : public testing::Test {
 protected:
  // Resets the log before the test so that no descriptor or pending text of an earlier test
  // carries over. The failure flag needs its own line because it holds for the whole process and
  // survives a reset.
  void SetUp() override {
    log_path = dir.file("build.log");
    // The log keeps this pointer and not a copy of the fixture's string, so log_path must not
    // change while the log is in use.
    build_log_path = log_path.c_str();
    build_log_reset();
    build_log_failure_reported = 0;
    write_recorder::current = &rec;
    build_log_write_hook = &write_recorder::hook;
  }
  void TearDown() override {
    // Comes first, while hook and recorder are still in place, because closing may write out a
    // pending line. After that the pointers into the fixture can be cleared.
    build_log_close();
    build_log_write_hook = nullptr;
    write_recorder::current = nullptr;
    build_log_path = nullptr;
  }
  std::string file() { return tsupport::read_file(log_path); }

  tsupport::temp_dir dir;
  std::string log_path;
  write_recorder rec;
};

// Every line of text must lie inside one write: the writes concatenate to text
// and each write except possibly the last ends at a line feed.
void expect_whole_lines(const std::vector<std::string>& writes, const std::string& text) {
  std::string joined;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i << " of " << writes.size());
    // An empty write would be a wasted call. The check also guards back() in the next line, which
    // is undefined on an empty string.
    EXPECT_FALSE(writes[i].empty());
    if (!writes[i].empty()) { EXPECT_EQ('\n', writes[i].back()); }
    joined += writes[i];
  }
  // Sizes are compared first and the texts only as a boolean, so a mismatch does not print
  // thousands of bytes.
  EXPECT_EQ(text.size(), joined.size());
  EXPECT_TRUE(joined == text);
}

// F_GETFD changes nothing and fails on a number that is not open, which makes it a pure test.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The count includes the line feed: line_of(8196, 'x') is 8195 characters and "\n". It must be at
// least 1, since 0 would wrap around in the subtraction.
std::string line_of(std::size_t bytes, char fill) { return std::string(bytes - 1, fill) + "\n"; }

TEST_F(build_log, keeps_a_partial_line_pending_until_its_line_feed_arrives) {
  // A return of 1 means the text was accepted, not that it reached the file; the three bytes stay
  // in the buffer until a line feed comes.
  ASSERT_EQ(1, build_log_write("abc"));
  EXPECT_EQ(std::vector<std::string>{}, rec.writes);
  EXPECT_EQ(3u, build_log_len);
  ASSERT_EQ(1, build_log_write("def\n"));
  EXPECT_EQ(std::vector<std::string>{"abcdef\n"}, rec.writes);
  EXPECT_EQ(0u, build_log_len);
  EXPECT_EQ("abcdef\n", file());
}

TEST_F(build_log, flushes_at_each_line_feed_and_keeps_the_tail_pending) {
  ASSERT_EQ(1, build_log_write("a\nb\nc"));
  EXPECT_EQ((std::vector<std::string>{"a\n", "b\n"}), rec.writes);
  EXPECT_EQ(1u, build_log_len);
  ASSERT_EQ(1, build_log_write("\n"));
  EXPECT_EQ((std::vector<std::string>{"a\n", "b\n", "c\n"}), rec.writes);
}

TEST_F(build_log, writes_a_lone_line_feed_as_one_byte) {
  ASSERT_EQ(1, build_log_write("\n"));
  EXPECT_EQ(std::vector<std::string>{"\n"}, rec.writes);
}

TEST_F(build_log, opens_the_log_for_an_empty_text_but_writes_nothing) {
  ASSERT_EQ(1, build_log_write(""));
  EXPECT_GE(build_log_fd, 0);
  EXPECT_EQ(std::vector<std::string>{}, rec.writes);
  EXPECT_TRUE(tsupport::file_exists(log_path));
}

TEST_F(build_log, writes_each_line_in_exactly_one_write_around_the_classic_buffer_size) {
  // Rows: the appends of one test, and the writes they must produce.
  struct row {
    const char* what;
    std::vector<std::string> appends;
    std::vector<std::string> writes;
  };
  const std::string l8196 = line_of(8196, 'x'), l8197 = line_of(8197, 'y');
  const std::string l8195 = line_of(8195, 'z'), l9000 = line_of(9000, 'w');
  const std::string big = line_of(100000, 'v');
  // The rows lie on both sides of 8196 bytes, with and without text already pending. "abc" and the
  // 8195-byte line make 8198 bytes and must still go out in one write.
  const row rows[] = {
      {"exactly 8196 bytes", {l8196}, {l8196}},
      {"exactly 8197 bytes", {l8197}, {l8197}},
      {"pending text plus a line past 8196", {"abc", l8195}, {"abc" + l8195}},
      {"pending 8196 bytes without line feed, then more", {std::string(8196, 'p'), "q\n"},
       {std::string(8196, 'p') + "q\n"}},
      {"a line of 100000 bytes built from pieces", {"[1] EXECUTING: ", big}, {"[1] EXECUTING: " + big}},
      {"complete lines then an over-long one", {"a\n", "b\n", l9000}, {"a\n", "b\n", l9000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Gives the row a fresh start. It comes before the clear, because a close can itself write.
    // The file keeps the lines of earlier rows, so just the recorded writes are compared.
    build_log_close();
    rec.writes.clear();
    for (const std::string& a : r.appends) ASSERT_EQ(1, build_log_write(a.c_str()));
    EXPECT_EQ(r.writes.size(), rec.writes.size());
    EXPECT_TRUE(r.writes == rec.writes);
    EXPECT_EQ(0u, build_log_len);
  }
}

TEST_F(build_log, writes_each_line_of_a_call_in_one_write_whether_or_not_it_outgrows_the_call_block) {
  // In a call a line is gathered in a small block of the call's scratch
  // mapping first, and moves to the static buffer when it outgrows it.
  const std::string pieces[] = {"[1] EXECUTING: ", std::string(2000, 'a'), std::string(40, 'b'),
                                std::string(9000, 'c'), " end"};
  std::string line;
  {
    // Has to outlive the call: the gathered line may lie in this mapping until build_log_end_call,
    // which therefore runs before the block ends.
    call_scratch scratch;
    build_log_begin_call();
    ASSERT_EQ(1, build_log_write("short\n"));
    // The pieces come to 15 + 2000 + 40 + 9000 + 4 = 11059 bytes, so the line outgrows its first
    // block on the way and must move without losing or repeating any of it.
    for (const std::string& p : pieces) {
      ASSERT_EQ(1, build_log_write(p.c_str()));
      line += p;
    }
    ASSERT_EQ(1, build_log_write("\n"));
    ASSERT_EQ(1, build_log_write("after\n"));
    ASSERT_EQ(1, build_log_write("pending"));
    // Ending the call does not carry a partial line over: "pending" goes out with the marker and a
    // line feed, in one write.
    build_log_end_call();
  }
  line += "\n";
  EXPECT_EQ((std::vector<std::string>{"short\n", line, "after\n", "pending(no NL!)\n"}), rec.writes);
  EXPECT_EQ("short\n" + line + "after\npending(no NL!)\n", file());
}

TEST_F(build_log, never_splits_the_lines_after_an_over_long_first_line) {
  // One text: a 9000-byte line, two short lines and a tail without line feed;
  // the tail must join the next append's text in one write.
  const std::string text = line_of(9000, 'L') + "b\nc\nd";
  ASSERT_EQ(1, build_log_write(text.c_str()));
  ASSERT_EQ(1, build_log_write("e\n"));
  // The tail "d" is held back by the first append and leaves together with "e\n", so the second
  // append must produce "de\n" as one write.
  expect_whole_lines(rec.writes, text + "e\n");
  EXPECT_EQ(text + "e\n", file());
}

TEST_F(build_log, writes_text_past_its_line_bound_completely) {
  // Only text past build_log_line_max may go out in parts; nothing is lost.
  const std::string huge = std::string(build_log_line_max + 100, 'h') + "\n";
  ASSERT_EQ(1, build_log_write("ab"));
  ASSERT_EQ(1, build_log_write(huge.c_str()));
  ASSERT_EQ(1, build_log_write("next\n"));
  // The file is compared here instead of the writes, since the number of parts for such a line is
  // not fixed.
  EXPECT_EQ("ab" + huge + "next\n", file());
  ASSERT_FALSE(rec.writes.empty());
  // The line after the oversized one is written whole again, so nothing of the splitting lingers.
  EXPECT_EQ("next\n", rec.writes.back());
}

TEST_F(build_log, completes_a_pending_line_with_no_nl_marker_in_the_same_write_at_close) {
  ASSERT_EQ(1, build_log_write("x\npartial"));
  build_log_close();
  // The marker belongs to the same write as the text it completes, so another process appending to
  // the log cannot come between them.
  EXPECT_EQ((std::vector<std::string>{"x\n", "partial(no NL!)\n"}), rec.writes);
  EXPECT_EQ(-1, build_log_fd);
  EXPECT_EQ(0u, build_log_len);
  EXPECT_EQ("x\npartial(no NL!)\n", file());
}

TEST_F(build_log, close_without_pending_text_writes_nothing_and_closes_the_descriptor) {
  ASSERT_EQ(1, build_log_write("x\n"));
  int fd = build_log_fd;
  ASSERT_GE(fd, 0);
  build_log_close();
  EXPECT_EQ(std::vector<std::string>{"x\n"}, rec.writes);
  EXPECT_FALSE(fd_is_open(fd));
}

TEST_F(build_log, opens_append_only_close_on_exec_with_mode_0666_and_never_on_stdio) {
  // Clears the mask so that the mode asked for at open shows in full; with a usual mask of 022 the
  // file would get 0644. The old mask is put back before anything can end the test.
  mode_t old = umask(0);
  ASSERT_EQ(1, build_log_write("one\n"));
  umask(old);
  ASSERT_GT(build_log_fd, 2);
  EXPECT_TRUE(fcntl(build_log_fd, F_GETFD) & FD_CLOEXEC);
  int fl = fcntl(build_log_fd, F_GETFL);
  EXPECT_TRUE(fl & O_APPEND);
  EXPECT_EQ(O_WRONLY, fl & O_ACCMODE);
  struct stat st;
  ASSERT_EQ(0, stat(log_path.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);
  // Appends to an existing file, never truncates it.
  build_log_close();
  // Reopening after the close must add to the file, so both lines are expected.
  ASSERT_EQ(1, build_log_write("two\n"));
  EXPECT_EQ("one\ntwo\n", file());
}

TEST_F(build_log, never_takes_descriptor_0_1_or_2_when_stdio_is_closed) {
  int saved = dup(1);
  // Open returns the lowest free number, which is now 1, so the log has to move its descriptor
  // above 2 itself.
  close(1);
  int r = build_log_write("x\n");
  int fd = build_log_fd;
  // Standard output is restored before the assertions, because the test framework prints there.
  // That is why the result and the descriptor were saved in locals first.
  dup2(saved, 1);
  close(saved);
  ASSERT_EQ(1, r);
  EXPECT_GT(fd, 2);
}

TEST_F(build_log, disables_after_an_open_failure_until_close_or_reset) {
  // A directory where the log should be: no file can be opened there.
  std::string path = dir.mkdir("later");
  build_log_path = path.c_str();
  stderr_capture err(dir.file("stderr"));
  EXPECT_EQ(0, build_log_write("a\n"));
  // -2 marks a disabled log, unlike -1 for a closed one. A closed log opens at the next append; a
  // disabled one answers 0 until it is closed or reset.
  EXPECT_EQ(-2, build_log_fd);
  // Now the file could be created, but a disabled log does not try again.
  ASSERT_EQ(0, rmdir(path.c_str()));
  EXPECT_EQ(0, build_log_write("b\n"));
  EXPECT_EQ(0, build_log_write(""));
  EXPECT_FALSE(tsupport::file_exists(path));
  build_log_close();
  EXPECT_EQ(-1, build_log_fd);
  EXPECT_EQ(1, build_log_write("c\n"));
  build_log_close();
  // Points at the existing directory itself to cause a second open failure, so that reset can be
  // shown to enable the log just as close did.
  build_log_path = dir.path().c_str();
  EXPECT_EQ(0, build_log_write("d\n"));
  build_log_reset();
  build_log_path = path.c_str();
  EXPECT_EQ(1, build_log_write("e\n"));
  EXPECT_EQ("c\ne\n", tsupport::read_file(path));
  // Two lines for two failed opens; the appends refused in between, "b" and the empty text, add no
  // message.
  EXPECT_EQ("[ERROR] capture (open bl): cannot write " + path + ": Is a directory\n" +
                "[ERROR] capture (open bl): cannot write " + dir.path() + ": Is a directory\n",
            err.text());
}

TEST_F(build_log, disables_after_a_failed_write_and_drops_the_pending_text_at_reset) {
  stderr_capture err(dir.file("stderr"));
  // The script is used up by calls to write, not by appends. "pend" makes no call, so the error
  // strikes when the line is completed.
  rec.script = {-EIO};
  ASSERT_EQ(1, build_log_write("pend"));
  int fd = build_log_fd;
  EXPECT_EQ(0, build_log_write("ing\n"));
  EXPECT_EQ(-2, build_log_fd);
  // After the failure the log gives up its descriptor as well as its state; the number was saved
  // before, because build_log_fd no longer holds it.
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(0, build_log_write("more\n"));
  build_log_reset();
  EXPECT_EQ(1, build_log_write("after\n"));
  // Neither "pending" nor "more" shows up later: the reset dropped what the failed write had left.
  EXPECT_EQ("after\n", file());
  EXPECT_EQ("[ERROR] capture: cannot write build log " + log_path + ": Input/output error\n", err.text());
}

TEST_F(build_log, names_a_failed_write_once_per_process_and_records_it_beside_the_log_when_room_was_made) {
  // The driver makes "<log>.lost" with room reserved; the library never creates it.
  const std::string lost = log_path + ".lost";
  stderr_capture err(dir.file("stderr"));
  rec.script = {-ENOSPC};
  EXPECT_EQ(0, build_log_write("first\n"));
  EXPECT_FALSE(tsupport::file_exists(lost));
  build_log_reset();
  dir.write("build.log.lost", "");
  // Clears the flag by hand, as if this were a new process; otherwise the second failure would go
  // unreported and the .lost file would stay empty.
  build_log_failure_reported = 0;
  rec.script = {-ENOSPC, -ENOSPC};
  // Starts the new script at its first entry, since the earlier failure already moved the index
  // on.
  rec.calls = 0;
  EXPECT_EQ(0, build_log_write("second\n"));
  build_log_reset();
  EXPECT_EQ(0, build_log_write("third\n"));  // the same disk: nothing more is said
  const std::string line = "[ERROR] capture: cannot write build log " + log_path + ": No space left on device";
  // One report from the part without the .lost file and one from the part with it. The third
  // append fails too but adds nothing.
  EXPECT_EQ(line + "\n" + line + "\n", err.text());
  EXPECT_EQ(line + " (pid " + std::to_string(getpid()) + ", " + program_invocation_short_name + ")\n",
            tsupport::read_file(lost));
}

TEST_F(build_log, retries_interrupted_writes_and_finishes_short_ones) {
  const std::string line = "0123456789abcdef\n";
  // Traced over 17 bytes: interrupted, 5 bytes "01234", interrupted, 3 bytes "567", then the
  // remaining 9 in an unscripted call. An interruption repeats the same request, and a short write
  // goes on behind the bytes already written.
  rec.script = {-EINTR, 5, -EINTR, 3};
  ASSERT_EQ(1, build_log_write(line.c_str()));
  EXPECT_GE(build_log_fd, 0);
  EXPECT_EQ((std::vector<std::string>{"01234", "567", "89abcdef\n"}), rec.writes);
  EXPECT_EQ(line, file());
}

TEST_F(build_log, asserts_when_a_write_reports_no_bytes) {
  rec.script = {0};
  // The append runs in a child process, so the failed assertion ends that child and not the test
  // program.
  EXPECT_DEATH((void)build_log_write("x\n"), "capture-unix: assertion failed: written != 0");
}

TEST_F(build_log, reset_forgets_the_descriptor_and_pending_text_without_writing) {
  ASSERT_EQ(1, build_log_write("keep\nlost"));
  int old_fd = build_log_fd;
  build_log_reset();
  EXPECT_EQ(-1, build_log_fd);
  EXPECT_EQ(0u, build_log_len);
  EXPECT_TRUE(fd_is_open(old_fd));  // forgotten, not closed
  ASSERT_EQ(1, build_log_write("new\n"));
  // The forgotten descriptor is still open, so the new open has to get a different number. The log
  // no longer knows the old one, and the test closes it itself.
  EXPECT_NE(old_fd, build_log_fd);
  close(old_fd);
  EXPECT_EQ("keep\nnew\n", file());
}

TEST_F(build_log, close_on_a_disabled_log_only_returns_to_closed) {
  build_log_path = dir.path().c_str();
  stderr_capture err(dir.file("stderr"));
  EXPECT_EQ(0, build_log_write("x"));
  // The refused "x" must not remain as pending text; otherwise the close would have tried to
  // complete it with the marker.
  build_log_close();
  EXPECT_EQ(-1, build_log_fd);
  EXPECT_EQ(0u, build_log_len);
  EXPECT_EQ(std::vector<std::string>{}, rec.writes);
}

TEST_F(build_log, ends_the_process_with_status_4_when_the_path_is_null) {
  build_log_path = nullptr;
  // Without a path the process ends before any open, and the same holds for an empty text. The
  // macro runs the statement in a child, whose exit status and standard error it checks.
  EXPECT_EXIT((void)build_log_write("x\n"), testing::ExitedWithCode(4),
              "^\\[ERROR\\] capture: not started from tolmarix-build\n$");
  EXPECT_EXIT((void)build_log_write(""), testing::ExitedWithCode(4), "not started from tolmarix-build");
}

TEST_F(build_log, appends_without_touching_the_heap) {
  build_log_write_hook = nullptr;  // the recorder itself allocates
  const std::string big = line_of(20000, 'q');
  // Counts from here on, so the large string is made before it. The appends cover a pending byte,
  // a completed line and a line of 20000 bytes.
  tsupport::no_heap_scope scope;
  int r = build_log_write("a") + build_log_write("b\n") + build_log_write(big.c_str());
  build_log_close();
  // Each append returns 1 on success, so the sum of 3 shows that all of them worked, and a log
  // that refused the text could not pass as free of allocations.
  EXPECT_EQ(3, r);
  EXPECT_EQ(0u, scope.allocations());
}

}  // namespace
