// Which entries stay out of the database and why: names JSON cannot hold,
// the --include/--exclude filters, preprocess-only runs, and probes whose
// source or scratch directory is gone by the end of the build.
#include <sys/stat.h>

#include <algorithm>

#include "compdb.h"
#include "utf8.h"

namespace tbuild {

namespace {

bool is_under(const std::string& file, const std::string& dir) {
  if (dir == "/") return true;
  return file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

bool any_under(const std::string& file, const std::vector<std::string>& dirs) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return is_under(file, d); });
}

bool all_utf8(const entry& e) {
  return valid_utf8(e.directory) && valid_utf8(e.file) &&
         std::all_of(e.arguments.begin(), e.arguments.end(), [](const std::string& a) { return valid_utf8(a); });
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

left_out reason_for(const entry& e, const db_options& o) {
  if (!all_utf8(e)) return left_out::not_utf8;
  if (e.file == "-" || e.file == "/dev/null") return left_out::no_source_file;
  if (!o.include.empty() && !any_under(e.file, o.include)) return left_out::filtered;
  if (any_under(e.file, o.exclude)) return left_out::filtered;
  if (is_preprocess_only(e.arguments)) return left_out::preprocess_only;
  // A probe's source, or the scratch directory it ran in (CMake's
  // TryCompile-*), is gone by the end.
  if (!exists(e.file)) return left_out::source_gone;
  if (!exists(e.directory)) return left_out::directory_gone;
  return left_out::none;
}

bool comes_back_with_all(left_out why) {
  return why == left_out::preprocess_only || why == left_out::source_gone || why == left_out::directory_gone;
}

left_out earlier_reason(const entry& e, const db_options& o) {
  left_out why = reason_for(e, o);
  if (why == left_out::directory_gone || (why == left_out::source_gone && !exists(e.directory))) return left_out::none;
  if (o.all && comes_back_with_all(why)) return left_out::none;
  return why;
}

bool valid_utf8(std::string_view s) { return tcommon::valid_utf8(s); }

std::string escape_bytes(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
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

}  // namespace tbuild
