// The capture record's one writer, over plain bytes and any sink with
// put(const char*, std::size_t): the translator writes it into its own buffer
// (it runs without the standard library), format_record into a std::string
// for the driver and the tests. The line is the compact dump of the record's
// JSON document (keys in their sorted order) byte for byte.
#pragma once

#include <cstddef>

#include "json_text.h"
#include "utf8.h"

namespace tcommon {

// The capture database's file name inside TOLMARIX_EMIT.
inline constexpr char capture_db_name[] = "capture-db.jsonl";

struct text_view {
  const char* p = nullptr;
  std::size_t n = 0;
  const char* data() const { return p; }
  std::size_t size() const { return n; }
};

struct named_text {
  text_view name;
  text_view text;
};

struct record_view {
  text_view cwd;
  const text_view* argv = nullptr;
  std::size_t argc = 0;
  long pid = 0;
  text_view argfile;  // none when empty
  // Sorted by name as unsigned bytes, each name once.
  const named_text* response_files = nullptr;
  std::size_t response_count = 0;
};

namespace record_detail {

template <class Sink>
void put_text(Sink& out, const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  out.put(s, n);
}

template <class Sink>
void put_hex(Sink& out, text_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out.put("\"", 1);
  for (std::size_t i = 0; i < s.n; ++i) {
    auto c = static_cast<unsigned char>(s.p[i]);
    const char two[2] = {digits[c >> 4], digits[c & 0xf]};
    out.put(two, 2);
  }
  out.put("\"", 1);
}

template <class Sink>
void put_number(Sink& out, long v) {
  char digits[24];
  std::size_t at = sizeof digits;
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[--at] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) digits[--at] = '-';
  out.put(digits + at, sizeof digits - at);
}

}  // namespace record_detail

// The record as one JSON line, newline included. Names are bytes on Linux and
// JSON strings are UTF-8: a record whose cwd or argv JSON cannot carry also
// gets hex copies of both, so that the exact bytes survive (the plain fields
// then show U+FFFD).
template <class Sink>
void put_record(Sink& out, const record_view& r) {
  using namespace record_detail;
  bool exact = valid_utf8(r.cwd);
  for (std::size_t i = 0; exact && i < r.argc; ++i) exact = valid_utf8(r.argv[i]);
  out.put("{", 1);
  if (r.argfile.n) {
    put_text(out, "\"argfile\":");
    put_json_text(out, r.argfile.p, r.argfile.n);
    out.put(",", 1);
  }
  put_text(out, "\"argv\":[");
  for (std::size_t i = 0; i < r.argc; ++i) {
    if (i > 0) out.put(",", 1);
    put_json_text(out, r.argv[i].p, r.argv[i].n);
  }
  out.put("]", 1);
  if (!exact) {
    put_text(out, ",\"argv_hex\":[");
    for (std::size_t i = 0; i < r.argc; ++i) {
      if (i > 0) out.put(",", 1);
      put_hex(out, r.argv[i]);
    }
    out.put("]", 1);
  }
  put_text(out, ",\"cwd\":");
  put_json_text(out, r.cwd.p, r.cwd.n);
  if (!exact) {
    put_text(out, ",\"cwd_hex\":");
    put_hex(out, r.cwd);
  }
  put_text(out, ",\"pid\":");
  put_number(out, r.pid);
  if (r.response_count) {
    put_text(out, ",\"response_files\":{");
    for (std::size_t i = 0; i < r.response_count; ++i) {
      if (i > 0) out.put(",", 1);
      put_json_text(out, r.response_files[i].name.p, r.response_files[i].name.n);
      out.put(":", 1);
      put_json_text(out, r.response_files[i].text.p, r.response_files[i].text.n);
    }
    out.put("}", 1);
  }
  out.put("}\n", 2);
}

// The most bytes put_record writes: every text escaped at its longest, hex
// copies, separators and the fixed keys.
inline std::size_t record_max_bytes(const record_view& r) {
  std::size_t bytes = 128 + json_text_max_bytes(r.argfile.n) + 2 * json_text_max_bytes(r.cwd.n);
  for (std::size_t i = 0; i < r.argc; ++i) bytes += 2 + 2 * json_text_max_bytes(r.argv[i].n);
  for (std::size_t i = 0; i < r.response_count; ++i)
    bytes += 2 + json_text_max_bytes(r.response_files[i].name.n) + json_text_max_bytes(r.response_files[i].text.n);
  return bytes;
}

}  // namespace tcommon
