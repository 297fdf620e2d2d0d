// The variables of a captured build. A build started from a captured build
// gets this capture's settings only: every TOLMARIX_* it inherited is
// dropped before ours are added.
#include "environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "files.h"
#include "paths.h"
#include "run_files.h"

extern char** environ;

namespace tbuild {

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string join_list(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// The user's LD_PRELOAD items, without our library (blanks and ':' separate).
std::vector<std::string> user_preload(const std::string& value, const std::string& library) {
  std::vector<std::string> out;
  std::istringstream items(value);
  for (std::string item; items >> item;)
    for (std::size_t i = 0, j; i <= item.size(); i = j + 1) {
      j = item.find(':', i);
      if (j == std::string::npos) j = item.size();
      std::string one = item.substr(i, j - i);
      if (!one.empty() && one != library && tcommon::real_path(one) != library) out.push_back(one);
    }
  return out;
}

// The site compilers the library matches: the compilers and the wrappers, so
// that a wrapped compile is translated once, as the wrapper's run, and what
// the wrapper starts is a compiler's descendant.
std::string site_compilers(const settings& s) {
  std::string site = s.site_cc.empty() ? k_default_site_cc : s.site_cc;
  for (const auto& extra : s.add_site_cc) site += ";" + extra;
  for (const auto& w : split_list(s.wrappers)) site += ";" + w;
  return site;
}

// The library's settings for a build whose run directory is run.
std::vector<std::string> capture_settings(const settings& s, const suite& su, const std::string& run) {
  std::vector<std::string> env = {
      "TOLMARIX_LD_PRELOAD=" + su.library,
      "TOLMARIX_SITE_CC=" + site_compilers(s),
      "TOLMARIX_BIN=" + su.bin_dir,
      "TOLMARIX_EMIT=" + run + "/" + tcommon::emit_dir_name,
      "TOLMARIX_OUTPUT=" + run + "/" + tcommon::build_log_name,
      "TOLMARIX_TEMP=" + run + "/" + tcommon::temp_dir_name,
      "TOLMARIX_JAVA_CONFIG=" + s.java_config,
      "TOLMARIX_COMPILER_PATH_MISMATCH_FILE=" + run + "/" + tcommon::java_path_mismatch_name,
      "TOLMARIX_JAVA14_WARNING_FILE=" + run + "/" + tcommon::java14_warning_name,
      "TOLMARIX_IS_COMPILER=0",
      "TOLMARIX_IS_COMPILER_DESCENDANT=0",
      "TOLMARIX_TOP_PROCESS=1"};
  if (!s.disengage.empty()) env.push_back("TOLMARIX_DISENGAGE_EXES=" + join_list(s.disengage, ";"));
  if (s.debug) env.push_back("TOLMARIX_DEBUG=1");
  if (s.quiet_log) env.push_back("TOLMARIX_ZERO_VERBOSITY=1");
  // A build's vfork stays a vfork: as a fork it copies the page tables of the
  // calling process (gcc starts cc1 and as this way), on every compile.
  if (!s.no_vfork) env.push_back("TOLMARIX_USING_VFORK=1");
  if (s.java_buf_size > 0) env.push_back("TOLMARIX_JAVA_CMD_LINE_BUF_SIZE=" + std::to_string(s.java_buf_size));
  return env;
}

}  // namespace

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ';');)
    if (!item.empty()) out.push_back(item);
  return out;
}

suite locate_suite() {
  suite s;
  std::string exe = tcommon::real_path("/proc/self/exe");
  if (exe.empty()) throw failure{"cannot find my own location: " + errno_text()};
  s.bin_dir = tcommon::dir_name(exe);
  s.library = tcommon::real_path(s.bin_dir + "/../lib/libtolmarix-capture.so");
  if (s.library.empty())
    throw failure{"capture library not found: " + s.bin_dir + "/../lib/libtolmarix-capture.so: " + errno_text()};
  if (s.library.find_first_of(" :") != std::string::npos)
    throw failure{"the capture library's path holds a blank or a colon, which LD_PRELOAD cannot carry: " + s.library};
  s.translator = s.bin_dir + "/tolmarix-translate";
  if (access(s.translator.c_str(), X_OK) != 0)
    throw failure{"translator not found: " + s.translator + ": " + errno_text()};
  return s;
}

std::vector<std::string> build_environment(const settings& s, const suite& su, const std::string& run) {
  std::vector<std::string> env;
  std::vector<std::string> preload = {su.library};
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("TOLMARIX", 0) == 0) continue;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      for (auto& p : user_preload(entry.substr(11), su.library)) preload.push_back(std::move(p));
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("LD_PRELOAD=" + join_list(preload, " "));
  for (auto& e : capture_settings(s, su, run)) env.push_back(std::move(e));
  return env;
}

std::string find_command(const std::string& cmd) {
  if (cmd.find('/') != std::string::npos) {
    // As execve would answer, before anything is made for the build.
    struct stat st;
    if (stat(cmd.c_str(), &st) != 0) return {};
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return S_ISREG(st.st_mode) && access(cmd.c_str(), X_OK) == 0 ? cmd : std::string();
  }
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  for (std::size_t i = 0, j; i <= path.size(); i = j + 1) {
    j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string candidate = (j == i ? "." : path.substr(i, j - i)) + "/" + cmd;
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    first_error = EACCES;
  }
  errno = first_error;
  return {};
}

}  // namespace tbuild
