// The argument-file lines through inject_java_args: the file holds the input,
// and the rewrite inserts exactly its lines (each '\n' ends one, a non-empty
// rest is one more, the text ends at its first NUL), or gives the size advice
// and the command unchanged when they do not fit the caller's block.
#include <string>
#include <vector>

#include "java_fixture.h"

namespace {

fuzz::java_fixture fx;

constexpr std::size_t taken(std::size_t n) { return ((n - 1) & ~static_cast<std::size_t>(7)) + 8; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fx.set_up();
  // No entry for the compiler, but a TEMPLATE before the end: the file is used.
  static const char config[] = "/nonexistent/javac#TEMPLATE###";
  capture::java_config = config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  fuzz::java_fixture::write_file(fx.argfile, content, 0600);
  const std::vector<std::string> args = {"javac", "A.java"};
  const fuzz::java_fixture::outcome got = fx.run(args);

  const std::vector<std::string> lines = fuzz::argfile_lines(content);
  std::size_t need = 8 * (args.size() + lines.size() + 1);
  for (const std::string& l : lines) need += taken(l.size() + 1);
  std::vector<char*> argv = {const_cast<char*>("javac"), const_cast<char*>("A.java"), nullptr};
  const std::size_t block = capture::java_result_block_bytes(3, argv.data());
  if (size > 65536 || need > block) {
    FUZZ_CHECK(got.null);
    return 0;
  }
  FUZZ_CHECK(!got.null);
  std::vector<std::string> want = {"javac"};
  want.insert(want.end(), lines.begin(), lines.end());
  want.push_back("A.java");
  FUZZ_CHECK(got.argv == want);
  return 0;
}
