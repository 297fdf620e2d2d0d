// What a capture leaves in its run directory, and the lines of the library's
// build log that the driver counts. The library writes these lines
// (capture/log, capture/translator); this is the one place that reads them.
#pragma once

#include <string_view>

#include "capture_record.h"

namespace tcommon {

inline constexpr const char* build_log_name = "build.log";
// Beside the build log: the processes ended because the log could not be
// written, one line each, as the library records them.
inline constexpr const char* lost_log_name = "build.log.lost";
inline constexpr const char* emit_dir_name = "emit";
inline constexpr const char* temp_dir_name = "temp";
inline constexpr const char* java_path_mismatch_name = "java-path-mismatch";
inline constexpr const char* java14_warning_name = "java14-warning";

// Where the capture database is, relative to the run directory.
inline std::string capture_db_path() { return std::string(emit_dir_name) + "/" + capture_db_name; }

// The kinds of build-log line the driver counts.
enum class log_line { other, executing, translator_failure, error };

// The marker inside an exec's line ("[<pid>] EXECUTING: <command>").
inline constexpr std::string_view executing_marker = "] EXECUTING: ";
// The head of a lost-log line; the cause and "(pid N, program)" follow.
inline constexpr std::string_view lost_log_head = "[ERROR] capture: cannot write build log ";

inline log_line classify_log_line(std::string_view line) {
  if (line.starts_with("tolmarix-translate exited with non-zero status") || line.starts_with("tolmarix-translate died"))
    return log_line::translator_failure;
  if (line.starts_with("[ERROR]") || line.starts_with("capture-unix: assertion failed")) return log_line::error;
  if (line.find(executing_marker) != std::string_view::npos) return log_line::executing;
  return log_line::other;
}

}  // namespace tcommon
