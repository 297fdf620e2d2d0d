// The capture record's one writer. Hundreds of translators append at once,
// each with a single write(2), so a record is one line, newline included.
#include "capture_record.h"

#include <nlohmann/json.hpp>

#include "utf8.h"

namespace tcommon {

namespace {

std::string hex_of(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

}  // namespace

std::string format_record(const capture_record& r) {
  nlohmann::json j = {{"cwd", r.cwd}, {"argv", r.argv}, {"pid", r.pid}};
  if (!r.argfile.empty()) j["argfile"] = r.argfile;
  if (!r.response_files.empty()) j["response_files"] = r.response_files;
  bool exact = valid_utf8(r.cwd);
  for (const auto& a : r.argv) exact = exact && valid_utf8(a);
  if (!exact) {
    j["cwd_hex"] = hex_of(r.cwd);
    nlohmann::json hex = nlohmann::json::array();
    for (const auto& a : r.argv) hex.push_back(hex_of(a));
    j["argv_hex"] = std::move(hex);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tcommon
