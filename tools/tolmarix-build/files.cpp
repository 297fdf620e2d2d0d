// Reading and writing in pieces. Every write goes through a buffer of a few
// hundred kilobytes and a loop that finishes short writes, so an entry of a
// megabyte costs its size once, not a copy per layer.
#include "files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace tbuild {

namespace {

// Creates, fills and replaces files by name relative to an open directory descriptor, throwing
// failure with the errno text when a system call goes wrong. Output is collected in a pending
// buffer and reaches the descriptor through one loop. A file meant to last grows under a hidden
// temporary name and takes its real one only at commit, so a reader sees the old content or the
// complete new one. Scratch data goes to a file without a name, read back through its descriptor.
constexpr std::size_t k_flush_bytes = std::size_t{256} * 1024;

std::string errno_text() { return std::strerror(errno); }

// False with errno set on a write error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // After a short write only the rest is sent: of 300000 bytes with 200000 taken, the next call
    // gets 100000.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    // release leaves o at -1, so the descriptor has a single owner and is closed once.
    fd_ = o.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) close(fd_);
}

int unique_fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

existing_file open_existing(int dir, const std::string& name) {
  existing_file f;
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return f;
  f.kind = existing_file::foreign;
  if (!S_ISREG(st.st_mode)) {
    f.why = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
    return f;
  }
  if (st.st_uid != geteuid()) {
    f.why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return f;
  }
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the check above.
  f.fd = unique_fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd.get() < 0) throw failure{"cannot read " + name + ": " + errno_text()};
  f.kind = existing_file::ours;
  return f;
}

std::string keep_aside(int dir, const std::string& name, const std::string& tag) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string to = name;
    to.append(".").append(tag).append("-").append(time_stamp()).append("-").append(random_suffix());
    // RENAME_NOREPLACE refuses a name already taken, so an earlier kept file is not overwritten;
    // EEXIST leads to another try with a new suffix.
    if (renameat2(dir, name.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) throw failure{"cannot rename " + name + ": " + errno_text()};
  }
  throw failure{"cannot find a free name to keep " + name};
}

std::string random_suffix() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw failure{"no random bytes: " + errno_text()};
  std::string out;
  // Byte 200 gives 200 % 62 = 14, the letter O.
  for (unsigned char b : bytes) out += alphabet[b % 62];
  return out;
}

std::string time_stamp() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm;
  gmtime_r(&now.tv_sec, &tm);
  char stamp[48];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  // Nanoseconds are cut to microseconds and zero-padded: 1234567 becomes .001234Z.
  std::snprintf(stamp + n, sizeof stamp - n, ".%06ldZ", now.tv_nsec / 1000);
  return stamp;
}

fd_streambuf::int_type fd_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  do n = ::read(fd_, buf_.get(), k_bytes);
  while (n < 0 && errno == EINTR);
  // A read error ends the stream just as the end of the file does, so readers must check that they
  // got the length they expected.
  if (n <= 0) return traits_type::eof();
  setg(buf_.get(), buf_.get(), buf_.get() + n);
  return traits_type::to_int_type(*gptr());
}

atomic_file::atomic_file(int dir, std::string name) : dir_(dir), name_(std::move(name)) {
  for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
    tmp_ = "." + name_ + "." + random_suffix();
    fd_ = unique_fd(openat(dir, tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd_.get() < 0 && errno != EEXIST) throw failure{"cannot create " + tmp_ + ": " + errno_text()};
  }
  if (fd_.get() < 0) throw failure{"cannot find a free temporary name for " + name_};
  if (fchmod(fd_.get(), 0644) != 0) {  // whatever the umask
    // The text is taken before unlinkat can change errno. The temporary file is removed here
    // because the destructor doesn't run when a constructor throws.
    std::string why = errno_text();
    unlinkat(dir_, tmp_.c_str(), 0);
    throw failure{"cannot write " + name_ + ": " + why};
  }
}

atomic_file::~atomic_file() {
  if (!committed_) unlinkat(dir_, tmp_.c_str(), 0);
}

void atomic_file::flush() {
  if (!write_all(fd_.get(), pending_)) throw failure{"cannot write " + name_ + ": " + errno_text()};
  pending_.clear();
}

void atomic_file::write(std::string_view data) {
  pending_.append(data);
  // The limit is checked after appending, so data larger than the buffer still goes out whole, in
  // one flush.
  if (pending_.size() >= k_flush_bytes) flush();
}

void atomic_file::append_file(int fd) {
  // The copy below bypasses pending_, so what is buffered must go out first to keep the order.
  flush();
  if (lseek(fd, 0, SEEK_SET) != 0) throw failure{"cannot read back the entries for " + name_ + ": " + errno_text()};
  std::vector<char> buf(65536);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure{"cannot read back the entries for " + name_ + ": " + errno_text()};
    if (!write_all(fd_.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))))
      throw failure{"cannot write " + name_ + ": " + errno_text()};
  }
}

void atomic_file::truncate() {
  pending_.clear();
  // ftruncate leaves the offset alone; without the seek, the next write after 1000 bytes would
  // start at 1000, behind a hole of zeros.
  if (ftruncate(fd_.get(), 0) != 0 || lseek(fd_.get(), 0, SEEK_SET) != 0)
    throw failure{"cannot write " + name_ + ": " + errno_text()};
}

void atomic_file::commit() {
  flush();
  // close can report a late write error, so it is checked before the rename replaces the old file.
  if (close(fd_.release()) != 0) throw failure{"cannot write " + name_ + ": " + errno_text()};
  if (renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0)
    throw failure{"cannot write " + name_ + ": " + errno_text()};
  // Set last, so that a failure in any step above leaves the destructor to remove the temporary
  // file.
  committed_ = true;
}

spool_file::spool_file(int dir) {
  for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
    std::string name = ".tolmarix-spool." + random_suffix();
    fd_ = unique_fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // With its name gone at once, the file lasts only as long as its descriptor, and nothing is
    // left behind even after a crash.
    if (fd_.get() >= 0) unlinkat(dir, name.c_str(), 0);
    if (fd_.get() < 0 && errno != EEXIST) throw failure{"cannot create a scratch file: " + errno_text()};
  }
  if (fd_.get() < 0) throw failure{"cannot find a free name for a scratch file"};
}

void spool_file::write(std::string_view data) {
  pending_.append(data);
  if (pending_.size() >= k_flush_bytes) {
    if (!write_all(fd_.get(), pending_)) throw failure{"cannot write a scratch file: " + errno_text()};
    pending_.clear();
  }
}

int spool_file::finished() {
  if (!write_all(fd_.get(), pending_)) throw failure{"cannot write a scratch file: " + errno_text()};
  pending_.clear();
  // The spool still owns this descriptor, and its offset is at the end of what was written, so the
  // caller must seek to 0 before reading.
  return fd_.get();
}

}  // namespace tbuild
