// tolmarix-build: runs a build with the capture library preloaded and the
// TOLMARIX_* settings in place, returns the build's status and writes the
// compilation database. Every capture gets its own run directory (0700,
// unpredictable name) under OUTPUT/.tolmarix; the newest few are kept.
#include <exception>

#include "build_process.h"
#include "capture.h"
#include "cli.h"
#include "console.h"
#include "files.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace tbuild;
  guard_own_output();
  try {
    settings s;
    if (int status = parse(argc, argv, s); status >= 0) return status;
    resolve_output(s);
    console con{s.quiet};
    return s.from.empty() ? capture(s, con) : rebuild(s, con);
  } catch (const failure& f) {
    say(f.text);
    return k_exit_driver;
  } catch (const std::exception& e) {
    say(e.what());
    return k_exit_driver;
  } catch (...) {
    return k_exit_driver;
  }
}
