// Files in pieces: lines of any length, a file that replaces its name only
// when complete, a scratch file that leaves no name behind.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tsupport::temp_dir;

// Lists a directory without "." and "..", sorted because readdir promises no order. A directory
// that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  for (dirent* e; d && (e = readdir(d));)
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(line_reader, gives_every_line_of_any_length_and_a_last_one_without_newline) {
  temp_dir t;
  // 196625 bytes, more than three blocks of 64 KiB and not a multiple of one, so the line has to
  // be put together from several reads and ends in the middle of a block.
  std::string huge(3 * 65536 + 17, 'x');
  struct row {
    std::string text;
    std::vector<std::string> lines;
  } rows[] = {
      {"", {}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"\n\na\n", {"", "", "a"}},
      {"a\n" + huge + "\nb\n", {"a", huge, "b"}},
      {huge, {huge}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.size());
    tbuild::unique_fd fd(open(t.write("f", r.text).c_str(), O_RDONLY | O_CLOEXEC));
    tbuild::line_reader in(fd.get());
    std::vector<std::string> got;
    // A final line feed ends the last line and does not start an empty one: "\n\na\n" gives "", ""
    // and "a". Empty input gives no line at all.
    for (std::string line; in.next(&line);) got.push_back(line);
    EXPECT_EQ(got, r.lines);
  }
}

TEST(atomic_file, replaces_its_name_only_when_committed_and_leaves_nothing_else) {
  temp_dir t;
  t.write("db", "old\n");
  tbuild::unique_fd dir(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    // This file is never committed; leaving the block destroys it, which must discard the
    // temporary and keep the old content.
    tbuild::atomic_file f(dir.get(), "db");
    f.write("never");
    EXPECT_EQ(content(t.file("db")), "old\n");
  }
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"db"}) << "a dropped file leaves no temporary";
  EXPECT_EQ(content(t.file("db")), "old\n");

  tbuild::spool_file spool(dir.get());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"db"}) << "the scratch file has no name";
  std::string big(300 * 1024, 'e');
  spool.write("spooled:");
  spool.write(big);
  // Ends the writing and gives the descriptor that append_file reads from below, so it has to come
  // after the last write to the spool.
  int spooled = spool.finished();
  {
    tbuild::atomic_file f(dir.get(), "db");
    f.write("thrown away");
    // Drops what was written so far while the file stays usable, so the committed text starts at
    // "[" and holds no trace of the first write.
    f.truncate();
    f.write("[");
    // Copies the spool from its beginning, although its writes left off 300 KiB further on; the
    // expected text starts with "spooled:".
    f.append_file(spooled);
    f.write("]\n");
    f.commit();
  }
  EXPECT_EQ(content(t.file("db")), "[spooled:" + big + "]\n");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"db"});
}

}  // namespace
