// Compile commands from compiler runs: which arguments are source files, what
// each compile writes, which runs the tools cannot replay, and how a new
// capture meets an earlier database. Arguments stay as the build executed
// them except for the wrappers in front and the other sources of the run.
#include "compdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <tuple>

#include "utf8.h"

namespace tbuild {

namespace {

// Gives "gcc" for "/usr/bin/gcc", and an empty name for a path that ends in a slash.
std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// GCC and Clang options whose value is the next argument (never a source).
const std::set<std::string>& gcc_separate_value_options() {
  // Whole words are looked up, so "-I" makes gcc_shape() skip the next word, while the joined
  // "-Iinc" is not found and is passed over for its dash. An option missing here would turn its
  // value into a source when the extension fits, as in "-include config.h".
  static const std::set<std::string> opts = {"-o",
                                             "-x",
                                             "-I",
                                             "-D",
                                             "-U",
                                             "-include",
                                             "-imacros",
                                             "-isystem",
                                             "-iquote",
                                             "-idirafter",
                                             "-iprefix",
                                             "-iwithprefix",
                                             "-iwithprefixbefore",
                                             "-isysroot",
                                             "-imultilib",
                                             "-MF",
                                             "-MT",
                                             "-MQ",
                                             "-L",
                                             "-l",
                                             "-T",
                                             "-u",
                                             "-e",
                                             "-z",
                                             "-Xlinker",
                                             "-Xassembler",
                                             "-Xpreprocessor",
                                             "-Xclang",
                                             "-aux-info",
                                             "--param",
                                             "-target",
                                             "--target",
                                             "-arch",
                                             "-A",
                                             "-B",
                                             "--sysroot",
                                             "-dumpbase",
                                             "-dumpbase-ext",
                                             "-dumpdir",
                                             "-MJ",
                                             "-gcc-toolchain",
                                             "--gcc-toolchain",
                                             "-include-pch",
                                             "-ivfsoverlay",
                                             "-cxx-isystem",
                                             "-wrapper",
                                             "-Xcuda-ptxas",
                                             "-Xcuda-fatbinary",
                                             "-Xopenmp-target",
                                             "--serialize-diagnostics",
                                             "-specs"};
  return opts;
}

const std::set<std::string>& javac_separate_value_options() {
  // Kept apart from the GCC set because the same spelling can differ: "-d", "-s" and "-h" take a
  // separate value in javac but are not in the other set.
  static const std::set<std::string> opts = {"-d",
                                             "-cp",
                                             "-classpath",
                                             "--class-path",
                                             "-sourcepath",
                                             "--source-path",
                                             "-s",
                                             "-h",
                                             "-encoding",
                                             "-source",
                                             "--source",
                                             "-target",
                                             "--target",
                                             "--release",
                                             "-bootclasspath",
                                             "--boot-class-path",
                                             "-extdirs",
                                             "-endorseddirs",
                                             "-processor",
                                             "-processorpath",
                                             "--processor-path",
                                             "--processor-module-path",
                                             "--module-path",
                                             "-p",
                                             "--module",
                                             "-m",
                                             "--add-modules",
                                             "--limit-modules",
                                             "--upgrade-module-path",
                                             "--system",
                                             "--add-exports",
                                             "--add-reads",
                                             "--patch-module",
                                             "--module-source-path",
                                             "--module-version",
                                             "-Xmaxerrs",
                                             "-Xmaxwarns",
                                             "--default-module-for-created-files"};
  return opts;
}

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
  // Compares prefixes, so a tool name with a version suffix matches too, while plain "clang" or
  // "gcc" does not begin with one of the listed names and is still treated as a compiler.
  for (const char* t : tools)
    if (starts_with(name, t)) return true;
  return false;
}

bool is_java_compiler(const std::string& name) {
  return starts_with(name, "javac") || name.find("-javac") != std::string::npos;
}

// The directory is dropped because a compiler's default output goes to the working directory:
// "src/a.cpp" with ".o" gives "a.o". A leading dot is part of the name, so ".c" becomes ".c.o".
std::string replace_extension(const std::string& file, const char* ext) {
  std::string base = base_name(file);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base + ext;
}

// Where the sources of a run are and what it writes.
struct run_shape {
  // Positions rather than names, so that entries_of_shape() can drop the other sources without
  // touching an option value that is spelled the same.
  std::vector<std::size_t> sources;  // indices into argv
  // As written on the command line, still relative to the run's directory; a later -o replaces an
  // earlier one.
  std::optional<std::string> output;
  int stage = 0;  // the last stage the run reaches: 0 link, 1 -c, 2 -S, 3 preprocess
};

// Collects just the .java arguments. Argument files (@file) are passed over unexpanded, and stage
// and output keep their defaults, since entries_of_shape() gives Java entries no output.
run_shape java_shape(const std::vector<std::string>& argv) {
  run_shape s;
  const auto& opts = javac_separate_value_options();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (opts.count(a)) {
      ++i;
      continue;
    }
    if (a.empty() || a[0] == '-' || a[0] == '@') continue;
    if (a.size() > 5 && a.compare(a.size() - 5, 5, ".java") == 0) s.sources.push_back(i);
  }
  return s;
}

