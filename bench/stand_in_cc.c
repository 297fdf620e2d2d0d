// A compiler stand-in for whole builds: creates the file named by -o (or
// -oFILE) empty and exits 0, reading nothing. Linked statically, so the
// library never loads in it: what a build of it costs is make, the
// translator and the driver.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* out = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
      out = argv[++i];
    else if (strncmp(argv[i], "-o", 2) == 0 && argv[i][2])
      out = argv[i] + 2;
  }
  if (!out) return 0;
  int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  return close(fd) == 0 ? 0 : 1;
}
