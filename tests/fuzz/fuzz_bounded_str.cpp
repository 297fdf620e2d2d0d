// Bounded strings and bounded copies: any text into any capacity stays inside
// the buffer (ASan guards its end), is always terminated, and keeps the
// longest prefix that fits; the results say whether the text was cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "memory/memory.h"

namespace {

// An exact-size heap block per request, so ASan sees one byte too far.
void* exact_alloc(void* context, std::size_t n) {
  auto* slot = static_cast<std::unique_ptr<char[]>*>(context);
  slot->reset(new char[n]);
  return slot->get();
}
void* no_alloc(void*, std::size_t) { return nullptr; }

std::string prefix(const std::string& s, std::size_t size) {
  return size == 0 ? std::string() : s.substr(0, std::min(s.size(), size - 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t cap = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string head = fuzz::c_text(in.ConsumeRandomLengthString(400));
  const std::string text = fuzz::c_text(in.ConsumeRemainingBytesAsString());

  // bounded_copy and bounded_append into a buffer of exactly cap bytes.
  {
    std::unique_ptr<char[]> buf(new char[cap ? cap : 1]);
    capture::bounded_copy(buf.get(), head.c_str(), cap);
    if (cap > 0) FUZZ_CHECK(std::string(buf.get()) == prefix(head, cap));
    capture::bounded_append(buf.get(), text.c_str(), cap);
    if (cap > 0) FUZZ_CHECK(std::string(buf.get()) == prefix(prefix(head, cap) + text, cap));
  }
  // bounded_append onto a buffer without a terminator: cut at its last byte.
  if (cap > 0) {
    std::unique_ptr<char[]> buf(new char[cap]);
    std::memset(buf.get(), 'x', cap);
    capture::bounded_append(buf.get(), text.c_str(), cap);
    FUZZ_CHECK(buf[cap - 1] == '\0' && std::strlen(buf.get()) == cap - 1);
  }

  std::unique_ptr<char[]> mem;
  capture::bounded_str* s = capture::str_new(cap, exact_alloc, &mem);
  FUZZ_CHECK(s && s->size == cap && s->len == 0);
  if (cap > 0) FUZZ_CHECK(s->buf()[0] == '\0');

  const int cpy = capture::str_cpy(s, text.c_str());
  FUZZ_CHECK(cpy == (cap > 0 && text.size() < cap ? 0 : -1));
  if (cap > 0) {
    FUZZ_CHECK(std::string(s->buf()) == prefix(text, cap));
    FUZZ_CHECK(s->len == std::strlen(s->buf()) && s->len < s->size);
  }

  const int pr = capture::str_printf(s, "%s=%s", head.c_str(), text.c_str());
  const std::string full = head + "=" + text;
  FUZZ_CHECK(pr == (cap > 0 && full.size() < cap ? 0 : -1));
  if (cap > 0) {
    FUZZ_CHECK(std::string(s->buf()) == prefix(full, cap));
    FUZZ_CHECK(s->len == std::strlen(s->buf()) && s->len < s->size);
    FUZZ_CHECK(capture::str_buf(s) == s->buf());
  } else {
    FUZZ_CHECK(s->len == 0);
  }

  FUZZ_CHECK(capture::str_new(cap, no_alloc, nullptr) == nullptr);
  return 0;
}
