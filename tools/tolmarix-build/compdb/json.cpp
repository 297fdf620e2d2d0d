// JSON of the compilation database in pieces: an earlier database of a
// million entries is parsed as events (no tree), one entry at a time, and
// each entry is written as text directly, in the layout nlohmann's dump with
// an indent of 2 gives the whole array.
#include <stdexcept>

#include "compdb.h"
#include "json_text.h"
#include "paths.h"
#include "utf8.h"

namespace tbuild {

namespace {

// s as a JSON string, escaped as nlohmann's dump escapes it (UTF-8 kept,
// control characters as \uXXXX unless they have a short form).
void append_string(std::string* out, const std::string& s) {
  if (!tcommon::valid_utf8(s)) {  // the dump's own replacement of what is not UTF-8
    out->append(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  tcommon::append_json_text(out, s);
}

// The events of a database, each entry built as its fields arrive. Depth 1 is
// the array's element, 2 an entry's value, 3 an element of "arguments".
class entry_reader : public nlohmann::json::json_sax_t {
 public:
  explicit entry_reader(const std::function<void(entry&&)>& each) : each_(each) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& s) override {
    if (depth_ == 3 && in_arguments_) {
      e_.arguments.push_back(std::move(s));
      return true;
    }
    if (depth_ != 2) return scalar("a string");
    if (key_ == "directory")
      e_.directory = std::move(s), has_directory_ = true;
    else if (key_ == "file")
      file_ = std::move(s), has_file_ = true;
    else if (key_ == "output")
      output_ = std::move(s), has_output_ = true;
    else if (key_ == "command")
      command_ = std::move(s), has_command_ = true;
    else if (key_ == "arguments")
      wrong("arguments", "a string");
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) throw std::runtime_error("not a JSON array");
    if (depth_ == 1)
      start_entry();
    else if (depth_ == 2)
      nested("an object");
    else if (depth_ == 3 && in_arguments_)
      wrong("arguments", "an array holding an object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 2) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) finish_entry();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) throw std::runtime_error("an entry is not a JSON object");
    if (depth_ == 2) {
      if (key_ == "arguments")
        in_arguments_ = true, has_arguments_ = true, e_.arguments.clear();
      else
        nested("an array");
    } else if (depth_ == 3 && in_arguments_) {
      wrong("arguments", "an array holding an array");
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 2) in_arguments_ = false;
    if (depth_ == 0) done_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    throw std::runtime_error(ex.what());
  }
  bool done() const { return done_; }

 private:
  // A scalar where an entry, or a field's string, was due.
  bool scalar(const char* what) {
    if (depth_ == 0) throw std::runtime_error("not a JSON array");
    if (depth_ == 1) throw std::runtime_error("an entry is not a JSON object");
    if (depth_ == 3 && in_arguments_) wrong("arguments", (std::string("an array holding ") + what).c_str());
    if (depth_ == 2) nested(what);
    return true;
  }
  // A value of another type under key_: only our fields must be strings.
  void nested(const char* what) {
    for (const char* field : {"directory", "file", "output", "command", "arguments"})
      if (key_ == field) wrong(field, what);
  }
  [[noreturn]] void wrong(const char* field, const char* what) {
    throw std::runtime_error(std::string("\"") + field + "\" of an entry is " + what);
  }
  void start_entry() {
    e_ = entry{};
    key_.clear();
    has_directory_ = has_file_ = has_output_ = has_command_ = has_arguments_ = false;
  }
  void finish_entry() {
    if (!has_directory_) throw std::runtime_error("an entry has no \"directory\"");
    if (!has_file_) throw std::runtime_error("an entry has no \"file\"");
    if (!has_arguments_ && !has_command_)
      throw std::runtime_error("an entry has neither \"arguments\" nor \"command\"");
    e_.directory = tcommon::join_path("/", e_.directory);
    e_.file = tcommon::join_path(e_.directory, file_);
    if (!has_arguments_) e_.arguments = split_command(command_);
    if (has_output_) e_.output = tcommon::join_path(e_.directory, output_);
    each_(std::move(e_));
  }

  const std::function<void(entry&&)>& each_;
  int depth_ = 0;
  bool done_ = false;
  entry e_;
  std::string key_, file_, output_, command_;
  bool in_arguments_ = false;
  bool has_directory_ = false, has_file_ = false, has_output_ = false, has_command_ = false, has_arguments_ = false;
};

}  // namespace

std::string format_entry(const entry& e) {
  std::string out;
  out.reserve(64 + e.directory.size() * 2 + e.file.size() + (e.output ? e.output->size() : 0) +
              e.arguments.size() * 24);
  out.append("  {\n    \"arguments\": ");
  if (e.arguments.empty()) {
    out.append("[]");
  } else {
    out.append("[\n");
    for (std::size_t i = 0; i < e.arguments.size(); ++i) {
      out.append(i ? ",\n      " : "      ");
      append_string(&out, e.arguments[i]);
    }
    out.append("\n    ]");
  }
  out.append(",\n    \"directory\": ");
  append_string(&out, e.directory);
  out.append(",\n    \"file\": ");
  append_string(&out, e.file);
  if (e.output) {
    out.append(",\n    \"output\": ");
    append_string(&out, *e.output);
  }
  out.append("\n  }");
  return out;
}

void read_entries(std::istream& in, const std::function<void(entry&&)>& each) {
  entry_reader reader(each);
  nlohmann::json::sax_parse(in, &reader);
  if (!reader.done()) throw std::runtime_error("not a JSON array");
}

}  // namespace tbuild
