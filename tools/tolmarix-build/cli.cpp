// The options as CLI11 reads them. The --help text is the driver's manual
// page too: what it says about an option is said here once.
#include "cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console.h"
#include "files.h"
#include "paths.h"

namespace tbuild {

namespace {

constexpr const char* k_usage = "usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]";

// A value that must be a number from low to high; want says so in the user's words.
CLI::Validator number_in(double low, double high, bool whole, const std::string& want) {
  // The lambda copies want and the bounds, because CLI11 calls it during app.parse(), after
  // number_in() has returned. An empty result accepts the value. Other text becomes a
  // ValidationError, which readable() turns into a sentence that starts with the option's name.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        // strtod sets errno on overflow but does not clear it, so a value left by an earlier call
        // would refuse a good number.
        errno = 0;
        double v = std::strtod(text.c_str(), &end);
        // Empty text needs its own test: strtod returns 0 for it with end at the terminator, just
        // as for a good number. A nan fails both range comparisons. With whole, just digits pass,
        // so "1e3" and "2.0" are refused although their values are whole.
        bool ok = !text.empty() && *end == '\0' && errno == 0 && v >= low && v <= high &&
                  (!whole || text.find_first_not_of("0123456789") == std::string::npos);
        return ok ? std::string() : "takes " + want + ", not \"" + text + "\"";
      },
      "");
}

// Binds the options to the fields of s. CLI11 writes the fields during app.parse(), so s must
// outlive app, and a field whose option is absent keeps the default it came with. The registered
// names also drive the checks in wrong_argument().
void add_options(CLI::App& app, settings& s) {
  app.add_option("-o,--output", s.output,
                 "directory for compile_commands.json and the capture data, or the database file itself"
                 " when it ends in .json (default: the current directory)")
      ->type_name("DIR");
  app.add_option("--from", s.from, "write the database from an earlier capture's run directory, without a build")
      ->type_name("RUN_DIR");
  app.add_flag("--all", s.all, "keep preprocess-only runs and sources that are gone at the end (probes)");
  // One value for each use, which is what takes_value() and the argument skipping in
  // wrong_argument() count on. TakeAll gathers repeated uses, so --include a --include b leaves
  // both in s.include instead of failing for too many values.
  app.add_option("--include", s.include, "only sources below this directory (repeatable)")
      ->type_name("DIR")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--exclude", s.exclude, "no sources below this directory (repeatable)")
      ->type_name("DIR")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--replace", s.replace, "write only this capture's entries (the earlier database is kept as .bak)");
  app.add_flag("-q,--quiet", s.quiet, "one summary line on the console; warnings and errors still shown");
  app.add_option("--keep-runs", s.keep_runs, "run directories to keep in OUTPUT/.tolmarix (default: 5; 0 keeps all)")
      ->type_name("N")
      ->check(number_in(0, 1e9, true, "a whole number of runs (0 keeps all)"));
  // Fractions are allowed here. The upper bound matters to capture(), which multiplies the value
  // by 1000 and casts it to int: 3600 becomes 3600000, well within range.
  app.add_option("--late-wait", s.late_wait,
                 "seconds to wait for build processes left when the build's top ends (default: 3)")
      ->type_name("SECONDS")
      ->check(number_in(0, 3600, false, "a number of seconds from 0 to 3600"));
  app.add_option(
         "--site-cc", s.site_cc,
         "';'-separated compiler name patterns ('*' and '?'), replacing the default " + std::string(k_default_site_cc))
      ->type_name("LIST");
  app.add_option("--add-site-cc", s.add_site_cc, "one more compiler name pattern (repeatable)")
      ->type_name("PATTERN")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--wrappers", s.wrappers,
                 "';'-separated compiler wrappers, stripped from the database (default: " +
                     std::string(k_default_wrappers) + ")")
      ->type_name("LIST");
  app.add_option("--disengage", s.disengage, "a program the capture gets out of the way of (repeatable)")
      ->type_name("PROGRAM")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--java-config", s.java_config,
                 "Java compiler configuration (default: every javac through the capture's argument file)")
      ->type_name("CONFIG");
  // The limit is computed here but written out in the message, 64 * 1024 * 1024 = 67108864, so the
  // two must be changed together.
  app.add_option("--java-cmd-line-buf-size", s.java_buf_size,
                 "size of the library's Java command-line buffers (default: the library's own)")
      ->type_name("BYTES")
      ->check(number_in(1, 64 * 1024 * 1024, true, "a whole number of bytes from 1 to 67108864"));
  app.add_flag("--quiet-log", s.quiet_log, "no command-line lines in the build log");
  app.add_flag("--debug", s.debug, "debug traces in the build log");
  app.add_flag("--no-vfork", s.no_vfork, "make the build's vfork calls full forks");
  app.add_flag("--live-line", s.live_line,
               "on a terminal, a live count of compiles and processes on its bottom row, below the build's "
               "output (not with TERM=dumb)");
}

