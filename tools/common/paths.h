// Lexical path work shared by the translator and the driver (std::filesystem
// does the component rules), and the one real-path helper. The two name
// helpers are inline: the translator, linked statically, takes nothing else.
#pragma once

#include <string>
#include <string_view>

namespace tcommon {

// dir joined with path (unless path is absolute), made absolute when both are
// relative, with empty and "." components removed, ".." resolved lexically
// (".." of "/" is "/") and no trailing slash.
std::string join_path(std::string_view dir, std::string_view path);

// What follows the last slash ("" for "a/").
inline std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What precedes the last component: "." for a bare name, "/" for "/name".
inline std::string dir_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The absolute path without symbolic links, or "" (errno tells why).
std::string real_path(const std::string& path);

}  // namespace tcommon
