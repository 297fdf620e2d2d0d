// TEMPORARY STUB: replaced by the preload verification implementation.
#include "decision/decision.h"
namespace capture {
void find_preload_entry(char* const*, preload_scan* scan, pseudoheap*) { scan->child_entry = nullptr; scan->caller_slot = nullptr; }
int verify_envstr_value(char*, const char*, const char*) { return 0; }
int strip_bogus_libcapture_paths(char*, const char*, const char*, int* n) { *n = 0; return 0; }
char* next_token(char*, char, char*, std::size_t* length) { *length = 0; return nullptr; }
int is_bogus_libcapture_path(const char*) { return 0; }
}  // namespace capture
