// Files of the run and output directories, read and written through
// descriptors and in pieces: however large a build's log or database, the
// driver holds one line or one buffer of it at a time.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

#include "outdir.h"

namespace tbuild {

// A descriptor read as a stream (for a parser that reads as it goes).
class fd_streambuf : public std::streambuf {
 public:
  explicit fd_streambuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[65536];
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