const char* k_description =
    "Runs a build with the capture library preloaded, records every compile and writes\n"
    "the Clang JSON compilation database compile_commands.json into the output directory:\n"
    "one entry per source, compiler wrappers stripped, no preprocess-only runs and no\n"
    "sources that are gone when the build ends. An earlier compile_commands.json is merged\n"
    "(an entry of a file compiled again to the same output is replaced; the entries that this\n"
    "capture's rules leave out go) and kept as compile_commands.json.bak.\n"
    "Each capture keeps its build log and capture database in OUTPUT/.tolmarix/run-*/.\n";

// CLI11's usage line knows nothing of the build command after "--".
class usage_formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]\n";
  }
};

// Counts the insertions, deletions and replacements that turn a into b, keeping one row of the
// usual table. After pass i, row[j] is the distance between the first i characters of a and the
// first j of b. "--ouput" is 1 away from "--output"; two swapped letters, as in "--quite", cost 2.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal neighbour of the next column, so it must be saved before it
      // is overwritten.
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " (did you mean --output?)" for a near miss of a long option, or nothing.
std::string near_miss(CLI::App& app, const std::string& word) {
  std::string best;
  // Starting at 3 with a strict comparison lets through names at most two edits away, and of
  // equally near names the first registered wins.
  std::size_t best_distance = 3;
  for (const CLI::Option* o : app.get_options())
    for (const auto& name : o->get_lnames()) {
      std::size_t d = edit_distance(word, "--" + name);
      if (d < best_distance) best_distance = d, best = "--" + name;
    }
  return best.empty() ? "" : " (did you mean " + best + "?)";
}

// CLI11 expects no items for a flag and at least one for the options registered with a value.
bool takes_value(const CLI::Option* o) { return o->get_items_expected_min() > 0; }

// A single-dash word longer than an option, which CLI11 would read as a short
// option with its value glued on (-output as -o utput).
std::string glued_short_option(CLI::App& app, const std::string& a) {
  // With "-output" or "-output=x" the name is "-output", and one more dash makes it a registered
  // long option. Otherwise the first two characters decide: "-odir" leads to the advice "-o dir",
  // while a flag such as -q with more letters behind it gets the advice to separate them.
  std::string name = a.substr(0, a.find('='));
  if (app.get_option_no_throw("-" + name)) return "unknown option " + a + " (did you mean -" + name + "?)";
  std::string text = "unknown option " + a + near_miss(app, "-" + name);
  std::string flag = a.substr(0, 2);
  if (const CLI::Option* o = app.get_option_no_throw(flag))
    text += takes_value(o) ? "; " + flag + " takes its value as the next argument: " + flag + " " + a.substr(2)
                           : std::string("; give each short option on its own");
  return text;
}

// The first argument before "--" that CLI11 would reject or misread, said as
// a user needs to hear it; empty when there is none.
std::string wrong_argument(CLI::App& app, const std::vector<const char*>& opts, bool dashes) {
  // --from runs no build: a word after it is no build command misplaced.
  bool from = std::any_of(opts.begin() + 1, opts.end(), [](const char* a) {
    return std::strcmp(a, "--from") == 0 || std::strncmp(a, "--from=", 7) == 0;
  });
  // Walks the words in step with their values, so that a value is not itself judged as an option
  // or a stray word. Index 0 is the program name. A value missing at the end moves i past the list
  // and ends the loop; app.parse() then reports it.
  for (std::size_t i = 1; i < opts.size(); ++i) {
    std::string a = opts[i];
    std::string name = a.substr(0, a.find('='));
    if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
      const CLI::Option* o = app.get_option_no_throw(name);
      if (!o) return "unknown option " + name + near_miss(app, name);
      // A longer word than its name means an "=value" was attached, which a flag cannot use.
      if (!takes_value(o) && name.size() != a.size()) return name + " takes no value";
      // "--output dir" equals its bare name, so the next word is skipped. "--output=dir" is longer
      // and carries its own value.
      if (takes_value(o) && name.size() == a.size()) ++i;  // the value is the next argument
    } else if (a.size() > 2 && a[0] == '-') {
      return glued_short_option(app, a);
    } else if (a.size() == 2 && a[0] == '-') {
      const CLI::Option* o = app.get_option_no_throw(a);
      if (!o) return "unknown option " + a;
      if (takes_value(o)) ++i;
    } else {
      // What remains is a plain word, or a lone "-". The --from message goes first, because there
      // the advice to put a command after "--" would be wrong.
      if (from) return "unexpected argument \"" + a + "\" (--from takes one run directory)";
      return dashes ? "unexpected argument \"" + a + "\" before \"--\""
                    : "the build command must follow \"--\", as in tolmarix-build -o out -- make";
    }
  }
  return {};
}

