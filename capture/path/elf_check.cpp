// Whether a file will load a preloaded library: read from the file's ELF
// header and program headers, never by running it.
#include <elf.h>
#include <fcntl.h>
#include <string.h>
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
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_machine != EM_X86_64 ||
      (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) || eh->e_phentsize != sizeof(Elf64_Phdr))
    return false;
  std::size_t end = eh->e_phoff + static_cast<std::size_t>(eh->e_phnum) * sizeof(Elf64_Phdr);
  if (eh->e_phoff == 0 || end > n) return false;
  for (std::size_t i = 0; i < eh->e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, head + eh->e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

bool loads_preloaded_library(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  scratch_scope scope;
  auto* head = static_cast<unsigned char*>(scratch_take(header_bytes));  // 16-aligned
  ssize_t n = -1;
  if (head && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & (S_ISUID | S_ISGID)))
    n = pread(fd, head, header_bytes, 0);
  close(fd);
  return n > 0 && has_interpreter(head, static_cast<std::size_t>(n));
}

}  // namespace capture
