// One capture's database in one pass over its records and one over the
// earlier database: each record becomes its entries, each entry is judged,
// hashed and written to the spool at once. Nothing of an entry outlives its
// record but its two hashes.
#include <cstring>

#include "capture_record.h"
#include "compdb.h"
#include "paths.h"

namespace tbuild {

namespace {

// The fields of a key, each with its length in front: ("ab", "c") and
// ("a", "bc") are different keys.
class key_maker {
 public:
  key_maker& add(std::string_view field) {
    std::uint64_t n = field.size();
    text_.append(reinterpret_cast<const char*>(&n), sizeof n);
    text_.append(field);
    return *this;
  }
  key128 done() {
    key128 k{std::hash<std::string_view>{}(text_), fnv1a(text_)};
    text_.clear();
    return k;
  }

 private:
  static std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return h;
  }
  std::string text_;
};

key128 merge_key(const entry& e) {
  thread_local key_maker k;
  return k.add(e.directory).add(e.file).done();
}

key128 entry_key(const entry& e) {
  thread_local key_maker k;
  k.add(e.directory).add(e.file);
  for (const auto& a : e.arguments) k.add(a);
  return k.done();
}

// Counts e under its reason; true when it goes into the database.
bool admit(const entry& e, const db_options& o, capture_counts* c) {
  left_out why = reason_for(e, o);
  if (why == left_out::none) return true;
  bool kept = o.all && (why == left_out::preprocess_only || why == left_out::source_gone);
  ++(kept ? c->kept_all : c->left)[why];
  if (why == left_out::not_utf8) c->not_utf8.push_back(escape_bytes(tcommon::join_path(e.directory, e.file)));
  return kept;
}

}  // namespace

void database_builder::add_line(std::string_view line) {
  if (line.empty()) return;
  if (auto r = tcommon::parse_record(line))
    add({std::move(r->cwd), std::move(r->argv)});
  else
    ++counts_.bad_lines;
}

void database_builder::add(const record& r) {
  ++counts_.records;
  record compile{r.cwd, strip_wrappers(r.argv, options_.wrappers, options_.path)};
  auto entries = entries_of(compile);
  if (entries.empty()) ++counts_.runs_without_source;
  for (const auto& e : entries) {
    if (!admit(e, options_, &counts_) || !seen_.insert(entry_key(e)).second) continue;
    compiled_.insert(merge_key(e));
    if (counts_.entries) spool_.write(element_separator(counts_.entries));
    spool_.write(format_entry(e));
    ++counts_.entries;
  }
}

std::size_t database_builder::write_earlier(std::istream& in, atomic_file& out, std::size_t* n) {
  key_set seen;
  std::size_t kept = 0;
  read_entries(in, [&](entry&& e) {
    if (compiled_.count(merge_key(e)) || !seen.insert(entry_key(e)).second) return;
    out.write(element_separator((*n)++));
    out.write(format_entry(e));
    ++kept;
  });
  return kept;
}

void database_builder::write_current(atomic_file& out, std::size_t* n) {
  if (!counts_.entries) return;
  out.write(element_separator(*n));
  out.append_file(spool_.finished());
  *n += counts_.entries;
}

}  // namespace tbuild
