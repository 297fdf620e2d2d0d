// One capture's entries in capture order, and a new capture merged over an
// earlier database: the keys that drop a repeated compile and tell what the
// new capture replaced.
#include <set>
#include <tuple>

#include "compdb.h"
#include "paths.h"

namespace tbuild {

namespace {
auto key_of(const entry& e) { return std::tie(e.directory, e.file, e.arguments); }
using entry_key = std::tuple<std::string, std::string, std::vector<std::string>>;

// Counts e under its reason; true when it goes into the database.
bool admit(const entry& e, const db_options& o, database* db) {
  left_out why = reason_for(e, o);
  if (why == left_out::none) return true;
  bool kept = o.all && (why == left_out::preprocess_only || why == left_out::source_gone);
  ++(kept ? db->kept_all : db->left)[why];
  if (why == left_out::not_utf8) db->not_utf8.push_back(escape_bytes(tcommon::join_path(e.directory, e.file)));
  return kept;
}
}  // namespace

database build_database(const std::vector<record>& records, const db_options& options) {
  database db;
  std::set<entry_key> seen;
  for (const auto& r : records) {
    record compile{r.cwd, strip_wrappers(r.argv, options.wrappers, options.path)};
    auto entries = entries_of(compile);
    if (entries.empty()) ++db.runs_without_source;
    for (auto& e : entries)
      if (admit(e, options, &db) && seen.emplace(key_of(e)).second) db.entries.push_back(std::move(e));
  }
  return db;
}

std::vector<entry> merge(const std::vector<entry>& previous, const std::vector<entry>& current) {
  std::set<std::pair<std::string, std::string>> compiled;
  for (const auto& e : current) compiled.emplace(e.directory, e.file);
  std::vector<entry> out;
  std::set<entry_key> seen;
  for (const auto& e : previous)
    if (!compiled.count({e.directory, e.file}) && seen.emplace(key_of(e)).second) out.push_back(e);
  for (const auto& e : current)
    if (seen.emplace(key_of(e)).second) out.push_back(e);
  return out;
}

}  // namespace tbuild
