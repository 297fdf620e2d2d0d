// Response files (@FILE) of a C-family compile, read as GCC reads them: the
// text the translator recorded when the build ran (ninja removes its own once
// the command succeeds), else the file as it is now.
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

#include "paths.h"
#include "semantic.h"

namespace tbuild {

namespace {

std::optional<std::string> file_text(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A response file's words: blanks separate, quotes and backslashes as GCC
// reads them (a backslash takes the next character as it is, also in quotes).
std::vector<std::string> response_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

}  // namespace

std::vector<std::string> expand_response_files(const std::vector<std::string>& argv, const std::string& cwd,
                                               const std::map<std::string, std::string>& recorded) {
  // A file that names itself must not expand without end.
  constexpr std::size_t k_max_files = 64;
  std::vector<std::string> out(argv);
  std::size_t expanded = 0;
  for (std::size_t i = 1; i < out.size() && expanded < k_max_files;) {
    if (out[i].size() < 2 || out[i][0] != '@') {
      ++i;
      continue;
    }
    std::string name = out[i].substr(1);
    auto at = recorded.find(name);
    auto text =
        at != recorded.end() ? std::optional<std::string>(at->second) : file_text(tcommon::join_path(cwd, name));
    if (!text) {
      ++i;
      continue;
    }
    ++expanded;
    auto words = response_words(*text);
    out.erase(out.begin() + static_cast<long>(i));
    out.insert(out.begin() + static_cast<long>(i), words.begin(), words.end());
  }
  return out;
}

}  // namespace tbuild
