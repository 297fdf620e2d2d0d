// Files of the run and output directories, read and written through
// descriptors and in pieces: however large a build's log or database, the
// driver holds one line or one buffer of it at a time.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace tbuild {

// A failure of the driver itself, with the message for the user.
struct failure {
  std::string text;
};

// A descriptor closed when it goes out of scope.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// A file in dir, opened only when it is a regular file of this user.
struct existing_file {
  enum { missing, ours, foreign } kind = missing;
  unique_fd fd;     // ours: open for reading
  std::string why;  // foreign: what it is
};
existing_file open_existing(int dir, const std::string& name);

// Renames name to a new name that no later run writes; returns that name.
std::string keep_aside(int dir, const std::string& name, const std::string& tag);

// Six characters from [A-Za-z0-9], from the kernel's random source.
std::string random_suffix();
// UTC to the microsecond, so that names sort in the order they were made.
std::string time_stamp();

// A descriptor read as a stream (for a parser that reads as it goes). The
// buffer is on the heap: a small stack must be enough for the driver.
class fd_streambuf : public std::streambuf {
 public:
  explicit fd_streambuf(int fd) : fd_(fd), buf_(new char[k_bytes]) {}

 protected:
  int_type underflow() override;

 private:
  static constexpr std::size_t k_bytes = 65536;
  int fd_;
  std::unique_ptr<char[]> buf_;
};

// The lines of a file, without their newlines; the last one also when it
// has none. Holds the longest line, no more.
class line_reader {
 public:
  explicit line_reader(int fd) : buf_(fd), in_(&buf_) {}
  bool next(std::string* line) { return static_cast<bool>(std::getline(in_, *line)); }

 private:
  fd_streambuf buf_;
  std::istream in_;
};

// A new file that replaces name in dir only when it is complete: written
// under an unpredictable name (O_EXCL|O_NOFOLLOW, mode 0644), renamed over
// name by commit(); removed when dropped uncommitted. Throws failure.
class atomic_file {
 public:
  atomic_file(int dir, std::string name);
  ~atomic_file();
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;
  void write(std::string_view data);
  // Appends all of fd from its start.
  void append_file(int fd);
  // Starts again from an empty file.
  void truncate();
  void commit();

 private:
  void flush();
  int dir_;
  std::string name_, tmp_;
  unique_fd fd_;
  std::string pending_;
  bool committed_ = false;
};

// A scratch file without a name in dir (unlinked at once): what the driver
// would otherwise keep in memory. Throws failure.
class spool_file {
 public:
  explicit spool_file(int dir);
  void write(std::string_view data);
  // Everything written so far is on the file; the descriptor for reading it.
  int finished();

 private:
  unique_fd fd_;
  std::string pending_;
};

}  // namespace tbuild
