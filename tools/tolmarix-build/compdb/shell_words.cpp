// The "command" of a compilation-database entry split into words as the
// format lays down: blanks separate, quotes and backslashes as in a POSIX
// shell. Read from files a user or another tool wrote, so any text is taken.
#include <stdexcept>
#include <string_view>

#include "compdb.h"

namespace tbuild {

std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
    } else if (c == '\\' && i + 1 < command.size() &&
               (quote == 0 || std::string_view("\"\\$`\n").find(command[i + 1]) != std::string_view::npos)) {
      word += command[++i];
      in_word = true;
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote) throw std::runtime_error("unterminated quote in \"command\": " + command);
  if (in_word) out.push_back(std::move(word));
  return out;
}

}  // namespace tbuild
