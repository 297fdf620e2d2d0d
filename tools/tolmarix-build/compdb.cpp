// Compile commands from compiler runs: which arguments are source files, what
// each compile writes, and how a new capture meets an earlier database. The
// arguments are kept exactly as the build executed them; only "file" and
// "output" are derived.
#include "compdb.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>

namespace tbuild {

namespace {

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// GCC and Clang options whose value is the next argument (never a source).
const std::set<std::string>& gcc_separate_value_options() {
  static const std::set<std::string> opts = {
      "-o", "-x", "-I", "-D", "-U", "-include", "-imacros", "-isystem", "-iquote",
      "-idirafter", "-iprefix", "-iwithprefix", "-iwithprefixbefore", "-isysroot",
      "-imultilib", "-MF", "-MT", "-MQ", "-L", "-l", "-T", "-u", "-e", "-z",
      "-Xlinker", "-Xassembler", "-Xpreprocessor", "-Xclang", "-aux-info", "--param",
      "-target", "--target", "-arch", "-A", "-B", "--sysroot", "-dumpbase",
      "-dumpbase-ext", "-dumpdir", "-MJ", "-gcc-toolchain", "--gcc-toolchain",
      "-include-pch", "-ivfsoverlay", "-cxx-isystem", "-wrapper", "-Xcuda-ptxas",
      "-Xcuda-fatbinary", "-Xopenmp-target", "--serialize-diagnostics", "-specs"};
  return opts;
}

const std::set<std::string>& javac_separate_value_options() {
  static const std::set<std::string> opts = {
      "-d", "-cp", "-classpath", "--class-path", "-sourcepath", "--source-path", "-s",
      "-h", "-encoding", "-source", "--source", "-target", "--target", "--release",
      "-bootclasspath", "--boot-class-path", "-extdirs", "-endorseddirs", "-processor",
      "-processorpath", "--processor-path", "--processor-module-path", "--module-path",
      "-p", "--module", "-m", "--add-modules", "--limit-modules", "--upgrade-module-path",
      "--system", "--add-exports", "--add-reads", "--patch-module", "--module-source-path",
      "--module-version", "-Xmaxerrs", "-Xmaxwarns", "--default-module-for-created-files"};
  return opts;
}

// Programs that share the compilers' name patterns (clang-*, gcc-*) but compile nothing.
bool is_non_compiling_tool(const std::string& name) {
  static const char* const tools[] = {
      "clang-tidy", "clang-format", "clang-check", "clangd", "clang-apply-replacements",
      "clang-query", "clang-include-fixer", "clang-rename", "clang-refactor",
      "clang-offload-bundler", "clang-scan-deps", "clang-extdef-mapping", "clang-doc",
      "clang-move", "clang-reorder-fields", "clang-change-namespace", "clang-linker-wrapper",
      "clang-nvlink-wrapper", "clang-offload-wrapper", "clang-offload-packager",
      "gcc-ar", "gcc-nm", "gcc-ranlib"};
  for (const char* t : tools)
    if (starts_with(name, t)) return true;
  return false;
}

bool is_java_compiler(const std::string& name) {
  return starts_with(name, "javac") || name.find("-javac") != std::string::npos;
}

std::string replace_extension(const std::string& file, const char* ext) {
  std::string base = base_name(file);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base + ext;
}

std::vector<entry> java_entries(const record& r) {
  std::vector<entry> out;
  const auto& opts = javac_separate_value_options();
  for (std::size_t i = 1; i < r.argv.size(); ++i) {
    const std::string& a = r.argv[i];
    if (opts.count(a)) {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-' || a[0] == '@') continue;
    if (a.size() > 5 && a.compare(a.size() - 5, 5, ".java") == 0)
      out.push_back({r.cwd, r.argv, join_path(r.cwd, a), std::nullopt});
  }
  return out;
}

std::vector<entry> gcc_entries(const record& r) {
  const auto& opts = gcc_separate_value_options();
  std::vector<std::string> sources;
  std::optional<std::string> output;
  // The last stage the run reaches: 0 link, 1 -c, 2 -S, 3 -E (also -M, -MM).
  int stage = 0;
  std::string language;  // from -x; "none" and "" mean: by extension
  for (std::size_t i = 1; i < r.argv.size(); ++i) {
    const std::string& a = r.argv[i];
    if (opts.count(a)) {
      if (i + 1 >= r.argv.size()) break;
      const std::string& v = r.argv[++i];
      if (a == "-o") output = v;
      if (a == "-x") language = v;
      continue;
    }
    if (a == "-c") {
      stage = std::max(stage, 1);
      continue;
    }
    if (a == "-S") {
      stage = std::max(stage, 2);
      continue;
    }
    if (a == "-E" || a == "-M" || a == "-MM") {
      stage = 3;
      continue;
    }
    if (starts_with(a, "-o") && a.size() > 2) {
      output = a.substr(2);
      continue;
    }
    if (starts_with(a, "-x") && a.size() > 2) {
      language = a.substr(2);
      continue;
    }
    if (a.empty() || a == "-" || a[0] == '-' || a[0] == '@') continue;
    bool by_language = !language.empty() && language != "none";
    if (by_language || has_source_extension(a)) sources.push_back(a);
  }
  std::vector<entry> out;
  for (const auto& s : sources) {
    entry e{r.cwd, r.argv, join_path(r.cwd, s), std::nullopt};
    if (stage > 0) {
      // Without -o, -E and -M write to standard output.
      if (output && sources.size() == 1)
        e.output = join_path(r.cwd, *output);
      else if (!output && stage < 3)
        e.output = join_path(r.cwd, replace_extension(s, stage == 1 ? ".o" : ".s"));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& path) {
  std::string whole = (!path.empty() && path[0] == '/') ? path : dir + "/" + path;
  std::string out;
  std::size_t i = 0;
  while (i < whole.size()) {
    std::size_t j = whole.find('/', i);
    if (j == std::string::npos) j = whole.size();
    std::string part = whole.substr(i, j - i);
    if (!part.empty() && part != ".") out += "/" + part;
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

bool has_source_extension(const std::string& name) {
  static const std::set<std::string> exts = {
      "c", "i", "h", "cc", "cp", "cxx", "cpp", "CPP", "c++", "C", "ii", "hh", "H", "hp",
      "hxx", "hpp", "HPP", "h++", "tcc", "m", "mi", "mm", "M", "mii", "s", "S", "sx",
      "cu", "java"};
  std::string base = base_name(name);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return false;
  return exts.count(base.substr(dot + 1)) > 0;
}

std::vector<entry> entries_of(const record& r) {
  if (r.argv.empty()) return {};
  std::string name = base_name(r.argv[0]);
  if (is_non_compiling_tool(name)) return {};
  if (is_java_compiler(name)) return java_entries(r);
  return gcc_entries(r);
}

namespace {
auto key_of(const entry& e) { return std::tie(e.directory, e.file, e.arguments); }
}  // namespace

std::vector<entry> build_database(const std::vector<record>& records) {
  std::vector<entry> out;
  std::set<std::tuple<std::string, std::string, std::vector<std::string>>> seen;
  for (const auto& r : records)
    for (auto& e : entries_of(r))
      if (seen.emplace(e.directory, e.file, e.arguments).second) out.push_back(std::move(e));
  return out;
}

std::vector<entry> merge(const std::vector<entry>& previous, const std::vector<entry>& current) {
  std::set<std::pair<std::string, std::string>> compiled;
  for (const auto& e : current) compiled.emplace(e.directory, e.file);
  std::vector<entry> out;
  std::set<std::tuple<std::string, std::string, std::vector<std::string>>> seen;
  for (const auto& e : previous)
    if (!compiled.count({e.directory, e.file}) && seen.emplace(key_of(e)).second)
      out.push_back(e);
  for (const auto& e : current)
    if (seen.emplace(key_of(e)).second) out.push_back(e);
  return out;
}

nlohmann::json to_json(const std::vector<entry>& entries) {
  nlohmann::json db = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json j = {{"directory", e.directory}, {"arguments", e.arguments}, {"file", e.file}};
    if (e.output) j["output"] = *e.output;
    db.push_back(std::move(j));
  }
  return db;
}

std::vector<entry> from_json(const nlohmann::json& db) {
  if (!db.is_array()) throw std::runtime_error("not a JSON array");
  std::vector<entry> out;
  for (const auto& j : db) {
    entry e;
    e.directory = j.at("directory").get<std::string>();
    e.file = j.at("file").get<std::string>();
    if (j.contains("arguments")) {
      e.arguments = j.at("arguments").get<std::vector<std::string>>();
    } else {
      // Written by another tool as one "command" string: kept as one argument
      // would be wrong, so such an entry is not merged.
      throw std::runtime_error("entry without \"arguments\"");
    }
    if (j.contains("output")) e.output = j.at("output").get<std::string>();
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<record> parse_record(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto cwd = j.find("cwd");
  auto argv = j.find("argv");
  if (cwd == j.end() || argv == j.end() || !cwd->is_string() || !argv->is_array())
    return std::nullopt;
  record r;
  r.cwd = cwd->get<std::string>();
  for (const auto& a : *argv) {
    if (!a.is_string()) return std::nullopt;
    r.argv.push_back(a.get<std::string>());
  }
  return r;
}

}  // namespace tbuild