// An option that sets the stage or the output; false for any other argument.
bool stage_or_output(const std::string& a, run_shape* s) {
  // The maximum makes the order of -c and -S irrelevant: together they give 2 either way. Stage 3
  // is the highest, so it can be set directly. The separate form "-o file" is handled by
  // gcc_shape() before this is called; here "-ofile" gives "file".
  if (a == "-c") {
    s->stage = std::max(s->stage, 1);
  } else if (a == "-S") {
    s->stage = std::max(s->stage, 2);
  } else if (a == "-E" || a == "-M" || a == "-MM") {
    s->stage = 3;
  } else if (starts_with(a, "-o") && a.size() > 2) {
    s->output = a.substr(2);
  } else {
    return false;
  }
  return true;
}

// Scans left to right, because -x affects the files after it: in "-x c part.inc -x none lib.o",
// part.inc is a source by language and lib.o is none by its extension. Options with a separate
// value are tested first, so the value never reaches the source tests.
run_shape gcc_shape(const std::vector<std::string>& argv) {
  const auto& opts = gcc_separate_value_options();
  run_shape s;
  std::string language;  // from -x; "none" and "" mean: by extension
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (opts.count(a)) {
      // An option without its value at the end of the line leaves nothing more to scan.
      if (i + 1 >= argv.size()) break;
      const std::string& v = argv[++i];
      if (a == "-o") s.output = v;
      if (a == "-x") language = v;
      continue;
    }
    if (stage_or_output(a, &s)) continue;
    if (starts_with(a, "-x") && a.size() > 2) {
      language = a.substr(2);
      continue;
    }
    // Standard input and /dev/null are what compiler option probes compile.
    if (a == "-" || a == "/dev/null") {
      s.sources.push_back(i);
      continue;
    }
    // A word that still starts with "@" is a response file that expand_response_files() did not
    // expand.
    if (a.empty() || a[0] == '-' || a[0] == '@') continue;
    bool by_language = !language.empty() && language != "none";
    if (by_language || has_source_extension(a)) s.sources.push_back(i);
  }
  return s;
}

// What one source of the run writes: the -o file, or the default name of the
// stage (-E and -M without -o write to standard output, a link to a.out).
std::optional<std::string> output_of(const run_shape& s, const std::string& cwd, const std::string& source) {
  // With "/b" as the directory and "src/a.c" compiled by -c without -o, the output is "/b/a.o".
  if (s.output) return join_path(cwd, *s.output);
  if (s.stage == 1 || s.stage == 2) return join_path(cwd, replace_extension(source, s.stage == 1 ? ".o" : ".s"));
  return std::nullopt;
}

// Makes one entry for each source, leaving the run's other sources out of its arguments. In /w,
// "gcc -c a.c b.c" has the sources 2 and 3 and gives "gcc -c a.c" for /w/a.c with output /w/a.o,
// and "gcc -c b.c" for /w/b.c with output /w/b.o.
std::vector<entry> entries_of_shape(const record& r, const run_shape& s, bool java) {
  std::vector<entry> out;
  for (std::size_t src : s.sources) {
    const std::string& name = r.argv[src];
    // Standard input keeps the name "-", which reason_for() looks for; joined to the directory it
    // would look like a file.
    entry e{r.cwd, {}, name == "-" ? name : join_path(r.cwd, name), std::nullopt};
    for (std::size_t i = 0; i < r.argv.size(); ++i)
      if (i == src || std::find(s.sources.begin(), s.sources.end(), i) == s.sources.end())
        e.arguments.push_back(r.argv[i]);
    if (!java) e.output = output_of(s, r.cwd, r.argv[src]);
    out.push_back(std::move(e));
  }
  return out;
}

