// Disengage: removal of items from a variable's value, the scrubbed copy of a
// whole environment, and the list match. The caller's array and strings must
// come out as they went in; what stays must hold nothing of the capture.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "decision/decision.h"
#include "fuzz_support.h"
#include "memory/memory.h"
#include "path/path.h"

namespace {

// Items end at any character of seps (none: the value is one item); a removed item takes the separator
// after it, a removed last item the one before it.
std::string reference_remove(const std::string& value, const std::string& pattern, const std::string& seps) {
  // Each item is kept with its separator or dropped with it. With pattern "x" and separator ":",
  // the value "a:bx:c" gives "a:" first, then nothing for "bx", then "c", so the result is "a:c".
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = value.find_first_of(seps, i);
    bool last = j == std::string::npos;
    std::string item = value.substr(i, last ? std::string::npos : j - i);
    // An empty item is kept along with its separator, so "::" in a value survives.
    if (item.empty() || item.find(pattern) == std::string::npos) {
      out += item;
      if (!last) out.push_back(value[j]);
    } else if (last && !out.empty()) {
      // Every item kept before the last one pushed its separator, so a non-empty out ends in one
      // here: "a:bx" has built "a:" and becomes "a".
      out.pop_back();
    }
    if (last) return out;
    i = j + 1;
  }
}

