// JSON of the compilation database in pieces: an earlier database of a
// million entries is parsed one entry at a time (the parser's callback drops
// each element once it is passed on), and the new one is written the same way.
#include <stdexcept>

#include "compdb.h"
#include "paths.h"

namespace tbuild {

std::string format_entry(const entry& e) {
  nlohmann::json j = {{"directory", e.directory}, {"arguments", e.arguments}, {"file", e.file}};
  if (e.output) j["output"] = *e.output;
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // One level deeper, as an element of the array (strings hold no raw newline).
  std::string out = "  ";
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

entry entry_of_json(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("an entry is not a JSON object");
  entry e;
  e.directory = tcommon::join_path("/", j.at("directory").get<std::string>());
  e.file = tcommon::join_path(e.directory, j.at("file").get<std::string>());
  if (j.contains("arguments"))
    e.arguments = j.at("arguments").get<std::vector<std::string>>();
  else
    e.arguments = split_command(j.at("command").get<std::string>());
  if (j.contains("output")) e.output = tcommon::join_path(e.directory, j.at("output").get<std::string>());
  return e;
}

void read_entries(std::istream& in, const std::function<void(entry&&)>& each) {
  using event = nlohmann::json::parse_event_t;
  auto top = nlohmann::json::parse(in, [&](int depth, event ev, nlohmann::json& parsed) {
    if (depth == 0 && (ev == event::object_start || ev == event::value)) throw std::runtime_error("not a JSON array");
    if (depth != 1) return true;
    if (ev == event::object_end || ev == event::array_end || ev == event::value) {
      each(entry_of_json(parsed));
      return false;  // passed on: not kept in the array
    }
    return true;
  });
  if (!top.is_array()) throw std::runtime_error("not a JSON array");
}

}  // namespace tbuild
