// Compiler wrappers in front of the compiler (ccache gcc ...), and installed
// under a compiler's name (/usr/lib/ccache/gcc): the entry names the
// compiler the wrapper runs, as if the build had called it.
#include <unistd.h>

#include <algorithm>

#include "paths.h"
#include "semantic.h"

namespace tbuild {

namespace {

bool is_wrapper(const std::string& program, const std::vector<std::string>& wrappers) {
  return std::find(wrappers.begin(), wrappers.end(), tcommon::base_name(program)) != wrappers.end();
}

// The first name on path that is not itself a wrapper in disguise.
std::string real_compiler(const std::string& name, const std::vector<std::string>& wrappers, const std::string& path) {
  for (std::size_t i = 0, j; i <= path.size(); i = j + 1) {
    j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string candidate = (j == i ? "." : path.substr(i, j - i)) + "/" + name;
    std::string resolved = tcommon::real_path(candidate);
    if (!resolved.empty() && !is_wrapper(resolved, wrappers) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

std::vector<std::string> strip_wrappers(const std::vector<std::string>& argv, const std::vector<std::string>& wrappers,
                                        const std::string& path) {
  std::size_t first = 0;
  while (first < argv.size() && is_wrapper(argv[first], wrappers)) ++first;
  if (first == argv.size() || (first > 0 && argv[first][0] == '-')) return {};
  std::vector<std::string> out(argv.begin() + static_cast<long>(first), argv.end());
  // Called by its path, a masquerading wrapper is a link to the wrapper under
  // the compiler's name.
  if (out[0].find('/') != std::string::npos && is_wrapper(tcommon::real_path(out[0]), wrappers))
    out[0] = real_compiler(tcommon::base_name(out[0]), wrappers, path);
  return out;
}

}  // namespace tbuild
