// Site-compiler and disengage lists: every text splits into the entries a
// plain split at ';' gives (".exe" cut for site compilers), or fails with
// the reason its limits name; no entry reaches past the static areas.
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

struct expected_list {
  const char* error;  // null when the text is accepted
  std::vector<std::string> entries;
};

expected_list reference(const std::string& text, bool site) {
  const std::size_t max_len = site ? 8172 : 25599;
  const std::size_t max_entries = site ? 255 : 199;
  if (text.size() > max_len)
    return {site ? "aggregate site compiler string too long" : "$TOLMARIX_DISENGAGE_EXES string too long", {}};
  std::vector<std::string> entries = fuzz::split_at(text, ';');
  if (entries.size() > max_entries)
    return {site ? "too many site compilers specified" : "too many disengage executables specified (max 200)", {}};
  if (site)
    for (std::string& e : entries) {
      std::size_t exe = e.find(".exe");
      if (exe != std::string::npos) e.resize(exe);
    }
  return {nullptr, entries};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const bool site = data[0] & 1;
  // Long texts are what the limits are about: a second mode repeats the input.
  std::string text = fuzz::c_text(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if ((data[0] & 2) && !text.empty()) {
    std::string rep;
    const std::size_t target = (data[0] >> 2) * 512u;
    while (rep.size() < target) rep += text;
    text = rep;
  }

  const char* error = nullptr;
  const char* const* table =
      site ? capture::parse_site_compilers(text.c_str(), &error) : capture::parse_disengage_exes(text.c_str(), &error);
  const expected_list want = reference(text, site);
  if (want.error) {
    FUZZ_CHECK(table == nullptr);
    FUZZ_CHECK(error && std::strcmp(error, want.error) == 0);
    return 0;
  }
  FUZZ_CHECK(table != nullptr);
  std::vector<std::string> got;
  for (const char* const* e = table; *e; ++e) got.emplace_back(*e);
  FUZZ_CHECK(got == want.entries);
  return 0;
}
