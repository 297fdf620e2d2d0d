// The compilation database: which entries go in, the JSON they are read
// from and written as, and a new capture merged over an earlier database,
// all in bounded memory. Per entry the driver keeps 40 bytes of hashes (to
// know which compile of a file and output is the last, and what the new
// capture replaced), never the entry: what it writes goes to a file as it is
// made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "semantic.h"

namespace tbuild {

// Why an entry is not in the database. Preprocess-only runs and sources or
// directories gone by the end of the build (configure and try_compile probes)
// come back with --all; names that JSON cannot hold and compiles of /dev/null
// or standard input (compiler option probes) never do.
enum class left_out { none, preprocess_only, source_gone, directory_gone, no_source_file, not_utf8, filtered };

struct db_options {
  bool all = false;                  // keep preprocess-only runs and gone sources
  std::vector<std::string> include;  // absolute directories; empty: everything
  std::vector<std::string> exclude;  // absolute directories
  std::vector<std::string> wrappers = {"ccache", "sccache", "distcc", "icecc"};
  std::string path;  // PATH to find the real compiler behind a masquerading wrapper
};

// ---- filters.cpp

// Why e stays out of the database; none when it goes in. --all does not
// count: the caller decides on the returned reason.
left_out reason_for(const entry& e, const db_options& o);
// Whether --all brings back an entry left out for why.
bool comes_back_with_all(left_out why);
// Why an entry of an earlier database goes now, with --all counted: the
// filters, and a source gone from a directory that is still there. An entry
// whose directory is gone too stays: its tree is not on this machine (a
// database from a container or another host), and nothing here tells that it
// is stale.
left_out earlier_reason(const entry& e, const db_options& o);
bool valid_utf8(std::string_view s);
// s with every byte outside printable ASCII as \xNN.
std::string escape_bytes(std::string_view s);

// ---- shell_words.cpp

// A "command" string split as the compilation-database format lays down:
// blanks separate, quotes and backslashes as in a POSIX shell. Throws
// std::runtime_error on an unterminated quote.
std::vector<std::string> split_command(const std::string& command);

// ---- json.cpp

// The text of one entry as an element of the database's array: indented as
// the whole database is, with no separator and no newline around it.
std::string format_entry(const entry& e);

// The text of a database around its elements: database_begin, then before
// element i (from 0) element_separator(i), and database_end(n) after all n.
inline constexpr const char* database_begin = "[";
inline const char* element_separator(std::size_t i) { return i ? ",\n" : "\n"; }
inline const char* database_end(std::size_t n) { return n ? "\n]\n" : "]\n"; }

// Calls each for every entry of the database read from in, in order, one at
// a time: "arguments", or "command" split as a shell would; "directory"
// normalised, "file" and "output" made absolute; other keys ignored. Throws
// std::runtime_error on a malformed database, after the entries before the
// fault were passed on.
void read_entries(std::istream& in, const std::function<void(entry&&)>& each);

// ---- database.cpp

// 128 bits of a key: two independent 64-bit hashes, so that a million
// entries collide with odds far below those of a disk error.
struct key128 {
  std::uint64_t a = 0, b = 0;
  auto operator<=>(const key128&) const = default;
};
struct key128_hash {
  std::size_t operator()(const key128& k) const { return static_cast<std::size_t>(k.a); }
};
using key_set = std::unordered_set<key128, key128_hash>;

// What a capture's records came to.
struct capture_counts {
  std::size_t records = 0;                      // compiler runs recorded
  std::size_t bad_lines = 0;                    // lines that are not whole records
  std::size_t runs_without_source = 0;          // link-only runs and the like
  std::size_t entries = 0;                      // entries of this capture in the database
  std::map<left_out, std::size_t> left;         // entries left out, by reason
  std::map<left_out, std::size_t> kept_all;     // entries kept only because of --all
  std::vector<std::string> not_utf8;            // the names left out, bytes escaped
  std::vector<std::string> arguments_not_utf8;  // sources left out for their command lines, escaped
};

// What became of an earlier database's entries.
struct earlier_counts {
  std::size_t kept = 0;                  // written again
  std::map<left_out, std::size_t> left;  // left out by this capture's rules
};

// The database of one capture, built from its records and merged over an
// earlier database. There is one entry per file and output, as clang tools
// key them: the last compile of a file to an output is the one that made it.
// An earlier entry goes when this capture's rules leave it out, or when this
// capture compiled its file to its output (its file, when it names no
// output); the others stay, each once. The new entries wait in spool, written,
// until the earlier ones are out.
class database_builder {
 public:
  database_builder(db_options options, spool_file& spool) : options_(std::move(options)), spool_(spool) {}
  // One line of the capture database; an empty line is skipped. Every
  // record is added before the counts are asked for or anything is written.
  void add_line(std::string_view line);
  void add(const record& r);
  const capture_counts& counts();
  // Writes to out the earlier database's entries that stay, read from in;
  // *n counts the entries out holds. Throws as read_entries does (out then
  // holds a part: start it again).
  earlier_counts write_earlier(std::istream& in, atomic_file& out, std::size_t* n);
  // Then the new capture's entries.
  void write_current(atomic_file& out, std::size_t* n);

 private:
  struct key_index {
    key128 key;
    std::uint64_t index;
  };
  // After the last record: last_ sorted, one element a key (its last entry),
  // compiled_files_ sorted and unique.
  void seal();
  const key_index* last_of(const key128& file_output) const;

  db_options options_;
  spool_file& spool_;
  capture_counts counts_;
  bool sealed_ = false;
  std::uint64_t spooled_ = 0;
  std::vector<key_index> last_;         // file and output of each entry spooled, with its index
  std::vector<key128> compiled_files_;  // file alone
  key_set seen_;                        // directory, file and arguments of the earlier entries kept
};

}  // namespace tbuild
