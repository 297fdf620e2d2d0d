// The driver's own lines on standard error, each with its name in front.
#pragma once

#include <string>

namespace tbuild {

void say(const std::string& text);

// Informational lines go away with --quiet; warnings and errors never do.
struct console {
  bool quiet = false;
  void info(const std::string& text) const {
    if (!quiet) say(text);
  }
  void warn(const std::string& text) const { say("warning: " + text); }
};

}  // namespace tbuild
