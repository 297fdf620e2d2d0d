// How large a block the call's pseudoheap needs: the traced estimate of the
// strings the child environment makes, and the untraced room for our private
// copies of LD_PRELOAD entries whose bogus paths are cut and for the call's
// own child environment array.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"

namespace capture {

namespace {

// A marker entry NAME=c as a bounded string: the name, '=', the character,
// the terminator, and the header. The estimate and the markers move together.
constexpr std::size_t marker_room(std::size_t name_len) { return name_len + 3 + sizeof(bounded_str); }
static_assert(marker_room(sizeof("TOLMARIX_IS_COMPILER") - 1) == 39);
static_assert(marker_room(sizeof("TOLMARIX_IS_COMPILER_DESCENDANT") - 1) == 50);
static_assert(marker_room(sizeof("TOLMARIX_TOP_PROCESS") - 1) == 39);

constexpr std::size_t preload_prefix_len = sizeof("LD_PRELOAD=") - 1;

// What ph_take takes for n bytes.
constexpr std::size_t rounded(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

}  // namespace

std::size_t get_env_pseudoheap_size(char* const* envp) {
  std::size_t sum = intend_to_alloc(39);
  sum += intend_to_alloc(50);
  sum += intend_to_alloc(39);

  // The sizing scan copies nothing: the length is measured as the cut would
  // leave the entry.
  preload_scan scan;
  find_preload_entry(envp, &scan, nullptr);
  std::size_t entry_len = scan.caller_slot ? preload_entry_length(*scan.caller_slot) : preload_prefix_len;
  // "LD_PRELOAD=", our value, a blank, the old value, the terminator, the header.
  sum += intend_to_alloc(entry_len + strlen(tolmarix_preload_value) + 18);

  if (capture_debug) {
    char line[4096];
    snprintf(line, sizeof line, "[CAPTURE] [pid=%d] %s: anticipated pseudoheap size: %zu\n",
             static_cast<int>(getpid()), "get_env_pseudoheap_size", sum);
    (void)build_log_write(line);  // trace only
  }
  return sum;
}

std::size_t preload_copy_room(char* const* envp) {
  std::size_t room = 0;
  std::size_t count = 0;
  for (char* const* e = envp; e && *e; ++e, ++count)
    if ((*e)[0] == 'L' && strncmp(*e, "LD_PRELOAD=", preload_prefix_len) == 0)  // first byte inline
      room += rounded(preload_entry_copy_bytes(*e));
  // The child environment array itself is this call's own too.
  return room + rounded(child_env_array_slots(count) * sizeof(char*));
}

std::size_t env_heap_bytes_untraced(char* const* envp) {
  // One pass doing what get_env_pseudoheap_size and preload_copy_room do in
  // two: the same verification of each LD_PRELOAD entry (with its lines), the
  // same sizes, without the traces (the caller is not debugging).
  std::size_t room = 0;
  std::size_t count = 0;
  char* last = nullptr;
  for (char* const* e = envp; e && *e; ++e, ++count) {
    if ((*e)[0] != 'L' || strncmp(*e, "LD_PRELOAD=", preload_prefix_len) != 0) continue;
    last = *e;
    char* text;
    (void)verify_preload_entry(*e, nullptr, &text);
    room += rounded(preload_entry_copy_bytes(*e));
  }
  std::size_t entry_len = last ? preload_entry_length(last) : preload_prefix_len;
  std::size_t estimate = (39 + 8) + (50 + 8) + (39 + 8) + (entry_len + strlen(tolmarix_preload_value) + 18 + 8);
  return estimate + room + rounded(child_env_array_slots(count) * sizeof(char*));
}

}  // namespace capture
