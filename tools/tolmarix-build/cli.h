// The command line: the options before "--", the build command after it,
// --help and --version, and the messages of a command line that is wrong.
#pragma once

#include "settings.h"

namespace tbuild {

// Parses argv into s; returns an exit status (help, version, or a wrong
// command line, said on standard error), or -1 to go on.
int parse(int argc, char** argv, settings& s);

// --output x.json names the database file itself (unless x.json is a
// directory); any other path that is not a directory is refused (failure).
void resolve_output(settings& s);

}  // namespace tbuild
