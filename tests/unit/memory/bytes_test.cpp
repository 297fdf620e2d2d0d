// The exec path's own byte helpers and system calls stand in for the C
// library's: they must give its answers, at every alignment, and the
// word-wise reads must never fault on a text that ends before an unmapped page.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "memory/memory.h"

namespace {

using namespace capture;

// The lengths include 0, 1, 8 and 9, on both sides of an 8-byte word. Some texts have no '=', one
// has several, and one holds bytes above 0x7f, which are negative where char is signed.
const char* const texts[] = {"",
                             "=",
                             "a",
                             "TOLMARIX",
                             "TOLMARIX=",
                             "TOLMARIX_OUTPUT=/tmp/x/build.log",
                             "LD_PRELOAD=/usr/lib/libtolmarix-capture.so:/opt/other.so",
                             "no equals sign in this rather longer text of words",
                             "x=y=z",
                             "\x80\xff high bytes = too \x01"};

TEST(byte_helpers, answer_as_the_c_library_at_every_alignment) {
  alignas(16) char buf[160];
  for (const char* t : texts) {
    const std::size_t n = strlen(t);
    // Sixteen offsets put the start of the text at every position of an 8-byte word, twice over.
    for (std::size_t at = 0; at < 16; ++at) {
      SCOPED_TRACE(std::string(t) + " at offset " + std::to_string(at));
      // The bytes around the text are not zero, so a helper that misses the terminator runs on
      // into them instead of stopping by luck.
      memset(buf, 'q', sizeof buf);
      char* s = buf + at;
      memcpy(s, t, n + 1);
      EXPECT_EQ(strlen(s), text_len(s));
      // Without an '=' the expected result is the terminator, not null.
      EXPECT_EQ(s + strcspn(s, "="), name_end(s));
      for (std::size_t max : {std::size_t{0}, std::size_t{1}, n / 2, n, n + 5})
        EXPECT_EQ(strnlen(s, max), text_len_max(s, max));
      // Searching for 0 must find the terminator, and 0xff must match a byte of that value whether
      // or not char is signed.
      for (int c : {int{'='}, int{'a'}, int{'/'}, 0, 0xff}) EXPECT_EQ(strchr(s, c), find_char(s, c)) << "char " << c;
      EXPECT_EQ(memchr(s, '=', n), find_byte(s, '=', n));
      for (const char* needle : {"", "=", "TOLMARIX", "so:", "zz", "words"})
        EXPECT_EQ(strstr(s, needle), find_text(s, needle)) << needle;
      for (const char* other : texts) {
        const std::size_t k = n < strlen(other) ? n : strlen(other);
        EXPECT_EQ(memcmp(s, other, k) == 0, same_bytes(s, other, k)) << other;
        // Lengths beyond the shorter text include its terminator: "TOLMARIX" and "TOLMARIX=" agree
        // for 8 bytes but differ at 9, where the terminator meets '='. Where the length exceeds
        // both texts, the comparison must stop at their end.
        for (std::size_t m : {k, k + 1, std::size_t{8}, std::size_t{9}})
          EXPECT_EQ(strncmp(s, other, m) == 0, same_prefix(s, other, m)) << other << " " << m;
      }
      alignas(16) char out[160];
      memset(out, 'q', sizeof out);
      // The destination stays at offset 3 while the source moves, so most copies run between
      // differently aligned addresses.
      EXPECT_EQ(out + 3, copy_bytes(out + 3, s, n + 1));
      EXPECT_STREQ(t, out + 3);
      EXPECT_EQ('q', out[3 + n + 1]);  // nothing written past the copy
    }
  }
}

TEST(byte_helpers, move_overlapping_texts_either_way_as_memmove) {
  for (std::size_t len : {0, 1, 7, 8, 9, 31, 64}) {
    for (int shift : {-9, -1, 1, 3, 8, 17}) {
      char want[128], got[128];
      // Neighbouring bytes differ, so a byte copied from the wrong place shows up.
      for (int i = 0; i < 128; ++i) want[i] = got[i] = static_cast<char>('A' + i % 53);
      memmove(want + 32 + shift, want + 32, len);
      EXPECT_EQ(got + 32 + shift, move_bytes(got + 32 + shift, got + 32, len));
      // The whole arrays are compared, which also catches a write outside the destination.
      EXPECT_EQ(0, memcmp(want, got, sizeof want)) << len << " by " << shift;
    }
  }
}

TEST(byte_helpers, read_no_further_than_a_text_that_ends_before_an_unmapped_page) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, area);
  // A read that strays into the second page now faults and ends the test.
  ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));
  char* last = area + page - 1;  // the terminator sits on the page's last byte
  // Moving the start back from the page's end one byte at a time varies both the length and the
  // alignment. The text has neither '=' nor 'w', so the searches have to run up to the terminator.
  for (std::size_t n = 0; n < 24; ++n) {
    char* s = last - n;
    memset(s, 'v', n);
    *last = '\0';
    EXPECT_EQ(n, text_len(s));
    EXPECT_EQ(last, name_end(s));
    EXPECT_EQ(last, find_char(s, '\0'));
    EXPECT_EQ(nullptr, find_text(s, "w"));
  }
  munmap(area, 2 * page);
}

TEST(raw_system_calls, report_results_and_errors_as_the_c_library_does) {
  EXPECT_EQ(getpid(), sys::getpid());
  EXPECT_EQ(gettid(), sys::gettid());

  errno = 0;
  EXPECT_EQ(-1, sys::open("/nonexistent/dir/file", O_RDONLY));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, sys::access("/nonexistent", F_OK));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, sys::write(-1, "x", 1));
  EXPECT_EQ(EBADF, errno);
  errno = 0;
  int status = 0;
  // ECHILD is the answer only while the process has no children, so a test that leaves a child
  // unreaped would change this result.
  EXPECT_EQ(-1, sys::waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);

  char path[] = "/tmp/bytes_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(5, sys::write(fd, "hello", 5));
  struct stat mine, theirs;
  ASSERT_EQ(0, sys::fstat(fd, &mine));
  ASSERT_EQ(0, fstat(fd, &theirs));
  EXPECT_EQ(theirs.st_ino, mine.st_ino);
  EXPECT_EQ(theirs.st_dev, mine.st_dev);
  EXPECT_EQ(5, mine.st_size);
  ASSERT_EQ(0, sys::stat(path, &mine));
  EXPECT_EQ(theirs.st_ino, mine.st_ino);
  char back[8] = {};
  // Three bytes from offset 2 of "hello" are "llo"; the zeroed array supplies the terminator.
  EXPECT_EQ(3, sys::pread(fd, back, 3, 2));
  EXPECT_STREQ("llo", back);
  const int high = sys::fcntl(fd, F_DUPFD_CLOEXEC, 100);
  EXPECT_GE(high, 100);
  EXPECT_EQ(FD_CLOEXEC, fcntl(high, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(0, sys::close(high));
  EXPECT_EQ(0, sys::close(fd));
  EXPECT_EQ(-1, sys::close(fd));
  EXPECT_EQ(EBADF, errno);
  unlink(path);

  void* p = sys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, p);
  static_cast<char*>(p)[0] = 1;
  EXPECT_EQ(0, sys::mprotect(p, 4096, PROT_READ));
  EXPECT_EQ(0, sys::munmap(p, 4096));
  errno = 0;
  // A mapping of length 0 is invalid. The failure must come back as MAP_FAILED, which is not a
  // null pointer, with the reason in errno.
  EXPECT_EQ(MAP_FAILED, sys::mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
