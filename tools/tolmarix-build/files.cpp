// Reading and writing in pieces. Every write goes through a buffer of a few
// hundred kilobytes and a loop that finishes short writes, so an entry of a
// megabyte costs its size once, not a copy per layer.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tbuild {

namespace {

constexpr std::size_t k_flush_bytes = 256 * 1024;

std::string errno_text() { return std::strerror(errno); }

// False with errno set on a write error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fd_streambuf::int_type fd_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  do n = ::read(fd_, buf_, sizeof buf_);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + n);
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
  if (pending_.size() >= k_flush_bytes) flush();
}

void atomic_file::append_file(int fd) {
  flush();
  if (lseek(fd, 0, SEEK_SET) != 0) throw failure{"cannot read back the entries for " + name_ + ": " + errno_text()};
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure{"cannot read back the entries for " + name_ + ": " + errno_text()};
    if (!write_all(fd_.get(), std::string_view(buf, static_cast<std::size_t>(n))))
      throw failure{"cannot write " + name_ + ": " + errno_text()};
  }
}

void atomic_file::truncate() {
  pending_.clear();
  if (ftruncate(fd_.get(), 0) != 0 || lseek(fd_.get(), 0, SEEK_SET) != 0)
    throw failure{"cannot write " + name_ + ": " + errno_text()};
}

void atomic_file::commit() {
  flush();
  if (close(fd_.release()) != 0) throw failure{"cannot write " + name_ + ": " + errno_text()};
  if (renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0)
    throw failure{"cannot write " + name_ + ": " + errno_text()};
  committed_ = true;
}

spool_file::spool_file(int dir) {
  for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
    std::string name = ".tolmarix-spool." + random_suffix();
    fd_ = unique_fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  return fd_.get();
}

}  // namespace tbuild
