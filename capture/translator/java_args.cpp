// TEMPORARY STUB: replaced by the Java command-line rewrite.
#include "translator/translator.h"
#include "config/config.h"
namespace capture {
char** inject_java_args(pseudoheap*, int, char* const*, char* const*, const char*) { return nullptr; }
std::size_t java_result_block_bytes(int, char* const*) { return cmdline_block_bytes(cmdline_buf_size); }
}  // namespace capture
