// The compilation database of tolmarix-build: from the translator's records
// (directory and argument vector of every compiler run, exactly as executed)
// to Clang JSON compilation-database entries for the tools that read them:
// one entry per source with that source alone, wrappers stripped, absolute
// normalised paths, and no runs that such tools cannot replay.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tbuild {

// Name of the capture database inside TOLMARIX_EMIT (written by tolmarix-translate).
inline constexpr const char* k_capture_db_name = "capture-db.jsonl";
// Compiler wrappers: programs that run the compiler named by their first argument
// (or, installed under a compiler's name, the compiler of that name).
inline constexpr const char* k_default_wrappers = "ccache;sccache;distcc;icecc";

struct record {
  std::string cwd;
  std::vector<std::string> argv;
  // The text of the response files the run named, by name as written in
  // argv, when the translator found them (they may be gone by now).
  std::map<std::string, std::string> response_files = {};
};

struct entry {
  std::string directory;
  std::vector<std::string> arguments;
  std::string file;                   // absolute, lexically normalised
  std::optional<std::string> output;  // absolute, where the command names one
  bool operator==(const entry&) const = default;
};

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

struct database {
  std::vector<entry> entries;
  std::map<left_out, std::size_t> left;      // entries left out, by reason
  std::map<left_out, std::size_t> kept_all;  // entries kept only because of --all
  std::vector<std::string> not_utf8;         // the names left out, bytes escaped
  std::size_t runs_without_source = 0;       // link-only runs and the like
};

// dir joined with path (unless absolute), with empty and "." components
// removed and ".." resolved lexically.
std::string join_path(const std::string& dir, const std::string& path);

// True for the file-name extensions of C, C++ (module units too), Objective-C,
// assembler, CUDA and Java sources.
bool has_source_extension(const std::string& name);

// argv without the wrappers in front of the compiler; empty when the wrapper
// runs no compiler (ccache -s). A masquerading wrapper called by its path
// (/usr/lib/ccache/gcc) becomes the real compiler of that name found on path.
std::vector<std::string> strip_wrappers(const std::vector<std::string>& argv, const std::vector<std::string>& wrappers,
                                        const std::string& path);

// The entries of one compiler run, one per source, each with the other
// sources removed: none for a link-only run, for a run that names no source
// file, and for the clang tools that only share the compilers' names. The
// response files (@FILE) of a C-family compile have their words put in their
// place; /dev/null and "-" come back as sources of those names, for the
// caller to leave out.
std::vector<entry> entries_of(const record& r);

// argv with each @FILE replaced by the words it holds (its text as recorded,
// else the file read relative to cwd), nested ones too; one that cannot be
// read stays as it is, as GCC keeps it.
std::vector<std::string> expand_response_files(const std::vector<std::string>& argv, const std::string& cwd,
                                               const std::map<std::string, std::string>& recorded = {});

// Whether the run is preprocess-only (-E, or -M/-MM without -c).
bool is_preprocess_only(const std::vector<std::string>& argv);

bool valid_utf8(std::string_view s);
// s with every byte outside printable ASCII as \xNN.
std::string escape_bytes(std::string_view s);

// All entries of a capture by the rules of options, one per file and output
// (as clang tools key them): a later compile of the same file to the same
// output replaces the earlier one.
database build_database(const std::vector<record>& records, const db_options& options);

// The entries of an earlier database that still belong in it by the rules of
// options (the filters; a source gone from a directory that is still there).
// An entry whose directory is gone too is kept: its tree is not on this
// machine (a database from a container or another host), and nothing here
// tells that it is stale.
struct earlier_database {
  std::vector<entry> entries;
  std::map<left_out, std::size_t> left;
};
earlier_database filter_earlier(std::vector<entry> previous, const db_options& options);

// A new capture over an earlier database: an earlier entry is replaced by a
// new one of the same file and output (or of the same file, when the earlier
// entry names no output); all others are kept.
std::vector<entry> merge(const std::vector<entry>& previous, const std::vector<entry>& current);

nlohmann::json to_json(const std::vector<entry>& entries);
// Reads "arguments" entries and "command" entries (shell-split), with
// "directory" normalised and "file" and "output" made absolute. Throws
// nlohmann::json::exception or std::runtime_error on a malformed database.
std::vector<entry> from_json(const nlohmann::json& db);

// A "command" string split as the compilation-database format lays down:
// blanks separate, quotes and backslashes as in a POSIX shell.
std::vector<std::string> split_command(const std::string& command);

// One line of the capture database; nullopt when it is not a whole record.
// Names that are not UTF-8 come from the record's hex copies, byte for byte.
std::optional<record> parse_record(const std::string& line);

}  // namespace tbuild
