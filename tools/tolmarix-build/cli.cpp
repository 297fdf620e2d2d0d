// The options as CLI11 reads them. The --help text is the driver's manual
// page too: what it says about an option is said here once.
#include "cli.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console.h"

namespace tbuild {

namespace {

constexpr const char* k_usage = "usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]";

void add_options(CLI::App& app, settings& s) {
  app.add_option("-o,--output", s.output, "directory for compile_commands.json and the capture data")
      ->capture_default_str();
  app.add_option("--from", s.from, "write the database from an earlier capture's run directory, without a build");
  app.add_flag("--all", s.all, "keep preprocess-only runs and sources that are gone at the end (probes)");
  app.add_option("--include", s.include, "only sources below this directory (repeatable)");
  app.add_option("--exclude", s.exclude, "no sources below this directory (repeatable)");
  app.add_flag("--replace", s.replace, "write only this capture's entries (the earlier database is kept as .bak)");
  app.add_flag("-q,--quiet", s.quiet, "one summary line on the console; warnings and errors still shown");
  app.add_option("--keep-runs", s.keep_runs, "run directories to keep in OUTPUT/.tolmarix; 0 keeps all")
      ->capture_default_str();
  app.add_option("--late-wait", s.late_wait, "seconds to wait for build processes left when the build's top ends")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option(
      "--site-cc", s.site_cc,
      "';'-separated compiler name patterns ('*' and '?'), replacing the default " + std::string(k_default_site_cc));
  app.add_option("--add-site-cc", s.add_site_cc, "one more compiler name pattern (repeatable)");
  app.add_option("--wrappers", s.wrappers, "';'-separated compiler wrappers, stripped from the database")
      ->capture_default_str();
  app.add_option("--disengage", s.disengage, "a program the capture gets out of the way of (repeatable)");
  app.add_option("--java-config", s.java_config, "Java compiler configuration")->capture_default_str();
  app.add_option("--java-cmd-line-buf-size", s.java_buf_size,
                 "size in bytes of the library's Java command-line buffers")
      ->check(CLI::Range(1, 64 * 1024 * 1024));
  app.add_flag("--quiet-log", s.quiet_log, "no command-line lines in the build log");
  app.add_flag("--debug", s.debug, "debug traces in the build log");
  app.add_flag("--no-vfork", s.no_vfork, "make the build's vfork calls full forks");
}

const char* k_description =
    "Runs a build with the capture library preloaded, records every compile and writes\n"
    "the Clang JSON compilation database compile_commands.json into the output directory:\n"
    "one entry per source, compiler wrappers stripped, no preprocess-only runs and no\n"
    "sources that are gone when the build ends. An earlier compile_commands.json is merged\n"
    "(entries for files compiled again are replaced) and kept as compile_commands.json.bak.\n"
    "Each capture keeps its build log and capture database in OUTPUT/.tolmarix/run-*/.\n";

// CLI11's usage line knows nothing of the build command after "--".
class usage_formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage: tolmarix-build [OPTIONS] -- COMMAND [ARGS...]\n";
  }
};

}  // namespace

int parse(int argc, char** argv, settings& s) {
  std::vector<const char*> opts = {argv[0]};
  bool dashes = false;
  for (int i = 1; i < argc; ++i) {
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
      "itself fails, 126 or 127 when the command cannot be run.");
  app.set_version_flag("--version", std::string("tolmarix-build ") + TOLMARIX_VERSION);
  add_options(app, s);
  try {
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
    say(std::string(e.what()) + "; " + k_usage + " (see --help)");
    return k_exit_driver;
  }
  if (s.command.empty() && s.from.empty()) {
    say(std::string("no build command given; ") + k_usage);
    return k_exit_driver;
  }
  return -1;
}

}  // namespace tbuild
