// The build's environment: where the suite is (the library and the
// translator beside the driver, as installed), the variables the library
// reads, the user's LD_PRELOAD kept behind ours; and the build command found
// on PATH as execvp would find it.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

namespace tbuild {

struct suite {
  std::string bin_dir, library, translator;
};

// Throws failure when the library or the translator is missing.
suite locate_suite();

// The build's environment for a capture into the run directory run: ours
// without any TOLMARIX_* it inherited, then the settings the library reads.
std::vector<std::string> build_environment(const settings& s, const suite& su, const std::string& run);

// Where execvp would find the command, or empty (errno tells why).
std::string find_command(const std::string& cmd);

// The items of a ';'-separated list, empty ones left out.
std::vector<std::string> split_list(const std::string& text);

}  // namespace tbuild
