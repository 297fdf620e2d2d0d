// The capture record's one reader. It takes any line a crashed or foreign
// writer left and answers "not a record" rather than throwing. Apart from the
// writer: the translator, linked statically, carries no JSON parser.
#include <nlohmann/json.hpp>

#include "capture_record.h"

namespace tcommon {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> from_hex(const nlohmann::json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& h = j.get_ref<const std::string&>();
  if (h.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(h.size() / 2);
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int hi = nibble(h[i]), lo = nibble(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The exact bytes of a field: its hex copy when the translator wrote one.
std::optional<std::string> field_bytes(nlohmann::json& plain, const nlohmann::json* hex) {
  if (hex) return from_hex(*hex);
  if (!plain.is_string()) return std::nullopt;
  return std::move(plain.get_ref<std::string&>());
}

}  // namespace

std::optional<capture_record> parse_record(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto cwd = j.find("cwd");
  auto argv = j.find("argv");
  if (cwd == j.end() || argv == j.end() || !argv->is_array()) return std::nullopt;
  auto cwd_hex = j.find("cwd_hex");
  auto argv_hex = j.find("argv_hex");
  bool has_argv_hex = argv_hex != j.end() && argv_hex->is_array() && argv_hex->size() == argv->size();
  capture_record r;
  auto dir = field_bytes(*cwd, cwd_hex != j.end() ? &*cwd_hex : nullptr);
  if (!dir) return std::nullopt;
  r.cwd = std::move(*dir);
  r.argv.reserve(argv->size());
  for (std::size_t i = 0; i < argv->size(); ++i) {
    auto a = field_bytes((*argv)[i], has_argv_hex ? &(*argv_hex)[i] : nullptr);
    if (!a) return std::nullopt;
    r.argv.push_back(std::move(*a));
  }
  if (auto pid = j.find("pid"); pid != j.end() && pid->is_number_integer()) r.pid = pid->get<long>();
  if (auto af = j.find("argfile"); af != j.end() && af->is_string()) r.argfile = af->get<std::string>();
  if (auto files = j.find("response_files"); files != j.end() && files->is_object())
    for (const auto& [name, text] : files->items())
      if (text.is_string()) r.response_files[name] = text.get<std::string>();
  return r;
}

}  // namespace tcommon
