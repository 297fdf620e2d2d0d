// Per-call settings read from the suite's variables, the ';'-separated lists,
// and the anchored wildcard match used for site-compiler patterns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture {

// ---- settings.cpp --------------------------------------------------------------

extern const char* const* site_compilers;  // null-terminated patterns
extern const char* const* disengage_exes;  // null, or null-terminated entries
extern const char* bin_dir;
extern const char* emit_dir;
extern const char* java_config;
extern const char* temp_dir;
extern std::int32_t cmdline_buf_size;  // 4096 unless configured; see memory.h bounds

// Fills the settings or ends the process (TOLMARIX_SITE_CC missing or unusable).
void load_capture_config();

// ---- lists.cpp -------------------------------------------------------------------

constexpr std::size_t site_area_bytes = 8192;
constexpr std::size_t site_table_slots = 256;
constexpr std::size_t disengage_area_bytes = 25600;
constexpr std::size_t disengage_table_slots = 200;

// Splits text at ';' into table/area (site-compiler limits, ".exe" cut).
// Null with *list_error set on failure.
const char* const* split_list(const char* text, const char** list_error, char** table, char* area);
const char* const* parse_site_compilers(const char* text, const char** list_error);
const char* const* parse_disengage_exes(const char* text, const char** list_error);

// ---- wildcard.cpp ------------------------------------------------------------------

// 0 when text matches pattern ('*' and '?', anchored, byte-wise; a '*' or '?'
// that faces the same byte in the text is consumed as an ordinary byte).
// O(pattern x text) time.
int wildcard_match(const char* pattern, const char* text);

}  // namespace capture
