// A line of the capture database as a crashed or foreign writer may leave
// it: parse_record answers without a fault, and what it reads, written again
// by the translator's writer, reads back the same.
#include <string_view>

#include "capture_record.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = tcommon::parse_record(line);
  if (!r) return 0;
  std::string again = tcommon::format_record(*r);
  FUZZ_CHECK(again.find('\n') == again.size() - 1);
  auto back = tcommon::parse_record(again);
  FUZZ_CHECK(back && back->cwd == r->cwd && back->argv == r->argv && back->pid == r->pid &&
             back->argfile == r->argfile && back->response_files == r->response_files);
  return 0;
}
