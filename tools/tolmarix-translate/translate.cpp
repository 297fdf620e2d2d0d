// tolmarix-translate, run by the capture library before every compile: one JSON
// record per run appended to the capture database in one write(2) on an
// O_APPEND descriptor (hundreds append at once); with --inject-capture-argfile
// also the Java argument file, written atomically with mode 0644.
//
// Every compile of a build waits for this program, and the C library's own
// start (CPU feature probes, relocations, tunables) cost more than all its
// work: it runs without the C library and the C++ runtime, on raw system
// calls (start.cpp is its start), and writes the record with the writer the
// driver's tests compare with the JSON library's dump.
#include "translate.h"

#include "system.h"

namespace translate {

namespace {

constexpr int k_exit_usage = 2;
constexpr int k_exit_io = 3;

constinit arena memory;

// A message line from pieces (literals or views), written with one write(2).
struct piece {
  text_view t;
  template <std::size_t N>
  piece(const char (&s)[N]) : t(lit(s)) {}  // NOLINT(google-explicit-constructor)
  piece(text_view v) : t(v) {}              // NOLINT(google-explicit-constructor)
};

template <class... Pieces>
text_view joined(const Pieces&... parts) {
  const piece all[] = {piece(parts)...};
  std::size_t n = 1;
  for (const piece& p : all) n += p.t.n;
  byte_buffer out{memory.take(n)};
  for (const piece& p : all) out.put(p.t);
  out.data[out.size] = '\0';
  return {out.data, out.size};
}

template <class... Pieces>
void complain(const Pieces&... parts) {
  text_view line = joined("tolmarix-translate: ", parts..., "\n");
  sys::checked(SYS_write, 2, line.p, line.n);  // nowhere to say it failed
}

// The last error as it was when made, as the C library's text.
struct error_message {
  int number = sys::error;
  char buf[32];
  text_view text() { return view(error_text(number, buf)); }
};

bool write_all(int fd, text_view data) {
  const char* p = data.p;
  std::size_t left = data.n;
  while (left > 0) {
    ssize_t n = sys::checked(SYS_write, fd, p, left);
    if (n < 0) {
      if (sys::error == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

template <std::size_t N>
bool same(text_view a, const char (&b)[N]) {
  return a.n == N - 1 && capture::same_bytes(a.p, b, a.n);
}

// The first NAME=VALUE of the environment, when its value is not empty.
template <std::size_t N>
const char* setting(char** envp, const char (&name)[N]) {
  constexpr std::size_t n = N - 1;
  for (char** e = envp; *e; ++e)
    if (capture::same_prefix(*e, name, n) && (*e)[n] == '=') return (*e)[n + 1] ? *e + n + 1 : nullptr;
  return nullptr;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr std::size_t k_entries_bytes = std::size_t{32} * 1024;

// The name under which the directory dir (open as fd) holds child, read with
// entries as the buffer (the name lives there until the next read); null
// when none does (sys::error tells why).
const char* entry_of(int fd, const struct stat& dir, const struct stat& child, char* entries) {
  // Across a mount point the entry's inode number is not the directory's.
  bool mount_point = dir.st_dev != child.st_dev;
  for (;;) {
    long n = sys::checked(SYS_getdents64, fd, entries, k_entries_bytes);
    if (n <= 0) {
      if (n == 0) sys::error = ENOENT;
      return nullptr;
    }
    for (long at = 0; at < n;) {
      auto* e = reinterpret_cast<sys::dirent64*>(entries + at);
      const char* name = entries + at + sys::dirent_name_offset;
      at += e->d_reclen;
      if (same(view(name), ".") || same(view(name), "..")) continue;
      if (!mount_point && e->d_ino != child.st_ino) continue;
      struct stat st;
      if (sys::checked(SYS_newfstatat, fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, child)) return name;
    }
  }
}

// The working directory found by walking up from "." to "/", as the C
// library does where the kernel cannot say it: a path longer than a page, a
// directory outside the process's root (no entry above leads to it: ENOENT).
text_view walked_dir() {
  struct stat root, here, above;
  if (sys::checked(SYS_stat, "/", &root) != 0) return {};
  int fd = sys::open_at(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  char* entries = memory.take(k_entries_bytes);
  std::size_t size = 8192, start = size;  // the path so far is buf[start, size)
  char* buf = memory.take(size);
  auto prepend = [&](const char* p, std::size_t n) {
    if (n > start) {
      std::size_t used = size - start, bigger = 2 * (used + n);
      char* more = memory.take(bigger);
      capture::copy_bytes(more + bigger - used, buf + start, used);
      buf = more, size = bigger, start = bigger - used;
    }
    start -= n;
    capture::copy_bytes(buf + start, p, n);
  };
  bool ok = sys::checked(SYS_fstat, fd, &here) == 0;
  while (ok && !same_file(here, root)) {
    int up = sys::open_at(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    sys::checked(SYS_close, fd);
    if (up < 0) return {};
    fd = up;
    const char* name = sys::checked(SYS_fstat, fd, &above) == 0 ? entry_of(fd, above, here, entries) : nullptr;
    if (!name) ok = false;
    if (!ok) break;
    prepend(name, capture::text_len(name));
    prepend("/", 1);
    here = above;
  }
  int why = sys::error;
  sys::checked(SYS_close, fd);
  sys::error = why;
  if (!ok) return {};
  if (start == size) prepend("/", 1);
  return {buf + start, size - start};
}

// Empty on failure (sys::error tells why). The kernel's answer fits a page.
text_view current_dir() {
  constexpr std::size_t k_page = 4096;
  char* buf = memory.take(k_page);
  long n = sys::checked(SYS_getcwd, buf, k_page);
  if (n > 0 && buf[0] == '/') return {buf, static_cast<std::size_t>(n - 1)};
  if (n > 0 || sys::error == ENAMETOOLONG) return walked_dir();
  return {};
}

// What precedes the last component: "." for a bare name, "/" for "/name".
text_view dir_name(text_view path) {
  std::size_t slash = path.n;
  while (slash > 0 && path.p[slash - 1] != '/') --slash;
  if (slash == 0) return lit(".");
  return slash == 1 ? lit("/") : text_view{path.p, slash - 1};
}

// Names as unsigned bytes, as the record's object orders its keys.
bool name_less(text_view a, text_view b) {
  std::size_t n = a.n < b.n ? a.n : b.n;
  for (std::size_t k = 0; k < n; ++k)
    if (a.p[k] != b.p[k]) return static_cast<unsigned char>(a.p[k]) < static_cast<unsigned char>(b.p[k]);
  return a.n < b.n;
}

// Sorted by name, each name once with the text it was given last.
std::size_t sort_unique(tcommon::named_text* files, std::size_t n) {
  // A stable merge sort: of equal names the last stays last.
  auto* other = reinterpret_cast<tcommon::named_text*>(memory.take(n * sizeof *files));
  tcommon::named_text* from = files;
  tcommon::named_text* to = other;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = lo + width < n ? lo + width : n;
      std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      std::size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) to[k++] = name_less(from[b].name, from[a].name) ? from[b++] : from[a++];
      while (a < mid) to[k++] = from[a++];
      while (b < hi) to[k++] = from[b++];
    }
    tcommon::named_text* t = from;
    from = to;
    to = t;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && !name_less(from[i].name, from[i + 1].name)) continue;
    files[kept++] = from[i];
  }
  return kept;
}

// The text of each response file the command names (@FILE), by FILE as
// written: ninja removes its own once the command succeeds, before the
// database is written. Only text JSON can hold, within a bound.
std::size_t response_files(text_view cwd, const text_view* args, std::size_t argc, tcommon::named_text* out) {
  constexpr std::size_t k_max_bytes = std::size_t{256} * 1024;
  char* texts = nullptr;  // the texts taken, one after another, and room for the next
  std::size_t taken = 0, count = 0;
  for (std::size_t i = 1; i < argc; ++i) {
    if (args[i].n < 2 || args[i].p[0] != '@') continue;
    text_view name{args[i].p + 1, args[i].n - 1};
    text_view path = name.p[0] == '/' ? name : joined(cwd, "/", name);
    int fd = sys::open_at(AT_FDCWD, path.p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    std::size_t n = 0;
    if (sys::checked(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode) &&
        taken + static_cast<std::size_t>(st.st_size) <= k_max_bytes && st.st_size > 0) {
      if (!texts) texts = memory.take(k_max_bytes);
      ssize_t got = sys::checked(SYS_read, fd, texts + taken, static_cast<std::size_t>(st.st_size));
      n = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    sys::checked(SYS_close, fd);
    if (n == 0 || !tcommon::valid_utf8(texts + taken, n)) continue;
    out[count++] = {name, {texts + taken, n}};
    taken += n;
  }
  return sort_unique(out, count);
}

// One record, one line, one write: a partial write would let another
// translator's record land inside ours, so it counts as a failure.
bool append_record(const char* emit_dir, const tcommon::record_view& record) {
  text_view path = joined(view(emit_dir), "/", tcommon::capture_db_name);
  byte_buffer line{memory.take(tcommon::record_max_bytes(record))};
  tcommon::put_record(line, record);
  int fd = sys::open_at(AT_FDCWD, path.p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    complain("cannot open capture database ", path, ": ", error_message().text());
    return false;
  }
  ssize_t n;
  do {
    n = sys::checked(SYS_write, fd, line.data, line.size);
  } while (n < 0 && sys::error == EINTR);
  bool ok = n == static_cast<ssize_t>(line.size);
  if (!ok)
    complain("cannot append to capture database ", path, ": ", n < 0 ? error_message().text() : lit("short write"));
  if (sys::checked(SYS_close, fd) != 0 && ok) {
    complain("cannot append to capture database ", path, ": ", error_message().text());
    ok = false;
  }
  return ok;
}

// As the C library's mkostemp makes it: O_EXCL, mode 0600, six letters or
// digits drawn at random in place of the template's last six bytes.
int make_temp(char* name, std::size_t n) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned long state = 0;
  if (sys::checked(SYS_getrandom, &state, sizeof state, 0x1 /* GRND_NONBLOCK */) != sizeof state)
    state = static_cast<unsigned long>(capture::sys::getpid()) * 0x9e3779b97f4a7c15UL ^
            reinterpret_cast<unsigned long>(&state);
  for (int attempt = 0; attempt < 62 * 62 * 62; ++attempt) {
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    unsigned long v = state >> 16;
    for (std::size_t k = n - 6; k < n; ++k, v /= 62) name[k] = letters[v % 62];
    int fd = sys::open_at(AT_FDCWD, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || sys::error != EEXIST) return fd;
  }
  sys::error = EEXIST;
  return -1;
}

// Readers (the library, in other build processes) may open the file at any
// moment: they see no file or the whole file, never a part of one.
bool write_argfile(text_view path, text_view text) {
  text_view dir = dir_name(path);
  text_view name = joined(dir, "/.tolmarix-argfile.XXXXXX");
  int fd = make_temp(const_cast<char*>(name.p), name.n);
  if (fd < 0) {
    complain("cannot create argument file in ", dir, ": ", error_message().text());
    return false;
  }
  bool ok = write_all(fd, text) && sys::checked(SYS_fchmod, fd, 0644) == 0 && sys::checked(SYS_fsync, fd) == 0;
  error_message why;
  if (sys::checked(SYS_close, fd) != 0 && ok) {
    ok = false;
    why = error_message();
  }
  if (ok && sys::checked(SYS_rename, name.p, path.p) != 0) {
    ok = false;
    why = error_message();
  }
  if (!ok) {
    sys::checked(SYS_unlink, name.p);
    complain("cannot write argument file ", path, ": ", why.text());
    return false;
  }
  text_view d = joined(dir);
  int dfd = sys::open_at(AT_FDCWD, d.p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    sys::checked(SYS_fsync, dfd);
    sys::checked(SYS_close, dfd);
  }
  return true;
}

// The Java capture arguments: one per line, so no value may hold a newline.
bool java_capture_args(char** envp, const char* emit_dir, text_view* text) {
  text_view keys[3] = {lit("emit.dir")};
  const char* values[3] = {emit_dir};
  std::size_t n = 1;
  if (const char* log = setting(envp, "TOLMARIX_OUTPUT")) keys[n] = lit("build.log"), values[n++] = log;
  if (const char* temp = setting(envp, "TOLMARIX_TEMP")) keys[n] = lit("temp.dir"), values[n++] = temp;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (capture::find_char(values[i], '\n')) {
      complain("cannot pass a path with a newline to the Java compiler: ", view(values[i]));
      return false;
    }
    bytes += keys[i].n + capture::text_len(values[i]) + 16;
  }
  byte_buffer out{memory.take(bytes)};
  for (std::size_t i = 0; i < n; ++i) {
    out.put(lit("-J-Dtolmarix."));
    out.put(keys[i]);
    out.put(lit("="));
    out.put(view(values[i]));
    out.put(lit("\n"));
  }
  *text = {out.data, out.size};
  return true;
}

constexpr char k_usage[] =
    "usage: tolmarix-translate COMPILER [ARGS...]\n"
    "       tolmarix-translate --inject-capture-argfile FILE COMPILER [ARGS...]\n"
    "\n"
    "Run by the capture library for every compile of a build under tolmarix-build.\n"
    "Appends the compile command (directory, arguments, process id) to the capture\n"
    "database $TOLMARIX_EMIT/capture-db.jsonl. With --inject-capture-argfile it also\n"
    "writes FILE with the Java capture arguments, one per line.\n";

void usage(int fd) { write_all(fd, {k_usage, sizeof k_usage - 1}); }

}  // namespace

[[noreturn]] void out_of_memory() {
  complain("std::bad_alloc");
  sys::exit_group(k_exit_io);
}

int run(int argc, char** argv, char** envp) {
  std::size_t count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
  auto* all = reinterpret_cast<text_view*>(memory.take((count + 1) * sizeof(text_view)));
  for (std::size_t i = 0; i < count; ++i) all[i] = view(argv[i + 1]);
  text_view* args = all;
  if (count == 1 && (same(args[0], "--help") || same(args[0], "-h"))) {
    usage(1);
    return 0;
  }
  if (count == 1 && same(args[0], "--version")) {
    constexpr char version[] = "tolmarix-translate " TOLMARIX_VERSION "\n";
    write_all(1, {version, sizeof version - 1});
    return 0;
  }
  text_view argfile;
  if (count > 0 && same(args[0], "--inject-capture-argfile")) {
    if (count < 3) {
      complain("--inject-capture-argfile needs FILE and a compiler command");
      usage(2);
      return k_exit_usage;
    }
    argfile = args[1];
    args += 2;
    count -= 2;
  }
  if (count == 0) {
    complain("no compiler command given");
    usage(2);
    return k_exit_usage;
  }
  const char* emit = setting(envp, "TOLMARIX_EMIT");
  if (!emit) {
    complain("TOLMARIX_EMIT is not set; run the build under tolmarix-build");
    return k_exit_usage;
  }
  text_view cwd = current_dir();
  if (cwd.n == 0) {
    complain("cannot determine the working directory: ", error_message().text());
    return k_exit_io;
  }

  tcommon::record_view record{cwd, args, count, static_cast<long>(capture::sys::getpid()), argfile};
  auto* files = reinterpret_cast<tcommon::named_text*>(memory.take(count * sizeof(tcommon::named_text)));
  record.response_count = response_files(cwd, args, count, files);
  record.response_files = files;

  int status = 0;
  // The argument file first: the Java compile waits for it, the record can fail alone.
  if (argfile.n) {
    text_view text;
    if (!java_capture_args(envp, emit, &text) || !write_argfile(argfile, text)) status = k_exit_io;
  }
  if (!append_record(emit, record)) status = k_exit_io;
  return status;
}

}  // namespace translate