// Both paths must be absolute and normalized, and dir without a trailing slash. The slash test
// keeps "/w/src2/a.c" from counting as below "/w/src", and the directory itself is not below
// itself. The root is handled apart because it already ends in the slash.
bool is_under(const std::string& file, const std::string& dir) {
  if (dir == "/") return true;
  return file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

bool any_under(const std::string& file, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return is_under(file, d); });
}

// Follows symbolic links, so a dangling link does not exist, and neither does a path that stat
// cannot reach for another reason.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// JSON strings must be UTF-8. The output needs no test of its own for entries made by
// entries_of(), as it is built from the directory, the arguments and the file name.
bool all_utf8(const entry& e) {
  return valid_utf8(e.directory) && valid_utf8(e.file) &&
         std::all_of(e.arguments.begin(), e.arguments.end(), [](const std::string& a) { return valid_utf8(a); });
}

// Why e stays out of the database; none when it goes in. --all does not
// count: the caller decides on the returned reason.
left_out reason_for(const entry& e, const db_options& o) {
  // The first failing test gives the reason, so the order matters. The reasons that --all
  // overrides come last: a file that is both excluded and gone is reported as filtered and stays
  // out even with --all.
  if (!all_utf8(e)) return left_out::not_utf8;
  if (e.file == "-" || e.file == "/dev/null") return left_out::no_source_file;
  if (!o.include.empty() && !any_under(e.file, o.include)) return left_out::filtered;
  // Applied after the include test, so a source below both an included and an excluded directory
  // stays out.
  if (any_under(e.file, o.exclude)) return left_out::filtered;
  if (is_preprocess_only(e.arguments)) return left_out::preprocess_only;
  // A probe's source, or the scratch directory it ran in (CMake's
  // TryCompile-*), is gone by the end.
  if (!exists(e.file)) return left_out::source_gone;
  // Reached only when the source exists. If source and directory are both gone the reason is
  // source_gone, which filter_earlier() takes into account.
  if (!exists(e.directory)) return left_out::directory_gone;
  return left_out::none;
}

}  // namespace

