// Compile semantics: from one compiler run, as the translator recorded it
// (directory and argument vector, exactly as executed), to the compile
// commands the tools replay: one entry per source with that source alone,
// the wrappers in front stripped, absolute normalised paths.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tbuild {

// A compiler run: where it ran and its arguments, exactly as executed.
struct record {
  std::string cwd;
  std::vector<std::string> argv;
  // The text of the response files the run named, by name as written in
  // argv, when the translator found them (they may be gone by now).
  std::map<std::string, std::string> response_files = {};
};

// Compiler wrappers: programs that run the compiler named by their first argument
// (or, installed under a compiler's name, the compiler of that name).
inline constexpr const char* k_default_wrappers = "ccache;sccache;distcc;icecc";

struct entry {
  std::string directory;
  std::vector<std::string> arguments;
  std::string file;                   // absolute, lexically normalised
  std::optional<std::string> output;  // absolute, where the command names one
  bool operator==(const entry&) const = default;
};

// ---- gcc.cpp: the GCC and Clang driver family

// True for the file-name extensions of C, C++ (module units too), Objective-C,
// assembler, CUDA and Java sources.
bool has_source_extension(const std::string& name);

// Whether the run is preprocess-only (-E, or -M/-MM without -c).
bool is_preprocess_only(const std::vector<std::string>& argv);

// ---- wrappers.cpp

// argv without the wrappers in front of the compiler; empty when the wrapper
// runs no compiler (ccache -s). A masquerading wrapper called by its path
// (/usr/lib/ccache/gcc) becomes the real compiler of that name found on path.
std::vector<std::string> strip_wrappers(const std::vector<std::string>& argv, const std::vector<std::string>& wrappers,
                                        const std::string& path);

// ---- entries.cpp

// The entries of one compiler run, one per source, each with the other
// sources removed: none for a link-only run, for a run that names no source
// file, and for the clang tools that only share the compilers' names. The
// response files (@FILE) of a C-family compile have their words put in their
// place; /dev/null and "-" come back as sources of those names, for the
// caller to leave out. Time and memory linear in what it returns, however
// many sources the run names.
std::vector<entry> entries_of(const record& r);

// ---- response_files.cpp

// argv with each @FILE replaced by the words it holds (its text as recorded,
// else the file read relative to cwd), nested ones too; one that cannot be
// read stays as it is, as GCC keeps it.
std::vector<std::string> expand_response_files(const std::vector<std::string>& argv, const std::string& cwd,
                                               const std::map<std::string, std::string>& recorded = {});

}  // namespace tbuild