// CLI11's messages in the words of this program.
std::string readable(const CLI::ParseError& e) {
  // Relies on the wording of CLI11, which puts the option's name before the first ": ". The "At
  // Most" test must precede the " required " test, since CLI11's text for too many values contains
  // that word as well. Messages that match none of the cases are passed on as they are.
  std::string text = e.what();
  std::size_t colon = text.find(": ");
  if (colon != std::string::npos && e.get_name() == "ArgumentMismatch" && text.find(": At Most ") == colon)
    return text.substr(0, colon) + " is given more than once";
  if (colon != std::string::npos && e.get_name() == "ArgumentMismatch" && text.find(" required ") != std::string::npos)
    return text.substr(0, colon) + " needs a value";
  if (colon != std::string::npos && e.get_name() == "ValidationError") text.replace(colon, 2, " ");
  return text;
}

}  // namespace

// Splits argv at the first "--", checks the part before it with wrong_argument(), lets CLI11 fill
// s, and then requires either a build command or --from, not both.
int parse(int argc, char** argv, settings& s) {
  std::vector<const char*> opts = {argv[0]};
  bool dashes = false;
  for (int i = 1; i < argc; ++i) {
    // Later "--" words belong to the command: "-- git log -- f" gives git, log, --, f. A "--" with
    // nothing after it still sets dashes but leaves the command empty, which is refused further
    // down.
    if (std::strcmp(argv[i], "--") == 0) {
      s.command.assign(argv + i + 1, argv + argc);
      dashes = true;
      break;
    }
    opts.push_back(argv[i]);
  }
  CLI::App app{k_description, "tolmarix-build"};
  app.formatter(std::make_shared<usage_formatter>());
  app.footer(
      "Exit status: the build's (128 + signal when a signal ended it); 125 when tolmarix-build\n"
      "itself fails, 126 or 127 when the command cannot be run.\n");
  app.set_version_flag("--version", std::string("tolmarix-build ") + TOLMARIX_VERSION);
  add_options(app, s);
  // Must run after add_options(), whose names it looks up, and before app.parse(), which would
  // take -output as -o with the value "utput".
  if (std::string wrong = wrong_argument(app, opts, dashes); !wrong.empty()) {
    say(wrong + "; " + k_usage + " (see --help)");
    return k_exit_driver;
  }
  try {
    // Help, version and extra words are thrown as classes derived from ParseError, so their
    // handlers must stand before the general one. For help and version, app.exit() prints the text
    // and returns 0.
    app.parse(static_cast<int>(opts.size()), opts.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    say(dashes ? std::string(e.what()) + "; " + k_usage
               : "the build command must follow \"--\"; " + std::string(k_usage));
    return k_exit_driver;
  } catch (const CLI::ParseError& e) {
    say(readable(e) + "; " + k_usage + " (see --help)");
    return k_exit_driver;
  }
  if (s.command.empty() && s.from.empty()) {
    say(std::string("no build command given; ") + k_usage);
    return k_exit_driver;
  }
  if (!s.command.empty() && !s.from.empty()) {
    say("--from writes the database of an earlier capture and runs no build: give either --from RUN_DIR or a build "
        "command after \"--\"");
    return k_exit_driver;
  }
  // No exit status is negative, so -1 can tell the caller to go on.
  return -1;
}

// --output x.json names the database file itself (unless x.json is a
// directory); any other path that is not a directory is refused.
void resolve_output(settings& s) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as a directory, even when its
  // name ends in .json.
  bool exists = stat(s.output.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return;
  std::string base = tcommon::base_name(s.output);
  // The length test keeps a file called just ".json" from being taken as a database name.
  // "out/db.json" sets db_name to "db.json" and leaves its directory as the output. A path that
  // does not exist and has another ending passes unchanged, as a directory name.
  if (base.size() > 5 && base.ends_with(".json")) {
    s.db_name = base;
    s.output = tcommon::dir_name(s.output);
  } else if (exists) {
    throw failure{"the output " + s.output +
                  " is a file, not a directory: give --output a directory, or a path ending in .json for the "
                  "database file itself"};
  }
}

}  // namespace tbuild
