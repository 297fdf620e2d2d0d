// tolmarix-translate, run by the capture library before every compile: one JSON
// record per run appended to the capture database in one write(2) on an
// O_APPEND descriptor (hundreds append at once); with --inject-capture-argfile
// also the Java argument file, written atomically with mode 0644.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capture_record.h"
#include "paths.h"
#include "utf8.h"

namespace {

constexpr int k_exit_usage = 2;
constexpr int k_exit_io = 3;

void complain(const std::string& text) {
  std::string line = "tolmarix-translate: " + text + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

std::string errno_text() { return std::strerror(errno); }

const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string current_dir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// One record, one line, one write: a partial write would let another
// translator's record land inside ours, so it counts as a failure.
bool append_record(const std::string& emit_dir, const tcommon::capture_record& record) {
  std::string path = emit_dir + "/" + tcommon::capture_db_name;
  std::string line = tcommon::format_record(record);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    complain("cannot open capture database " + path + ": " + errno_text());
    return false;
  }
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(line.size());
  if (!ok)
    complain("cannot append to capture database " + path + ": " + (n < 0 ? errno_text() : std::string("short write")));
  if (close(fd) != 0 && ok) {
    complain("cannot append to capture database " + path + ": " + errno_text());
    ok = false;
  }
  return ok;
}

// The text of each response file the command names (@FILE), by FILE as
// written: ninja removes its own once the command succeeds, before the
// database is written. Only text JSON can hold, within a bound.
std::map<std::string, std::string> response_files(const std::string& cwd, const std::vector<std::string>& args) {
  constexpr std::size_t k_max_bytes = std::size_t{256} * 1024;
  std::map<std::string, std::string> out;
  std::size_t taken = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() < 2 || args[i][0] != '@') continue;
    std::string name = args[i].substr(1);
    std::string path = name[0] == '/' ? name : std::string(cwd).append("/").append(name);
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && taken + static_cast<std::size_t>(st.st_size) <= k_max_bytes) {
      text.resize(static_cast<std::size_t>(st.st_size));
      ssize_t n = read(fd, text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    close(fd);
    if (text.empty() || !tcommon::valid_utf8(text)) continue;
    taken += text.size();
    out[name] = std::move(text);
  }
  return out;
}

// Readers (the library, in other build processes) may open the file at any
// moment: they see no file or the whole file, never a part of one.
bool write_argfile(const std::string& path, const std::string& text) {
  std::string tmpl = tcommon::dir_name(path) + "/.tolmarix-argfile.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    complain("cannot create argument file in " + tcommon::dir_name(path) + ": " + errno_text());
    return false;
  }
  bool ok = write_all(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  std::string why = ok ? "" : errno_text();
  if (close(fd) != 0 && ok) {
    ok = false;
    why = errno_text();
  }
  if (ok && rename(name.data(), path.c_str()) != 0) {
    ok = false;
    why = errno_text();
  }
  if (!ok) {
    unlink(name.data());
    complain("cannot write argument file " + path + ": " + why);
    return false;
  }
  int dfd = open(tcommon::dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// The Java capture arguments: one per line, so no value may hold a newline.
bool java_capture_args(const std::string& emit_dir, std::string* text) {
  std::vector<std::pair<std::string, std::string>> props = {{"emit.dir", emit_dir}};
  if (const char* log = setting("TOLMARIX_OUTPUT")) props.emplace_back("build.log", log);
  if (const char* temp = setting("TOLMARIX_TEMP")) props.emplace_back("temp.dir", temp);
  text->clear();
  for (const auto& [key, value] : props) {
    if (value.find('\n') != std::string::npos) {
      complain("cannot pass a path with a newline to the Java compiler: " + value);
      return false;
    }
    text->append("-J-Dtolmarix.").append(key).append("=").append(value).append("\n");
  }
  return true;
}

void usage(FILE* to) {
  std::fputs(
      "usage: tolmarix-translate COMPILER [ARGS...]\n"
      "       tolmarix-translate --inject-capture-argfile FILE COMPILER [ARGS...]\n"
      "\n"
      "Run by the capture library for every compile of a build under tolmarix-build.\n"
      "Appends the compile command (directory, arguments, process id) to the capture\n"
      "database $TOLMARIX_EMIT/capture-db.jsonl. With --inject-capture-argfile it also\n"
      "writes FILE with the Java capture arguments, one per line.\n",
      to);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    usage(stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("tolmarix-translate %s\n", TOLMARIX_VERSION);
    return 0;
  }
  std::string argfile;
  if (!args.empty() && args[0] == "--inject-capture-argfile") {
    if (args.size() < 3) {
      complain("--inject-capture-argfile needs FILE and a compiler command");
      usage(stderr);
      return k_exit_usage;
    }
    argfile = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    complain("no compiler command given");
    usage(stderr);
    return k_exit_usage;
  }
  const char* emit = setting("TOLMARIX_EMIT");
  if (!emit) {
    complain("TOLMARIX_EMIT is not set; run the build under tolmarix-build");
    return k_exit_usage;
  }
  std::string cwd = current_dir();
  if (cwd.empty()) {
    complain("cannot determine the working directory: " + errno_text());
    return k_exit_io;
  }

  tcommon::capture_record record{cwd, args, static_cast<long>(getpid()), argfile, response_files(cwd, args)};

  int status = 0;
  // The argument file first: the Java compile waits for it, the record can fail alone.
  if (!argfile.empty()) {
    std::string text;
    if (!java_capture_args(emit, &text) || !write_argfile(argfile, text)) status = k_exit_io;
  }
  if (!append_record(emit, record)) status = k_exit_io;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    complain(e.what());
  } catch (...) {
    complain("unexpected failure");
  }
  return k_exit_io;
}
