// One line of the capture database: a compiler run as the translator saw it.
// The translator writes it (format_record) and the driver reads it
// (parse_record); nothing else knows the format.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_text.h"

namespace tcommon {

struct capture_record {
  std::string cwd;
  std::vector<std::string> argv;
  long pid = 0;
  std::string argfile = {};  // the Java argument file written for the run, if any
  // The text of the response files (@FILE) the run named, by FILE as written:
  // ninja removes its own once the command succeeds.
  std::map<std::string, std::string> response_files = {};
};

// The record as one JSON line, newline included. Names are bytes on Linux and
// JSON strings are UTF-8: a record holding a name JSON cannot carry also gets
// hex copies of cwd and argv, so that the exact bytes survive (the plain
// fields then show U+FFFD).
std::string format_record(const capture_record& r);

// nullopt when line is not a whole record. Fields with hex copies come from
// those copies, byte for byte.
std::optional<capture_record> parse_record(std::string_view line);

}  // namespace tcommon
