// The Java configuration scan through inject_java_args: any text (well formed
// or not) gives the options, the argument file or the command unchanged that
// a plain token-by-token reading of the entries gives, and never reads past
// the token table. '@' in the input stands for the compiler's resolved path
// so that entries match; the argument file exists, so no translator runs.
#include <string>
#include <vector>

#include "java_fixture.h"

namespace {

fuzz::java_fixture fx;
const char argfile_content[] = "-J-Dfrom.file=1\n\n-g\n";

std::vector<std::string> tokens_of(const std::string& config) {
  std::vector<std::string> pieces = fuzz::split_at(config, '#');
  pieces.pop_back();  // text after the last '#' is no token
  return pieces;
}

// What the rewrite inserts, or null when the command must stay as it is.
struct expected {
  bool null = false;
  std::vector<std::string> inserted;
};

expected reference(const std::string& config, const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  if ((n >= 3 && (args[2].rfind("-Dtolmarix.", 0) == 0 || args[2].rfind("-J-Dtolmarix.", 0) == 0)) ||
      (n >= 4 && (args[3].rfind("-Dtolmarix.", 0) == 0 || args[3].rfind("-J-Dtolmarix.", 0) == 0)))
    return {true, {}};
  const std::vector<std::string> t = tokens_of(config);
  bool template_seen = false;
  std::size_t match = t.size();
  std::size_t i = 0;
  if (!t.empty() && !t[0].empty()) {
    for (;;) {
      if (t[i] == fx.resolved) {
        match = i;
        break;
      }
      for (++i; i < t.size() && !t[i].empty(); ++i)
        if (t[i] == "TEMPLATE") template_seen = true;
      if (i >= t.size()) break;
      ++i;
      if (i >= t.size() || t[i].empty()) break;
    }
  }
  if (match < t.size()) {
    std::vector<std::string> options;
    bool java14 = false;
    for (std::size_t k = match + 1; k < t.size() && !t[k].empty(); ++k) {
      if (t[k] == "JAVA14_DISABLED") {
        java14 = true;
        break;
      }
      options.push_back(t[k]);
    }
    if (!options.empty()) return {false, options};
    if (java14 && !template_seen) return {false, {}};
  }
  if (!template_seen) return {false, {}};
  return {false, fuzz::argfile_lines(argfile_content)};
}

std::string replace_at(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '@')
      out += fx.resolved;
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fx.set_up();
  fuzz::java_fixture::write_file(fx.argfile, argfile_content, 0600);
  return 0;
}

// Input: the configuration, then (after a NUL) the command's arguments after
// the compiler, one per line.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  const std::string config = replace_at(in.substr(0, cut));
  std::vector<std::string> args = {"javac"};
  if (cut != std::string::npos)
    for (const std::string& a : fuzz::split_at(in.substr(cut + 1), '\n')) args.push_back(fuzz::c_text(a));

  capture::java_config = config.c_str();
  const fuzz::java_fixture::outcome got = fx.run(args);
  capture::java_config = nullptr;

  const expected want = reference(config, args);
  FUZZ_CHECK(got.null == want.null);
  if (got.null) return 0;
  std::vector<std::string> argv = {args[0]};
  argv.insert(argv.end(), want.inserted.begin(), want.inserted.end());
  argv.insert(argv.end(), args.begin() + 1, args.end());
  FUZZ_CHECK(got.argv == argv);
  return 0;
}
