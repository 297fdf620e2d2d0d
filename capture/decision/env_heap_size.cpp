// How large a block the call's pseudoheap needs: the traced estimate of the
// strings the child environment makes, and the untraced room for our private
// copies of LD_PRELOAD entries whose bogus paths are cut and for the call's
// own child environment array. Every size is derived from what
// build_child_env spends (decision.h), so the two cannot drift apart.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

namespace {

// What the sizing counts for a string of n bytes: the bounded string's header
// and ph_take's rounding (intend_to_alloc's 8 cover the latter).
constexpr std::size_t string_estimate(std::size_t n) { return n + sizeof(bounded_str); }
constexpr std::size_t marker_estimate(std::size_t k) {
  return string_estimate(marker_entry_bytes(text_len(marker_names[k])));
}
// Debug traces print these estimates; log readers compare them (39, 50, 39).
static_assert(marker_estimate(0) == 39 && marker_estimate(1) == 50 && marker_estimate(2) == 39);
constexpr std::size_t intend_rounding = 8;

// The LD_PRELOAD entry the child gets at most: ours prepended to the
// caller's entry of entry_len bytes (its "LD_PRELOAD=" included).
std::size_t preload_estimate(std::size_t entry_len) {
  return string_estimate(prepended_preload_bytes(text_len(tolmarix_preload_value), entry_len - preload_prefix_len));
}

// Out of line: its buffer must not sit in ph_alloc's frame.
[[gnu::cold, gnu::noinline]] void trace_size(const char* what, std::size_t n) {
  char line[4096];
  snprintf(line, sizeof line, "[CAPTURE] [pid=%d] %s(%zu)\n", static_cast<int>(sys::getpid()), what, n);
  (void)build_log_write(line);  // traces never abort
}

std::size_t child_array_bytes(std::size_t count) { return ph_rounded(child_env_array_slots(count) * sizeof(char*)); }

// The array's share of this call's size, which the bound on the strings does
// not cover: an environment of many entries is sized from its count (the
// kernel bounds it; a block the scratch mapping cannot hold fails with ENOMEM).
constinit thread_local std::size_t call_array_bytes = 0;

}  // namespace

void* ph_alloc(void* heap, std::size_t n) {
  if (capture_debug) trace_size("ph_alloc", n);
  return ph_take(static_cast<pseudoheap*>(heap), n);
}

std::size_t intend_to_alloc(std::size_t n) {
  if (capture_debug) trace_size("intend_to_alloc", n);
  return n + intend_rounding;
}

std::size_t get_env_pseudoheap_size(char* const* envp) {
  std::size_t sum = intend_to_alloc(marker_estimate(0));
  sum += intend_to_alloc(marker_estimate(1));
  sum += intend_to_alloc(marker_estimate(2));

  // The sizing scan copies nothing: the length is measured as the cut would
  // leave the entry.
  preload_scan scan;
  find_preload_entry(envp, &scan, nullptr);
  std::size_t entry_len = scan.caller_slot ? preload_entry_length(*scan.caller_slot) : preload_prefix_len;
  sum += intend_to_alloc(preload_estimate(entry_len));

  if (capture_debug) {
    char line[4096];
    snprintf(line, sizeof line, "[CAPTURE] [pid=%d] %s: anticipated pseudoheap size: %zu\n",
             static_cast<int>(sys::getpid()), "get_env_pseudoheap_size", sum);
    (void)build_log_write(line);  // trace only
  }
  return sum;
}

std::size_t preload_copy_room(char* const* envp) {
  std::size_t room = 0;
  std::size_t count = 0;
  for (char* const* e = envp; e && *e; ++e, ++count)
    if (is_preload_entry(*e)) room += ph_rounded(preload_entry_copy_bytes(*e));  // 0 stays 0
  // The child environment array itself is this call's own too, and so is the seen marker.
  call_array_bytes = child_array_bytes(count);
  return room + call_array_bytes + ph_rounded(seen_marker_bytes);
}

std::size_t env_heap_bytes_untraced(char* const* envp) {
  // One pass doing what get_env_pseudoheap_size and preload_copy_room do in
  // two: the same verification of each LD_PRELOAD entry (with its lines), the
  // same sizes, without the traces (the caller is not debugging). The pass is
  // the child environment's own view of envp, which the build then reuses.
  env_sizing z = size_child_env(envp);
  std::size_t estimate = 0;
  for (std::size_t k = 0; k < 3; ++k) estimate += marker_estimate(k) + intend_rounding;
  estimate += preload_estimate(z.preload_len) + intend_rounding;
  call_array_bytes = child_array_bytes(z.count);
  return estimate + z.copy_room + call_array_bytes + ph_rounded(seen_marker_bytes);
}

std::size_t call_heap_bytes(char* const* envp) {
  std::size_t need;
  if (capture_debug) {
    need = get_env_pseudoheap_size(envp);
    std::size_t again = get_env_pseudoheap_size(envp);
    if (again > need) need = again;
    need += preload_copy_room(envp);
  } else {
    need = env_heap_bytes_untraced(envp);  // the same size from one pass
  }
  if (need - call_array_bytes > env_heap_max_bytes) {
    // The kernel refuses such a string anyway (E2BIG); never size a block by
    // it. The caller sees E2BIG whether or not the log takes the line.
    if (build_log_path)
      (void)build_log_write("[ERROR] capture: LD_PRELOAD too long to rebuild the child environment\n");
    return 0;
  }
  return need;
}

}  // namespace capture
