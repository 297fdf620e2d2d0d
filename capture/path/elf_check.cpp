// Whether a file will load a preloaded library: read from the file's ELF
// header and program headers, never by running it.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory/memory.h"
#include "path/path.h"

namespace capture {

namespace {

constexpr std::size_t header_bytes = 4096;

bool has_interpreter(const unsigned char* head, std::size_t n) {
  if (n < sizeof(Elf64_Ehdr)) return false;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(head);
  if (!same_bytes(eh->e_ident, ELFMAG, SELFMAG) || eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_machine != EM_X86_64 ||
      (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) || eh->e_phentsize != sizeof(Elf64_Phdr))
    return false;
  std::size_t end = eh->e_phoff + static_cast<std::size_t>(eh->e_phnum) * sizeof(Elf64_Phdr);
  if (eh->e_phoff == 0 || end > n) return false;
  for (std::size_t i = 0; i < eh->e_phnum; ++i) {
    Elf64_Phdr ph;
    copy_bytes(&ph, head + eh->e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

bool loads_preloaded_library(const char* path) {
  int fd = sys::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  scratch_scope scope;
  auto* head = static_cast<unsigned char*>(scratch_take(header_bytes));  // 16-aligned
  ssize_t n = -1;
  if (head && sys::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & (S_ISUID | S_ISGID)))
    n = sys::pread(fd, head, header_bytes, 0);
  close(fd);
  return n > 0 && has_interpreter(head, static_cast<std::size_t>(n));
}

int script_interpreter_words(const char* path) {
  int fd = sys::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  char line[256];  // the kernel reads a longer first line too, but no interpreter here needs it
  ssize_t n = -1;
  if (sys::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & (S_ISUID | S_ISGID)))
    n = sys::pread(fd, line, sizeof line - 1, 0);
  close(fd);
  if (n < 3 || line[0] != '#' || line[1] != '!') return 0;
  line[n] = '\0';
  char* end = static_cast<char*>(find_byte(line, '\n', static_cast<std::size_t>(n)));
  if (!end) return 0;  // a first line cut by our buffer: not judged
  *end = '\0';
  // As the kernel splits it: the interpreter, then at most one argument (the rest of the line).
  char* p = line + 2;
  while (*p == ' ' || *p == '\t') ++p;
  char* interp = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  const bool more = *p != '\0';
  if (more) *p++ = '\0';
  while (*p == ' ' || *p == '\t') ++p;
  const bool has_arg = more && *p != '\0';
  if (!*interp || !loads_preloaded_library(interp)) return 0;
  return has_arg ? 3 : 2;
}

bool interpreter_is_missing(const char* path) {
  int fd = sys::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char line[256];
  ssize_t n = sys::pread(fd, line, sizeof line - 1, 0);
  close(fd);
  if (n < 3 || line[0] != '#' || line[1] != '!') return false;
  line[n] = '\0';
  char* p = line + 2;
  while (*p == ' ' || *p == '\t') ++p;
  char* interp = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
  // A line the file's end closes counts as the kernel reads it; one our
  // buffer cut is not judged.
  if (!*p && n == static_cast<ssize_t>(sizeof line - 1)) return false;
  *p = '\0';
  return *interp && sys::access(interp, X_OK) != 0;
}

}  // namespace capture
