// The compilation database of tolmarix-build: from the translator's records
// (directory and argument vector of every compiler run) to Clang JSON
// compilation-database entries, one per source file of each compile command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tbuild {

// Name of the capture database inside TOLMARIX_EMIT (written by tolmarix-translate).
inline constexpr const char* k_capture_db_name = "capture-db.jsonl";

struct record {
  std::string cwd;
  std::vector<std::string> argv;
};

struct entry {
  std::string directory;
  std::vector<std::string> arguments;
  std::string file;                   // absolute
  std::optional<std::string> output;  // absolute, where the command names it
  bool operator==(const entry&) const = default;
};

// dir joined with path (unless absolute), with empty and "." components removed.
// ".." stays: without the file system it cannot be resolved soundly.
std::string join_path(const std::string& dir, const std::string& path);

// True for the file-name extensions of C, C++, Objective-C, assembler, CUDA and Java sources.
bool has_source_extension(const std::string& name);

// The entries of one compiler run: none for a link-only run, for a run that
// names no source file, and for the clang tools that only share the compilers' names.
std::vector<entry> entries_of(const record& r);

// All entries of a capture, in capture order; an entry with the same
// directory, file and arguments as an earlier one is left out.
std::vector<entry> build_database(const std::vector<record>& records);

// A new capture over an earlier database: earlier entries for a (directory,
// file) that the new capture compiled are replaced, all others kept.
std::vector<entry> merge(const std::vector<entry>& previous, const std::vector<entry>& current);

nlohmann::json to_json(const std::vector<entry>& entries);
// Throws nlohmann::json::exception or std::runtime_error on a malformed database.
std::vector<entry> from_json(const nlohmann::json& db);

// One line of the capture database; nullopt when it is not a whole record.
std::optional<record> parse_record(const std::string& line);

}  // namespace tbuild
