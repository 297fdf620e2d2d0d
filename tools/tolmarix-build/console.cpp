// Standard error is the build's too: a line of ours is written whole.
#include "console.h"

#include <iostream>

namespace tbuild {

void say(const std::string& text) { std::cerr << "tolmarix-build: " << text << "\n"; }

}  // namespace tbuild
