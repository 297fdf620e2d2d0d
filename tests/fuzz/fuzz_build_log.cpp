// Build-log chunking: the input, cut into appends, reaches the file byte for
// byte through the write seam; every write(2) ends a line (one line per write
// outside a gathered record), short and interrupted writes are completed, and
// a line still open at close gets its "(no NL!)" marker.
#include <errno.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "log/log.h"
#include "log/log_internal.h"

namespace {

std::vector<std::string> writes;  // bytes each write(2) call took
std::string schedule;             // per call: how much the seam takes
std::size_t call_no = 0;
bool interrupted = false;         // the last call failed with EINTR

long seam(int, const void* data, std::size_t n) {
  const unsigned char s = schedule.empty() ? 0 : static_cast<unsigned char>(schedule[call_no++ % schedule.size()]);
  if (s == 0xff && !interrupted) {  // never twice in a row: the retry must get through
    interrupted = true;
    errno = EINTR;
    return -1;
  }
  interrupted = false;
  std::size_t take = n;
  if (s & 0x80) take = 1 + (s & 0x7f) % n;  // a short write
  writes.emplace_back(static_cast<const char*>(data), take);
  return static_cast<long>(take);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_library();
  capture::build_log_write_hook = seam;
  return 0;
}

// Input: flags, the seam's schedule, then the text; the text is cut into
// appends at a byte the input chooses. Pieces that begin with 0x01 open a
// gathered record, 0x02 closes one.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool short_writes = in.ConsumeBool();
  const bool as_c_text = in.ConsumeBool();
  const char cut = in.ConsumeIntegral<char>();
  schedule = short_writes ? in.ConsumeRandomLengthString(16) : std::string();
  const std::string text = in.ConsumeRemainingBytesAsString();
  writes.clear();
  call_no = 0;
  interrupted = false;

  capture::build_log_reset();
  std::string sent;
  bool records = false;
  int depth = 0;
  for (std::string piece : fuzz::split_at(text, cut)) {
    if (!piece.empty() && piece[0] == '\x01') {
      capture::build_log_begin_record();
      records = true;
      ++depth;
    } else if (!piece.empty() && piece[0] == '\x02' && depth > 0) {
      FUZZ_CHECK(capture::build_log_end_record() == 1);
      --depth;
    }
    if (as_c_text) {
      piece = fuzz::c_text(piece);
      FUZZ_CHECK(capture::build_log_write(piece.c_str()) == 1);
    } else {
      FUZZ_CHECK(capture::build_log_write_bytes(piece.data(), piece.size()) == 1);
    }
    sent += piece;
  }
  while (depth-- > 0) FUZZ_CHECK(capture::build_log_end_record() == 1);
  const bool pending = capture::build_log_len > 0;
  capture::build_log_close();

  std::string arrived;
  for (const std::string& w : writes) {
    arrived += w;
    if (!short_writes) FUZZ_CHECK(!w.empty() && w.back() == '\n');
    if (!records) {
      const std::size_t nl = w.find('\n');
      FUZZ_CHECK(nl == std::string::npos || nl + 1 == w.size());
    }
  }
  FUZZ_CHECK(arrived == sent + (pending ? "(no NL!)\n" : ""));
  FUZZ_CHECK(capture::build_log_fd == -1 && capture::build_log_len == 0);
  return 0;
}
