// Paths as strings of bytes: no locale, no encoding, nothing looked up on
// disk except in real_path.
#include "paths.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace tcommon {

namespace fs = std::filesystem;

std::string join_path(std::string_view dir, std::string_view path) {
  fs::path whole = !path.empty() && path[0] == '/' ? fs::path(path) : fs::path(dir) / fs::path(path);
  if (!whole.has_root_directory()) whole = fs::path("/") / whole;
  std::string out = whole.lexically_normal().native();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace tcommon
