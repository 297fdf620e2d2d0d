// Inside the semantic layer: where the sources of a run are and what it
// writes, as each compiler family reads its command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tbuild {

struct run_shape {
  std::vector<std::size_t> sources;  // indices into argv, ascending
  std::optional<std::string> output;
  int stage = 0;  // the last stage the run reaches: 0 link, 1 -c, 2 -S, 3 preprocess
};

// gcc.cpp
run_shape gcc_shape(const std::vector<std::string>& argv);
// javac.cpp
bool is_java_compiler(const std::string& name);
run_shape java_shape(const std::vector<std::string>& argv);

}  // namespace tbuild
