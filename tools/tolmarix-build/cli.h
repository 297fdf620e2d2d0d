// The command line: the options before "--", the build command after it,
// --help and --version, and the messages of a command line that is wrong.
#pragma once

#include "settings.h"

namespace tbuild {

// Parses argv into s; returns an exit status (help, version, or a wrong
// command line, said on standard error), or -1 to go on.
int parse(int argc, char** argv, settings& s);

}  // namespace tbuild
