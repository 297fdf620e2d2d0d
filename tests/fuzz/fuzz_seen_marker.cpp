// The seen marker: any value after the name parses without reading past its
// terminator, and every marker the library writes reads back as written
// (the kind, the hash of the path, the carried values and argv[0]).
#include <cstring>
#include <string>

#include "decision/decision.h"
#include "fuzz_support.h"

namespace {

std::string take(const uint8_t*& p, const uint8_t* end, std::size_t max) {
  std::size_t n = p < end ? *p++ % (max + 1) : 0;
  std::string s;
  for (; n > 0 && p < end; --n, ++p) s.push_back(*p ? static_cast<char>(*p) : 'z');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace capture;
  // Any text: read without running past the terminator (ASan would see it).
  std::string entry = std::string(seen_marker_name) + "=" + std::string(reinterpret_cast<const char*>(data), size);
  entry = entry.c_str();
  seen_marker m;
  (void)parse_seen_marker(entry.c_str(), &m);

  // A marker the library writes reads back as written.
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  if (p == end) return 0;
  const std::uint8_t which = *p++ % 2;
  char out[seen_marker_bytes];
  if (which == 0) {
    const std::string path = take(p, end, 200);
    make_seen_marker(out, seen_kind::plain, path.c_str(), nullptr);
    FUZZ_CHECK(std::strlen(out) < seen_marker_bytes);
    FUZZ_CHECK(parse_seen_marker(out, &m));
    FUZZ_CHECK(m.kind == seen_kind::plain && m.has_hash && m.hash == path_hash(path.c_str()));
    return 0;
  }
  std::string values[2 * seen_marker_carried];
  bool present[2 * seen_marker_carried];
  moved_caller c{};
  c.restored = p < end ? *p++ : 0;
  for (std::size_t k = 0; k < 2 * seen_marker_carried; ++k) {
    present[k] = p < end && (*p++ & 1);
    values[k] = take(p, end, carried_value_max);
  }
  for (std::size_t k = 0; k < seen_marker_carried; ++k) {
    c.entry_value[k] = present[2 * k] ? values[2 * k].c_str() : nullptr;
    c.row_value[k] = present[2 * k + 1] ? values[2 * k + 1].c_str() : nullptr;
  }
  c.interpreter_words = p < end ? *p++ % 4 : 0;
  const std::string argv0 = take(p, end, carried_argv0_max);
  c.argv0 = argv0.c_str();
  make_seen_marker(out, seen_kind::translate, nullptr, &c);
  FUZZ_CHECK(std::strlen(out) < seen_marker_bytes);
  FUZZ_CHECK(parse_seen_marker(out, &m));
  FUZZ_CHECK(m.kind == seen_kind::translate && m.carried);
  FUZZ_CHECK(m.restored == (c.restored < 255 ? c.restored : 255));
  for (std::size_t k = 0; k < seen_marker_carried; ++k) {
    FUZZ_CHECK(m.entry_value[k].present == present[2 * k]);
    FUZZ_CHECK(m.row_value[k].present == present[2 * k + 1]);
    if (present[2 * k]) FUZZ_CHECK(std::string(m.entry_value[k].text, m.entry_value[k].len) == values[2 * k]);
    if (present[2 * k + 1])
      FUZZ_CHECK(std::string(m.row_value[k].text, m.row_value[k].len) == values[2 * k + 1]);
  }
  FUZZ_CHECK(m.interpreter_words == c.interpreter_words);
  if (c.interpreter_words) FUZZ_CHECK(std::string(m.argv0.text, m.argv0.len) == argv0);
  return 0;
}
