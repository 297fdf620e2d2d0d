// One compiler run to its entries: the family decides where the sources are,
// this splits the run into one compile per source. The arguments common to
// all entries are gathered once, so splitting a run of k sources costs the
// size of the k entries it makes, not k passes over the run for each.
#include "paths.h"
#include "semantic.h"
#include "shape.h"

namespace tbuild {

namespace {

// Programs that share the compilers' name patterns (clang-*, gcc-*) but compile nothing.
bool is_non_compiling_tool(const std::string& name) {
  static const char* const tools[] = {"clang-tidy",
                                      "clang-format",
                                      "clang-check",
                                      "clangd",
                                      "clang-apply-replacements",
                                      "clang-query",
                                      "clang-include-fixer",
                                      "clang-rename",
                                      "clang-refactor",
                                      "clang-offload-bundler",
                                      "clang-scan-deps",
                                      "clang-extdef-mapping",
                                      "clang-doc",
                                      "clang-move",
                                      "clang-reorder-fields",
                                      "clang-change-namespace",
                                      "clang-linker-wrapper",
                                      "clang-nvlink-wrapper",
                                      "clang-offload-wrapper",
                                      "clang-offload-packager",
                                      "gcc-ar",
                                      "gcc-nm",
                                      "gcc-ranlib"};
  for (const char* t : tools)
    if (name.starts_with(t)) return true;
  return false;
}

std::string replace_extension(const std::string& file, const char* ext) {
  std::string base = tcommon::base_name(file);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base + ext;
}

// What one source of the run writes: the -o file, or the default name of the
// stage (-E and -M without -o write to standard output, a link to a.out).
std::optional<std::string> output_of(const run_shape& s, const std::string& cwd, const std::string& source) {
  if (s.output) return tcommon::join_path(cwd, *s.output);
  if (s.stage == 1 || s.stage == 2)
    return tcommon::join_path(cwd, replace_extension(source, s.stage == 1 ? ".o" : ".s"));
  return std::nullopt;
}

// Each entry: the arguments without the other sources, the source in its
// place among them.
std::vector<entry> entries_of_shape(const record& r, const run_shape& s, bool java) {
  std::vector<std::string> others;  // argv without any source
  std::vector<std::size_t> at;      // where each source goes into others
  others.reserve(r.argv.size() - s.sources.size());
  at.reserve(s.sources.size());
  for (std::size_t i = 0, next = 0; i < r.argv.size(); ++i) {
    if (next < s.sources.size() && s.sources[next] == i) {
      at.push_back(others.size());
      ++next;
    } else {
      others.push_back(r.argv[i]);
    }
  }
  std::vector<entry> out;
  out.reserve(s.sources.size());
  for (std::size_t k = 0; k < s.sources.size(); ++k) {
    const std::string& source = r.argv[s.sources[k]];
    entry e{r.cwd, {}, source == "-" ? source : tcommon::join_path(r.cwd, source), std::nullopt};
    e.arguments.reserve(others.size() + 1);
    e.arguments.insert(e.arguments.end(), others.begin(), others.begin() + static_cast<long>(at[k]));
    e.arguments.push_back(source);
    e.arguments.insert(e.arguments.end(), others.begin() + static_cast<long>(at[k]), others.end());
    if (!java) e.output = output_of(s, r.cwd, source);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<entry> entries_of(const record& r) {
  if (r.argv.empty()) return {};
  std::string name = tcommon::base_name(r.argv[0]);
  if (is_non_compiling_tool(name)) return {};
  if (is_java_compiler(name)) return entries_of_shape(r, java_shape(r.argv), true);
  record expanded{r.cwd, expand_response_files(r.argv, r.cwd, r.response_files)};
  return entries_of_shape(expanded, gcc_shape(expanded.argv), false);
}

}  // namespace tbuild