// Empty pieces are skipped. An empty path would be found in every string and fail the absence
// check in check_scrub.
std::vector<std::string> paths_of(const std::string& list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find_first_of(" :", i);
    if (j == std::string::npos) j = list.size();
    if (j > i) out.push_back(list.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool names_snapshot_variable(const std::string& e) {
  // The '=' must follow the name directly, so a longer variable that only begins with a listed
  // name does not count.
  for (const char* name : capture::snapshot_names)
    if (starts_with(e, name) && e.size() > std::strlen(name) && e[std::strlen(name)] == '=') return true;
  return false;
}

void check_remove(const std::string& pattern, const std::string& entry, const std::string& seps) {
  std::vector<char> buf(entry.begin(), entry.end());
  buf.push_back('\0');
  // The edit is done in place on a writable copy. The result is 1 whenever the value ends up
  // empty, even if it began so, as with "A=".
  int empty = capture::remove_matching_items(pattern.c_str(), buf.data(), seps.c_str());
  std::size_t eq = entry.find('=');
  if (pattern.empty() || eq == std::string::npos) {
    FUZZ_CHECK(empty == 0 && std::string(buf.data()) == entry);
    return;
  }
  std::string want = reference_remove(entry.substr(eq + 1), pattern, seps);
  FUZZ_CHECK(std::string(buf.data()) == entry.substr(0, eq + 1) + want);
  FUZZ_CHECK(empty == (want.empty() ? 1 : 0));
}

void check_scrub(const std::vector<std::string>& entries) {
  fuzz::env_copy env(entries);
  const std::size_t room = capture::scrub_room_needed(env.data());
  std::vector<char> block(room + 16);
  capture::pseudoheap heap;
  // The heap is told of room bytes only; the 16 extra ones lie outside what it may hand out.
  capture::ph_init(&heap, block.data(), static_cast<std::int32_t>(room));
  char** out = capture::scrub_capture_env(env.data(), &heap);
  FUZZ_CHECK(env.unchanged());
  // With the room it asked for, the array is the call's own, in its block.
  const char* at = reinterpret_cast<const char*>(out);
  FUZZ_CHECK(out && at >= block.data() && at < block.data() + room);

  std::vector<std::string> ours = paths_of(capture::tolmarix_preload_value);
  // The library path is added whole, without splitting, and only when non-empty, since an empty
  // string would match every item.
  if (capture::capture_library_path()[0]) ours.push_back(capture::capture_library_path());
  // This index only moves forward, so each source entry can account for one output entry at most.
  // For A, B, C scrubbed to A, C it goes to 1, then passes B and stops at 3; an output of C, A
  // would run out of entries at A.
  std::size_t from = 0;
  for (char** e = out; *e; ++e) {
    const std::string kept = *e;
    if (starts_with(kept, "TOLMARIX_") && names_snapshot_variable(kept))
      FUZZ_CHECK(starts_with(kept, "TOLMARIX_TOP_CONFIG=") || starts_with(kept, "TOLMARIX_DISENGAGE_EXES="));
    FUZZ_CHECK(!starts_with(kept, "TOLMARIX_BUILD_COMMAND=") && !starts_with(kept, "TOLMARIX_PREV_XML_CATALOG_FILES="));
    const bool preload = starts_with(kept, "LD_PRELOAD=") || starts_with(kept, "SBOX_PRELOAD=");
    if (preload)
      for (const std::string& item : paths_of(kept.substr(kept.find('=') + 1)))
        for (const std::string& p : ours) FUZZ_CHECK(item.find(p) == std::string::npos);
    // Kept entries keep their order; a preload entry may be an edited copy.
    bool placed = false;
    while (!placed && from < env.entries().size()) {
      const std::string& src = env.entries()[from++];
      // For a preload entry only the names before '=' are compared, because its value may have
      // lost items.
      placed = src == kept || (preload && src.compare(0, src.find('='), kept, 0, kept.find('=')) == 0);
    }
    FUZZ_CHECK(placed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange<int>(0, 2);
  std::string seps = in.ConsumeBool() ? " " : fuzz::c_text(in.ConsumeRandomLengthString(3));
  const std::string pattern = fuzz::c_text(in.ConsumeRandomLengthString(64));
  const std::string preload_value = fuzz::c_text(in.ConsumeRandomLengthString(128));
  const std::string list = fuzz::c_text(in.ConsumeRandomLengthString(512));
  const std::string path = fuzz::c_text(in.ConsumeRandomLengthString(256));
  const std::string rest = in.ConsumeRemainingBytesAsString();

  // The same bytes serve twice: here as one entry, below split into the lines of an environment.
  check_remove(pattern, fuzz::c_text(rest), seps);

  capture::tolmarix_preload_value = preload_value.c_str();
  std::vector<std::string> entries;
  static const char* const prefixes[] = {"", "LD_PRELOAD=", "SBOX_PRELOAD=", "TOLMARIX_", "TOLMARIX_BIN="};
  // The first byte picks the prefix and stays in the line: 'B' is 66, 66 % 5 is 1, so "B/x"
  // becomes "LD_PRELOAD=B/x".
  for (const std::string& line : fuzz::split_at(rest, '\n'))
    entries.push_back(std::string(prefixes[line.empty() ? 0 : static_cast<unsigned char>(line[0]) % 5]) + line);
  check_scrub(entries);

  // The list match: a bare entry equal to the file name always matches.
  const char* error = nullptr;
  capture::disengage_exes = capture::parse_disengage_exes(list.c_str(), &error);
  if (capture::disengage_exes && !path.empty()) {
    const bool hit = capture::should_disengage(
        path.c_str(), kind == 2 ? capture::program_naming::searched_file : capture::program_naming::path);
    // The check is one-sided: a bare match forces a hit, and a hit without one needs some absolute
    // entry, but an absolute entry that gives no hit is accepted.
    bool bare_hit = false, any_absolute = false;
    for (const char* const* e = capture::disengage_exes; *e; ++e) {
      if ((*e)[0] == '/') any_absolute = true;
      else if (std::strcmp(*e, capture::file_name_of(path.c_str())) == 0) bare_hit = true;
    }
    if (bare_hit) FUZZ_CHECK(hit);
    if (hit && !bare_hit) FUZZ_CHECK(any_absolute);
  }
  capture::disengage_exes = nullptr;
  // The global points into the local preload_value, which dies on return, so it must be reset
  // first.
  capture::tolmarix_preload_value = "";
  return 0;
}
