// The settings and files a Java rewrite needs, for the two Java targets: a
// private directory with an executable "javac" (the compiler the rewrite
// resolves), TOLMARIX_TEMP pointing there, and the expected outcome of a
// call as the rewrite's rules give it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"
#include "memory/memory.h"
#include "translator/translator.h"

namespace fuzz {

struct java_fixture {
  std::string dir;
  std::string compiler;  // dir/bin/javac
  std::string resolved;  // its canonical path
  std::string argfile;   // the argument file the rewrite reads for it

  void set_up() {
    quiet_library();
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-java-XXXXXX";
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    FUZZ_CHECK(mkdtemp(t.data()));
    dir = t.data();
    FUZZ_CHECK(mkdir((dir + "/bin").c_str(), 0755) == 0);
    compiler = dir + "/bin/javac";
    write_file(compiler, "#!/bin/sh\n", 0755);
    char buf[PATH_MAX];
    FUZZ_CHECK(realpath(compiler.c_str(), buf));
    resolved = buf;
    std::string mangled = resolved;
    for (char& c : mangled)
      if (c == '/') c = '_';
    argfile = dir + "/javac__" + mangled + ".cmdline";
    capture::bin_dir = "/nonexistent/bin";
    capture::emit_dir = "/nonexistent/emit";
    static std::string temp;
    temp = dir;
    capture::temp_dir = temp.c_str();
  }

  // Whole file, mode as given (never group- or other-writable, or the rewrite
  // refuses it).
  static void write_file(const std::string& path, const std::string& content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(fchmod(fd, mode) == 0);
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t w = write(fd, content.data() + done, content.size() - done);
      FUZZ_CHECK(w > 0);
      done += static_cast<std::size_t>(w);
    }
    close(fd);
  }

  // Runs the rewrite as an entry point would: a result block of the size the
  // entry point sets aside. Empty optional: null result.
  struct outcome {
    bool null = true;
    std::vector<std::string> argv;
  };
  outcome run(const std::vector<std::string>& args) const {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size());
    std::size_t bytes = capture::java_result_block_bytes(argc, argv.data());
    std::vector<char> block(bytes + 16);
    capture::pseudoheap heap;
    capture::ph_init(&heap, block.data(), static_cast<std::int32_t>(bytes));
    char** r = capture::inject_java_args(&heap, argc, argv.data(), nullptr, compiler.c_str());
    outcome o;
    if (!r) return o;
    o.null = false;
    for (char** p = r; *p; ++p) o.argv.emplace_back(*p);
    return o;
  }
};

// The lines of an argument file: each '\n' ends one, a non-empty rest is one
// more, the text ends at its first NUL.
inline std::vector<std::string> argfile_lines(const std::string& content) {
  std::string text = c_text(content);
  std::vector<std::string> lines = split_at(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace fuzz
