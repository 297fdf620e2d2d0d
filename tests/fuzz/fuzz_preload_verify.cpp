// LD_PRELOAD verification: the tokenizer, the cut of bogus capture-library
// paths and verify_envstr_value against a plain token-by-token reading, and
// find_preload_entry over a whole environment, which must leave the caller's
// array and strings as they were. Bytes 0x01 and 0x02 of the input stand for
// the two bogus file names, so that the fuzzer reaches them at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "decision/decision.h"
#include "fuzz_support.h"
#include "memory/memory.h"

namespace {

const char bogus[] = "libcapture-linux64-.so";
const char bogus_deps[] = "libcapture-deps-linux64-.so";

// Expansion runs before the callers cut the text at its first NUL, and it can lengthen it: one
// 0x02 byte becomes 27 characters, so the length limits of the draws below do not bound the
// strings tested.
std::string expand(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\x01')
      out += bogus;
    else if (c == '\x02')
      out += bogus_deps;
    else
      out.push_back(c);
  }
  return out;
}

// Only the whole last path component counts: "/x/libcapture-linux64-.so" is bogus, while the same
// name with ".1" after it or a '/' at its end is not.
bool ref_is_bogus(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name == bogus || name == bogus_deps;
}

struct ref_strip {
  std::string value;
  int found = 0;
  int stripped = 0;
};

