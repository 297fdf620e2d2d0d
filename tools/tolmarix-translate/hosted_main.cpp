// The sanitizer build links the C library (the sanitizers' runtimes need it):
// its start, the same work.
#include "translate.h"

int main(int argc, char** argv, char** envp) { return translate::run(argc, argv, envp); }
