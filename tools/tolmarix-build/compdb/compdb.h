// The compilation database: which entries go in, the JSON they are read
// from and written as, and a new capture merged over an earlier database.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "semantic.h"

namespace tbuild {

// Why an entry is not in the database. Preprocess-only runs and sources gone
// by the end of the build (configure and try_compile probes) come back with
// --all; names that JSON cannot hold never do.
enum class left_out { none, preprocess_only, source_gone, not_utf8, filtered };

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

// An entry from its JSON object: "arguments", or "command" split as a shell
// would; paths made absolute. Throws on a malformed entry.
entry entry_of_json(const nlohmann::json& j);

nlohmann::json to_json(const std::vector<entry>& entries);
// Reads "arguments" entries and "command" entries (shell-split). Throws
// nlohmann::json::exception or std::runtime_error on a malformed database.
std::vector<entry> from_json(const nlohmann::json& db);

// Calls each for every entry of the database read from in, in order, one at
// a time. Throws nlohmann::json::exception or std::runtime_error on a
// malformed database, after the entries before the fault were passed on.
void read_entries(std::istream& in, const std::function<void(entry&&)>& each);

// ---- merge.cpp

// What a capture's records came to.
struct capture_counts {
  std::size_t records = 0;                   // compiler runs recorded
  std::size_t bad_lines = 0;                 // lines that are not whole records
  std::size_t runs_without_source = 0;       // link-only runs and the like
  std::size_t entries = 0;                   // entries of this capture in the database
  std::map<left_out, std::size_t> left;      // entries left out, by reason
  std::map<left_out, std::size_t> kept_all;  // entries kept only because of --all
  std::vector<std::string> not_utf8;         // the names left out, bytes escaped
};

struct database {
  std::vector<entry> entries;
  std::map<left_out, std::size_t> left;      // entries left out, by reason
  std::map<left_out, std::size_t> kept_all;  // entries kept only because of --all
  std::vector<std::string> not_utf8;         // the names left out, bytes escaped
  std::size_t runs_without_source = 0;       // link-only runs and the like
};

// All entries of a capture, in capture order, by the rules of options; an
// entry with the same directory, file and arguments as an earlier one is left out.
database build_database(const std::vector<record>& records, const db_options& options);

// A new capture over an earlier database: earlier entries for a (directory,
// file) that the new capture compiled are replaced, all others kept.
std::vector<entry> merge(const std::vector<entry>& previous, const std::vector<entry>& current);

}  // namespace tbuild
