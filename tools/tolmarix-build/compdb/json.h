// The compilation database as JSON text, one entry at a time: written as
// entries arrive and read as the file is parsed, never as a whole tree.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "compdb.h"

namespace tbuild {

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

// Calls each for every entry of the database read from in, in order, one at
// a time. Throws nlohmann::json::exception or std::runtime_error on a
// malformed database, after the entries before the fault were passed on.
void read_entries(std::istream& in, const std::function<void(entry&&)>& each);

}  // namespace tbuild
