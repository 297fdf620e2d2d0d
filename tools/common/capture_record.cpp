// The capture record's one writer. Hundreds of translators append at once,
// each with a single write(2), so a record is one line, newline included.
#include "capture_record.h"

#include <nlohmann/json.hpp>

#include "json_text.h"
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

// The record as the JSON library writes it (keys in their sorted order),
// without building a document first: the translator runs before every compile
// and the document cost more than the rest of its own work. Only for records
// whose every text is UTF-8 (no hex copies, nothing replaced).
std::string format_text_record(const capture_record& r) {
  std::size_t bytes = r.cwd.size() + r.argfile.size() + 64;
  for (const auto& a : r.argv) bytes += a.size() + 3;
  for (const auto& [name, text] : r.response_files) bytes += name.size() + text.size() + 6;
  std::string out;
  out.reserve(bytes + bytes / 8);
  out.push_back('{');
  if (!r.argfile.empty()) {
    out.append("\"argfile\":");
    append_json_text(&out, r.argfile);
    out.push_back(',');
  }
  out.append("\"argv\":[");
  for (std::size_t i = 0; i < r.argv.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_text(&out, r.argv[i]);
  }
  out.append("],\"cwd\":");
  append_json_text(&out, r.cwd);
  out.append(",\"pid\":").append(std::to_string(r.pid));
  if (!r.response_files.empty()) {
    out.append(",\"response_files\":{");
    bool first = true;
    for (const auto& [name, text] : r.response_files) {
      if (!first) out.push_back(',');
      first = false;
      append_json_text(&out, name);
      out.push_back(':');
      append_json_text(&out, text);
    }
    out.push_back('}');
  }
  out.append("}\n");
  return out;
}

}  // namespace

std::string format_record(const capture_record& r) {
  bool exact = valid_utf8(r.cwd);
  for (const auto& a : r.argv) exact = exact && valid_utf8(a);
  bool text_only = exact && valid_utf8(r.argfile);
  for (const auto& [name, text] : r.response_files) text_only = text_only && valid_utf8(name) && valid_utf8(text);
  if (text_only) return format_text_record(r);

  nlohmann::json j = {{"cwd", r.cwd}, {"argv", r.argv}, {"pid", r.pid}};
  if (!r.argfile.empty()) j["argfile"] = r.argfile;
  if (!r.response_files.empty()) j["response_files"] = r.response_files;
  if (!exact) {
    j["cwd_hex"] = hex_of(r.cwd);
    nlohmann::json hex = nlohmann::json::array();
    for (const auto& a : r.argv) hex.push_back(hex_of(a));
    j["argv_hex"] = std::move(hex);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tcommon
