// Splitting of the ';'-separated lists into static tables. Each parse
// overwrites the previous list of the same kind in place; nothing is allocated.

#include "config/config.h"
#include "memory/memory.h"

namespace capture {

namespace {

// Table first, then the text: a short list and its table share one page
// (layout.ld starts it on a page boundary, after the scratch region).
struct site_store {
  char* table[site_table_slots];
  char area[site_area_bytes];
};
CAPTURE_CALL_SITE constinit site_store site = {};
char* const site_area = site.area;
char** const site_table = site.table;
// The text of the last site-compiler list split into site_table, copied into
// site_area behind the split text: a call that parses the same unchanged
// text again (most calls of a process) takes the table as it stands.
constinit const char* site_parsed_text = nullptr;
constinit const char* site_parsed_copy = nullptr;
CAPTURE_FILE_DATA constinit char disengage_area[disengage_area_bytes] = {};
CAPTURE_FILE_DATA constinit char* disengage_table[disengage_table_slots] = {};

struct list_limits {
  std::size_t max_copied;  // bytes copied without meeting the terminator that fail
  std::size_t max_entries;
  bool cut_exe;
  const char* too_long;
  const char* too_many;
};

const char* const* split(const char* text, const char** list_error, char** table, char* area, const list_limits& lim) {
  std::size_t i = 0;
  for (;; ++i) {
    if (i == lim.max_copied) {
      *list_error = lim.too_long;
      return nullptr;
    }
    area[i] = text[i];
    if (text[i] == '\0') break;
  }
  std::size_t entries = 1;
  for (std::size_t k = 0; k < i; ++k)
    if (area[k] == ';') {
      area[k] = '\0';
      ++entries;
    }
  if (entries > lim.max_entries) {
    *list_error = lim.too_many;
    return nullptr;
  }
  char* p = area;
  for (std::size_t e = 0; e < entries; ++e) {
    table[e] = p;
    std::size_t full = text_len(p);
    if (lim.cut_exe) {
      char* exe = find_text(p, ".exe");
      if (exe) *exe = '\0';
    }
    p += full + 1;  // the next entry starts after the full entry, not the cut
  }
  table[entries] = nullptr;
  return table;
}

constexpr list_limits site_limits = {8173, 255, true, "aggregate site compiler string too long",
                                     "too many site compilers specified"};
constexpr list_limits disengage_limits = {25600, 199, false, "$TOLMARIX_DISENGAGE_EXES string too long",
                                          "too many disengage executables specified (max 200)"};

}  // namespace

const char* const* split_list(const char* text, const char** list_error, char** table, char* area) {
  return split(text, list_error, table, area, site_limits);
}

const char* const* parse_site_compilers(const char* text, const char** list_error) {
  if (site_parsed_text && text == site_parsed_text && same_text(text, site_parsed_copy)) return site_table;
  site_parsed_text = nullptr;  // a failed split leaves the area half written
  const char* const* r = split_list(text, list_error, site_table, site_area);
  if (!r) return r;
  // The split text took len + 1 bytes; a copy only fits when the list is short.
  std::size_t len = text_len(text);
  if (2 * (len + 1) <= site_area_bytes) {
    char* copy = site_area + len + 1;
    copy_bytes(copy, text, len + 1);
    site_parsed_copy = copy;
    site_parsed_text = text;
  }
  return r;
}

const char* const* parse_disengage_exes(const char* text, const char** list_error) {
  return split(text, list_error, disengage_table, disengage_area, disengage_limits);
}

}  // namespace capture