// Normalizes by text alone, without resolving symbolic links: "/w/build" and "../src/./a.c" give
// "/w/src/a.c". An absolute path ignores dir, and the result is absolute without a trailing slash,
// the form that is_under() and the comparisons in merge() need.
std::string join_path(const std::string& dir, const std::string& path) {
  std::string whole = (!path.empty() && path[0] == '/') ? path : dir + "/" + path;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < whole.size()) {
    std::size_t j = whole.find('/', i);
    if (j == std::string::npos) j = whole.size();
    std::string part = whole.substr(i, j - i);
    if (part == "..") {
      // A ".." above the root has nothing to remove and is dropped.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Compares the last extension with its case, since "C" and "c" are different languages. Headers
// count too, because a header can be compiled into a precompiled one. Names such as ".c" or "a."
// have no extension here.
bool has_source_extension(const std::string& name) {
  static const std::set<std::string> exts = {"c", "i", "h", "cc", "cp", "cxx", "cpp", "CPP", "c++", "C", "ii", "hh",
                                             "H", "hp", "hxx", "hpp", "HPP", "h++", "tcc", "m", "mi", "mm", "M", "mii",
                                             "s", "S", "sx", "cu", "java",
                                             // C++ module units
                                             "cppm", "ixx", "cxxm", "mpp", "c++m"};
  std::string base = base_name(name);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return false;
  return exts.count(base.substr(dot + 1)) > 0;
}

namespace {

// Compares the last path component exactly, so "ccache" in the list matches "/usr/bin/ccache" as
// well.
bool is_wrapper(const std::string& program, const std::vector<std::string>& wrappers) {
  return std::find(wrappers.begin(), wrappers.end(), base_name(program)) != wrappers.end();
}

// Empty when the path cannot be resolved; real_compiler() skips such candidates.
std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The first name on path that is not itself a wrapper in disguise.
std::string real_compiler(const std::string& name, const std::vector<std::string>& wrappers, const std::string& path) {
  // The condition i <= path.size() also visits an empty last element, and an empty element means
  // the current directory. With ccache as a wrapper, a "gcc" link that resolves to ccache is
  // skipped and the next executable "gcc" on the path is taken. The candidate is returned
  // unresolved, so the compiler keeps the name it was called by; if none fits, the bare name is
  // returned.
  for (std::size_t i = 0, j; i <= path.size(); i = j + 1) {
    j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string candidate = (j == i ? "." : path.substr(i, j - i)) + "/" + name;
    std::string resolved = real_path(candidate);
    if (!resolved.empty() && !is_wrapper(resolved, wrappers) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

// Removes leading wrappers, however many are stacked: "ccache distcc gcc -c a.c" becomes "gcc -c
// a.c". entries_of() depends on this, as it judges the program by the first argument.
std::vector<std::string> strip_wrappers(const std::vector<std::string>& argv, const std::vector<std::string>& wrappers,
                                        const std::string& path) {
  std::size_t first = 0;
  while (first < argv.size() && is_wrapper(argv[first], wrappers)) ++first;
  // Nothing but wrappers, or a wrapper given an option of its own such as "ccache -s", is no
  // compile. The empty result makes entries_of() return no entries.
  if (first == argv.size() || (first > 0 && argv[first][0] == '-')) return {};
  std::vector<std::string> out(argv.begin() + static_cast<long>(first), argv.end());
  // Called by its path, a masquerading wrapper is a link to the wrapper under
  // the compiler's name.
  if (out[0].find('/') != std::string::npos && is_wrapper(real_path(out[0]), wrappers))
    out[0] = real_compiler(base_name(out[0]), wrappers, path);
  return out;
}

// Works on the arguments rather than on a run_shape, because reason_for() also judges entries read
// from an earlier database. -E always counts. -M or -MM counts unless -c is there too; -MD and
// -MMD, which write dependencies beside a normal compile, are not looked for.
bool is_preprocess_only(const std::vector<std::string>& argv) {
  bool compile = false, preprocess = false, depend = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-c") compile = true;
    if (argv[i] == "-E") preprocess = true;
    if (argv[i] == "-M" || argv[i] == "-MM") depend = true;
  }
  return preprocess || (depend && !compile);
}

// Expects the wrappers to be stripped already. An empty result means a run without a source: a
// link of objects, a tool, or an empty command.
std::vector<entry> entries_of(const record& r) {
  if (r.argv.empty()) return {};
  std::string name = base_name(r.argv[0]);
  if (is_non_compiling_tool(name)) return {};
  if (is_java_compiler(name)) return entries_of_shape(r, java_shape(r.argv), true);
  // The positions from gcc_shape() refer to the expanded arguments, so the entries must be cut
  // from the same expanded record and not from r. The entries then no longer depend on response
  // files that were expanded.
  record expanded{r.cwd, expand_response_files(r.argv, r.cwd, r.response_files)};
  return entries_of_shape(expanded, gcc_shape(expanded.argv), false);
}

namespace {

std::optional<std::string> file_text(const std::string& path) {
  struct stat st;
  // Only regular files are read; opening a pipe, for instance, could block. An empty file yields
  // an empty text, which differs from no text: it expands to no words, while an unreadable file
  // leaves its argument in place.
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
  // Kept apart from the word's length so that a pair of quotes with nothing between them yields an
  // empty argument.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Tested before the quote state, so it applies inside both kinds of quotes. A backslash at the
    // very end of the text has nothing to take and stays as a character.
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
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word needs no blank after it, and a quote left open ends with the text.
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
  // Starts after the program name. An expansion does not advance i, so words from a file that
  // themselves start with "@" are expanded in turn. With "gcc @r b.c" and r holding "-c -O2", the
  // list becomes "gcc -c -O2 b.c" and i still points at "-c". After 64 files the remaining "@"
  // words stay as they are.
  for (std::size_t i = 1; i < out.size() && expanded < k_max_files;) {
    if (out[i].size() < 2 || out[i][0] != '@') {
      ++i;
      continue;
    }
    std::string name = out[i].substr(1);
    auto at = recorded.find(name);
    // The text recorded with the run comes first, as the file on disk may have changed or gone
    // since. Its key is the name exactly as written after "@". A name read from disk is relative
    // to the run's directory, also when another response file mentions it.
    auto text = at != recorded.end() ? std::optional<std::string>(at->second) : file_text(join_path(cwd, name));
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

bool valid_utf8(std::string_view s) { return tcommon::valid_utf8(s); }

// Makes bytes printable in plain ASCII. The backslash is escaped as well, so a "\x" in the result
// always begins an escaped byte: the byte e9 becomes "\xe9" and a backslash becomes "\x5c".
std::string escape_bytes(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index before
    // the digits.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

namespace {
// A tuple of references into e, valid as long as e is; storing it as an entry_key copies the
// strings. The output is not part of it.
auto key_of(const entry& e) { return std::tie(e.directory, e.file, e.arguments); }
using entry_key = std::tuple<std::string, std::string, std::vector<std::string>>;
// How clang tools tell compiles apart: the source and what it writes.
using file_output = std::pair<std::string, std::optional<std::string>>;

bool comes_back_with_all(left_out why) {
  return why == left_out::preprocess_only || why == left_out::source_gone || why == left_out::directory_gone;
}

// Counts e under its reason; true when it goes into the database.
bool admit(const entry& e, const db_options& o, database* db) {
  left_out why = reason_for(e, o);
  if (why == left_out::none) return true;
  bool kept = o.all && comes_back_with_all(why);
  // One count for each reason, either among the entries that --all kept or among those left out.
  ++(kept ? db->kept_all : db->left)[why];
  if (why == left_out::not_utf8) db->not_utf8.push_back(escape_bytes(join_path(e.directory, e.file)));
  return kept;
}
}  // namespace

// Takes each run through strip_wrappers(), entries_of() and admit(), then keeps the last entry for
// each pair of source and output.
database build_database(const std::vector<record>& records, const db_options& options) {
  database db;
  std::vector<entry> admitted;
  for (const auto& r : records) {
    record compile{r.cwd, strip_wrappers(r.argv, options.wrappers, options.path), r.response_files};
    auto entries = entries_of(compile);
    // Counted before admit(), so a run whose sources are all left out is not counted here but
    // under their reasons.
    if (entries.empty()) ++db.runs_without_source;
    for (auto& e : entries)
      if (admit(e, options, &db)) admitted.push_back(std::move(e));
  }
  // The last compile of a file to an output is the one that made it.
  std::map<file_output, std::size_t> last;
  // Later positions overwrite earlier ones. For a.c to a.o, b.c to b.o and a.c to a.o again, last
  // holds 2 for a.c and 1 for b.c, and the database gets b.c and then the second a.c. The same
  // source written to another output keeps its own entry; entries without an output are told apart
  // by the file alone.
  for (std::size_t i = 0; i < admitted.size(); ++i) last[{admitted[i].file, admitted[i].output}] = i;
  for (std::size_t i = 0; i < admitted.size(); ++i)
    if (last[{admitted[i].file, admitted[i].output}] == i) db.entries.push_back(std::move(admitted[i]));
  return db;
}

earlier_database filter_earlier(std::vector<entry> previous, const db_options& options) {
  earlier_database out;
  for (auto& e : previous) {
    left_out why = reason_for(e, options);
    // An earlier entry outlives the removal of its build directory. As reason_for() reports a
    // missing source first, the directory has to be looked up again in that case. A source that is
    // gone while its directory still exists does drop the entry.
    if (why == left_out::directory_gone || (why == left_out::source_gone && !exists(e.directory))) why = left_out::none;
    if (options.all && comes_back_with_all(why)) why = left_out::none;
    if (why == left_out::none)
      out.entries.push_back(std::move(e));
    else
      ++out.left[why];
  }
  return out;
}

// Puts the surviving earlier entries first and the current ones after them, each group in its own
// order.
std::vector<entry> merge(const std::vector<entry>& previous, const std::vector<entry>& current) {
  std::set<file_output> compiled;
  std::set<std::string> compiled_files;
  for (const auto& e : current) {
    compiled.emplace(e.file, e.output);
    compiled_files.insert(e.file);
  }
  std::vector<entry> out;
  // Drops repeats with the same directory, file and arguments, within either list and between
  // them.
  std::set<entry_key> seen;
  for (const auto& e : previous) {
    // With an output, an earlier entry gives way just to a compile of the same file to the same
    // output: after a new compile of a.c to a.o, an earlier one to pic/a.o stays. Without an
    // output there is nothing to tell them apart, so a new compile of the file replaces it.
    bool replaced = e.output ? compiled.count({e.file, e.output}) > 0 : compiled_files.count(e.file) > 0;
    if (!replaced && seen.emplace(key_of(e)).second) out.push_back(e);
  }
  for (const auto& e : current)
    if (seen.emplace(key_of(e)).second) out.push_back(e);
  return out;
}

nlohmann::json to_json(const std::vector<entry>& entries) {
  nlohmann::json db = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json j = {{"directory", e.directory}, {"arguments", e.arguments}, {"file", e.file}};
    // The key is left out when there is no output; from_json() would throw on a null in its place.
    if (e.output) j["output"] = *e.output;
    db.push_back(std::move(j));
  }
  return db;
}

// Splits the "command" form of an entry by the shell's quoting, without expanding variables or
// patterns. Unlike in response_words(), a backslash is an ordinary character within single quotes,
// and within double quotes it escapes just the characters listed below. So 'c\d.c' gives c\d.c,
// and "a\"b" gives a"b.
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
  // Throws instead of guessing where the argument ends, which also makes from_json() fail for the
  // whole database.
  if (quote) throw std::runtime_error("unterminated quote in \"command\": " + command);
  if (in_word) out.push_back(std::move(word));
  return out;
}

// Throws when the database is no array, or when an entry lacks a required field or holds one of
// the wrong type, so no partial list is returned.
std::vector<entry> from_json(const nlohmann::json& db) {
  if (!db.is_array()) throw std::runtime_error("not a JSON array");
  std::vector<entry> out;
  for (const auto& j : db) {
    entry e;
    // The directory comes first because the file and the output are resolved against it.
    // Normalizing the paths gives them the form that entries_of() produces, which merge() needs to
    // recognize the same file.
    e.directory = join_path("/", j.at("directory").get<std::string>());
    e.file = join_path(e.directory, j.at("file").get<std::string>());
    // When an entry has both forms, the argument list is used, as it needs no splitting.
    if (j.contains("arguments"))
      e.arguments = j.at("arguments").get<std::vector<std::string>>();
    else
      e.arguments = split_command(j.at("command").get<std::string>());
    if (j.contains("output")) e.output = join_path(e.directory, j.at("output").get<std::string>());
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Turns pairs of hex digits into bytes, "c3a9" into the two bytes c3 and a9. A value that is no
// string or has an odd length yields nothing.
std::optional<std::string> from_hex(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& h = j.get_ref<const std::string&>();
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string byte = h.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    // Conversion that stopped early, as at the "g" of "4g", rejects the whole value.
    if (*end) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// The exact bytes of a field: its hex copy when the translator wrote one.
std::optional<std::string> field_bytes(const nlohmann::json& plain, const nlohmann::json* hex) {
  // A hex copy that cannot be decoded fails the field; the plain text is not used in its place.
  if (hex) return from_hex(*hex);
  if (!plain.is_string()) return std::nullopt;
  return plain.get<std::string>();
}

}  // namespace

std::optional<record> parse_record(const std::string& line) {
  // The last argument turns off exceptions, so a line that is not valid JSON comes back as
  // discarded and yields no record.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto cwd = j.find("cwd");
  auto argv = j.find("argv");
  if (cwd == j.end() || argv == j.end() || !argv->is_array()) return std::nullopt;
  auto cwd_hex = j.find("cwd_hex");
  auto argv_hex = j.find("argv_hex");
  // The hex copies are matched to the arguments by position, so a list of another length is
  // ignored as a whole and the plain strings are used.
  bool has_argv_hex = argv_hex != j.end() && argv_hex->is_array() && argv_hex->size() == argv->size();
  record r;
  auto dir = field_bytes(*cwd, cwd_hex != j.end() ? &*cwd_hex : nullptr);
  if (!dir) return std::nullopt;
  r.cwd = std::move(*dir);
  for (std::size_t i = 0; i < argv->size(); ++i) {
    auto a = field_bytes((*argv)[i], has_argv_hex ? &(*argv_hex)[i] : nullptr);
    // One argument that cannot be read rejects the record, since a command with a gap would be a
    // different command.
    if (!a) return std::nullopt;
    r.argv.push_back(std::move(*a));
  }
  // Optional: a response file without a recorded text is left for expand_response_files() to read
  // from disk.
  if (auto files = j.find("response_files"); files != j.end() && files->is_object())
    for (const auto& [name, text] : files->items())
      if (text.is_string()) r.response_files[name] = text.get<std::string>();
  return r;
}

}  // namespace tbuild
