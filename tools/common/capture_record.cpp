// The capture record as a std::string, for the driver and the tests: the
// translator's own writer (record_text.h) over views of the record's fields.
#include "capture_record.h"

#include "record_text.h"

namespace tcommon {

namespace {

text_view view_of(const std::string& s) { return {s.data(), s.size()}; }

}  // namespace

std::string format_record(const capture_record& r) {
  std::vector<text_view> argv;
  argv.reserve(r.argv.size());
  for (const auto& a : r.argv) argv.push_back(view_of(a));
  // The map holds each name once, in the order of its bytes.
  std::vector<named_text> files;
  files.reserve(r.response_files.size());
  for (const auto& [name, text] : r.response_files) files.push_back({view_of(name), view_of(text)});
  record_view v{view_of(r.cwd), argv.data(), argv.size(), r.pid, view_of(r.argfile), files.data(), files.size()};
  std::string out;
  append_sink<std::string> sink{&out};
  put_record(sink, v);
  return out;
}

}  // namespace tcommon
