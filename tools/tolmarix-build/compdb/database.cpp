// One capture's database in one pass over its records, one over the earlier
// database and one over the spool: each record becomes its entries, each
// entry is judged, hashed and written to the spool at once. Nothing of an
// entry outlives its record but its hashes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <tuple>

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

// The key clang tools tell compiles apart by: the source and what it writes.
key128 file_output_key(const std::string& file, const std::optional<std::string>& output) {
  thread_local key_maker k;
  k.add(file);
  if (output) k.add(*output);
  return k.done();
}

key128 file_key(const std::string& file) {
  thread_local key_maker k;
  return k.add(file).done();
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
  bool kept = o.all && comes_back_with_all(why);
  ++(kept ? c->kept_all : c->left)[why];
  if (why == left_out::not_utf8) {
    std::string name = tcommon::join_path(e.directory, e.file);
    (valid_utf8(name) ? c->arguments_not_utf8 : c->not_utf8).push_back(escape_bytes(name));
  }
  return kept;
}

// Each spooled entry: its two keys and its length, then its text.
struct spool_header {
  key128 file_output, entry;
  std::uint64_t length;
};

}  // namespace

void database_builder::add_line(std::string_view line) {
  if (line.empty()) return;
  if (auto r = tcommon::parse_record(line))
    add({std::move(r->cwd), std::move(r->argv), std::move(r->response_files)});
  else
    ++counts_.bad_lines;
}

void database_builder::add(const record& r) {
  ++counts_.records;
  record compile{r.cwd, strip_wrappers(r.argv, options_.wrappers, options_.path), r.response_files};
  auto entries = entries_of(compile);
  if (entries.empty()) ++counts_.runs_without_source;
  for (const auto& e : entries) {
    if (!admit(e, options_, &counts_)) continue;
    std::string text = format_entry(e);
    spool_header h{file_output_key(e.file, e.output), entry_key(e), text.size()};
    spool_.write(std::string_view(reinterpret_cast<const char*>(&h), sizeof h));
    spool_.write(text);
    last_.push_back({h.file_output, spooled_++});
    compiled_files_.push_back(file_key(e.file));
  }
}

void database_builder::seal() {
  if (sealed_) return;
  sealed_ = true;
  std::sort(last_.begin(), last_.end(),
            [](const key_index& x, const key_index& y) { return std::tie(x.key, x.index) < std::tie(y.key, y.index); });
  // The last of each run of equal keys stays.
  auto kept = last_.begin();
  for (auto it = last_.begin(); it != last_.end(); ++it)
    if (std::next(it) == last_.end() || std::next(it)->key != it->key) *kept++ = *it;
  last_.erase(kept, last_.end());
  std::sort(compiled_files_.begin(), compiled_files_.end());
  compiled_files_.erase(std::unique(compiled_files_.begin(), compiled_files_.end()), compiled_files_.end());
  counts_.entries = last_.size();
}

const capture_counts& database_builder::counts() {
  seal();
  return counts_;
}

const database_builder::key_index* database_builder::last_of(const key128& file_output) const {
  auto it = std::lower_bound(last_.begin(), last_.end(), file_output,
                             [](const key_index& x, const key128& k) { return x.key < k; });
  return it != last_.end() && it->key == file_output ? &*it : nullptr;
}

earlier_counts database_builder::write_earlier(std::istream& in, atomic_file& out, std::size_t* n) {
  seal();
  earlier_counts c;
  try {
    read_entries(in, [&](entry&& e) {
      if (left_out why = earlier_reason(e, options_); why != left_out::none) {
        ++c.left[why];
        return;
      }
      bool replaced = e.output ? last_of(file_output_key(e.file, e.output)) != nullptr
                               : std::binary_search(compiled_files_.begin(), compiled_files_.end(), file_key(e.file));
      if (replaced || !seen_.insert(entry_key(e)).second) return;
      out.write(element_separator((*n)++));
      out.write(format_entry(e));
      ++c.kept;
    });
  } catch (...) {
    seen_.clear();  // what was read of it counts for nothing
    throw;
  }
  return c;
}

void database_builder::write_current(atomic_file& out, std::size_t* n) {
  seal();
  int fd = spool_.finished();
  if (lseek(fd, 0, SEEK_SET) != 0)
    throw failure{"cannot read back the scratch file: " + std::string(std::strerror(errno))};
  fd_streambuf buf(fd);
  std::istream in(&buf);
  std::string text;
  for (std::uint64_t i = 0; i < spooled_; ++i) {
    spool_header h;
    if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) throw failure{"the scratch file of the database is cut short"};
    text.resize(h.length);
    if (!in.read(text.data(), static_cast<std::streamsize>(h.length)))
      throw failure{"the scratch file of the database is cut short"};
    // The last compile of a file to an output (the new entries differ from one
    // another then); an earlier entry just like it is in already.
    const key_index* last = last_of(h.file_output);
    if (!last || last->index != i || seen_.count(h.entry)) continue;
    out.write(element_separator((*n)++));
    out.write(text);
  }
}

}  // namespace tbuild
