// A "command" of an earlier database split into words: any text splits or is
// refused as an unterminated quote, and the words, each quoted again, split
// back into the same words.
#include <stdexcept>
#include <string>
#include <vector>

#include "compdb.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string command(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  try {
    words = tbuild::split_command(command);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::string quoted;
  for (const auto& w : words) {
    quoted += " '";
    for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  FUZZ_CHECK(tbuild::split_command(quoted) == words);
  return 0;
}
