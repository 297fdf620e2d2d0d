// An earlier compilation database, read one entry at a time: any text is
// read or refused with an exception and no fault, and the entries it holds,
// written again, are the text the whole array dumps to and read back the same.
#include <sstream>
#include <stdexcept>
#include <vector>

#include "compdb.h"
#include "fuzz_check.h"

namespace {

std::vector<tbuild::entry> read(const std::string& text, bool* ok) {
  std::istringstream in(text);
  std::vector<tbuild::entry> out;
  try {
    tbuild::read_entries(in, [&](tbuild::entry&& e) { out.push_back(std::move(e)); });
    *ok = true;
  } catch (const nlohmann::json::exception&) {
    *ok = false;
  } catch (const std::runtime_error&) {
    *ok = false;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  bool ok = false;
  auto entries = read(std::string(reinterpret_cast<const char*>(data), size), &ok);
  if (!ok) return 0;
  // Written entry by entry as the whole array would be dumped.
  nlohmann::json whole = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json j = {{"directory", e.directory}, {"arguments", e.arguments}, {"file", e.file}};
    if (e.output) j["output"] = *e.output;
    whole.push_back(std::move(j));
  }
  std::string text = tbuild::database_begin;
  for (std::size_t i = 0; i < entries.size(); ++i)
    text += tbuild::element_separator(i) + tbuild::format_entry(entries[i]);
  text += tbuild::database_end(entries.size());
  FUZZ_CHECK(text == whole.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  bool again = false;
  FUZZ_CHECK(read(text, &again) == entries);
  FUZZ_CHECK(again);
  return 0;
}