// Separators are copied even around a cut token, so "a /x/libcapture-linux64-.so b" split at ' '
// becomes "a  b" with both spaces kept. A NUL separator makes the whole value one token.
ref_strip reference_strip(const std::string& value, const std::string& expected, char sep) {
  ref_strip r;
  std::size_t i = 0;
  while (i < value.size()) {
    if (sep != '\0' && value[i] == sep) {
      r.value.push_back(value[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < value.size() && !(sep != '\0' && value[j] == sep)) ++j;
    std::string token = value.substr(i, j - i);
    // Tested before the cut, so an expected path that is itself bogus counts as found and as
    // stripped.
    if (token == expected) r.found = 1;
    if (ref_is_bogus(token))
      ++r.stripped;
    else
      r.value += token;
    i = j;
  }
  return r;
}

std::vector<char> buffer_of(const std::string& s) {
  std::vector<char> b(s.begin(), s.end());
  b.push_back('\0');
  return b;
}

// Walks the tokens by handing each one back as the previous token. Joined together they must equal
// the value without its separators, which shows that no byte is lost or returned twice.
void check_tokenizer(const std::string& value, char sep) {
  std::vector<char> buf = buffer_of(value);
  std::string joined;
  std::size_t len = 0;
  char* prev = nullptr;
  std::size_t guard = 0;
  for (char* t = capture::next_token(buf.data(), sep, nullptr, &len); t;
       t = capture::next_token(buf.data(), sep, prev, &len)) {
    // Strictly less, because the buffer's last byte is the terminator and a token may end at it
    // but not include it.
    FUZZ_CHECK(t >= buf.data() && t + len < buf.data() + buf.size());
    FUZZ_CHECK(len > 0);
    FUZZ_CHECK(prev == nullptr || t >= prev);
    for (std::size_t k = 0; k < len; ++k) FUZZ_CHECK(t[k] != sep && t[k] != '\0');
    joined.append(t, len);
    prev = t;
    // Tokens are never empty, so more tokens than bytes means the walk is stuck; this turns an
    // endless loop into a failure.
    FUZZ_CHECK(++guard <= value.size());
  }
  FUZZ_CHECK(len == 0);
  std::string want;
  for (char c : value)
    if (c != sep || sep == '\0') want.push_back(c);
  FUZZ_CHECK(joined == want);
  // Starts nonzero so that a call which leaves the length unset is noticed.
  std::size_t null_len = 5;
  FUZZ_CHECK(capture::next_token(nullptr, sep, nullptr, &null_len) == nullptr && null_len == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The order of these draws fixes how an input is read; changing it gives saved inputs another
  // meaning.
  const char sep = in.ConsumeBool() ? ' ' : in.ConsumeIntegral<char>();
  // True for about one input in sixteen, and also once the data has run out, since the draw then
  // gives its minimum.
  const bool null_expected = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const bool without_eq = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const std::string expected = fuzz::c_text(expand(in.ConsumeRandomLengthString(256)));
  const std::string value = fuzz::c_text(expand(in.ConsumeRandomLengthString(4096)));
  const std::string rest = expand(in.ConsumeRemainingBytesAsString());
  const char sep_text[2] = {sep, '\0'};

  check_tokenizer(value, sep);

  {
    std::vector<char> buf = buffer_of(value);
    // No real count is negative, so a count left unwritten cannot pass.
    int count = -1;
    int found = capture::strip_bogus_libcapture_paths(buf.data(), expected.c_str(), sep_text, &count);
    ref_strip want = reference_strip(value, expected, sep);
    FUZZ_CHECK(std::string(buf.data()) == want.value);
    FUZZ_CHECK(found == want.found);
    FUZZ_CHECK(count == want.stripped);
  }

  {
    const std::string entry = without_eq ? value : "LD_PRELOAD=" + value;
    std::vector<char> buf = buffer_of(entry);
    int ok = capture::verify_envstr_value(buf.data(), null_expected ? nullptr : expected.c_str(), " ");
    if (null_expected) {
      FUZZ_CHECK(ok == 0);
      FUZZ_CHECK(std::string(buf.data()) == entry);
    } else {
      // The value may hold a '=' of its own, so even an entry built without the prefix can have a
      // part to strip: "a=b c" is checked on "b c".
      std::size_t eq = entry.find('=');
      ref_strip want = eq == std::string::npos ? ref_strip{}
                                                : reference_strip(entry.substr(eq + 1), expected, ' ');
      // A bogus expected path passes whatever the entry holds, even one without '='.
      FUZZ_CHECK(ok == ((want.found || ref_is_bogus(expected)) ? 1 : 0));
      if (eq != std::string::npos) FUZZ_CHECK(std::string(buf.data()) == entry.substr(0, eq + 1) + want.value);
      else FUZZ_CHECK(std::string(buf.data()) == entry);
    }
  }

  // A whole environment: lines of the rest, some of them LD_PRELOAD entries.
  {
    std::vector<std::string> entries;
    // An odd first byte is replaced by the prefix: "a/x.so" becomes "LD_PRELOAD=/x.so", while
    // "b/x.so" stays. 'L' is even, so a line that already spells the prefix is kept.
    for (const std::string& line : fuzz::split_at(rest, '\n'))
      entries.push_back(!line.empty() && (line[0] & 1) ? "LD_PRELOAD=" + line.substr(1) : line);
    fuzz::env_copy env(entries);
    capture::tolmarix_preload_value = expected.c_str();
    const std::size_t room = capture::preload_copy_room(env.data());
    std::vector<char> block(room + 16);
    capture::pseudoheap heap;
    capture::ph_init(&heap, block.data(), static_cast<std::int32_t>(room));
    capture::preload_scan scan;
    capture::find_preload_entry(env.data(), &scan, &heap);
    FUZZ_CHECK(env.unchanged());

    // Two separate results: the slot is that of the last LD_PRELOAD entry, passing or not, while
    // the child's entry comes from the last one that passes. With "/x.so" expected, the entries
    // "/x.so" then "/y.so" give the second slot but the first text.
    char** last = nullptr;
    std::string last_passing;
    bool any_passing = false;
    for (std::size_t i = 0; i < env.entries().size(); ++i) {
      const std::string& e = env.entries()[i];
      if (e.compare(0, 11, "LD_PRELOAD=") != 0) continue;
      last = env.data() + i;
      ref_strip want = reference_strip(e.substr(11), expected, ' ');
      if (want.found || ref_is_bogus(expected)) {
        any_passing = true;
        last_passing = "LD_PRELOAD=" + want.value;
      }
    }
    FUZZ_CHECK(scan.caller_slot == last);
    FUZZ_CHECK((scan.child_entry != nullptr) == any_passing);
    if (any_passing) FUZZ_CHECK(std::string(scan.child_entry) == last_passing);
    // The setting points into a local string, so it must be replaced before this call returns.
    capture::tolmarix_preload_value = "";
  }
  return 0;
}
