// The child's environment: LD_PRELOAD naming the capture library, the suite
// variables seen at load, the caller's entries, and this call's markers. Built
// from pointers in an array from the call's pseudoheap; the only strings made come from the
// call's pseudoheap. The caller's array and strings are never written.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

CAPTURE_LARGE_BSS constinit char* child_envp[child_env_slots] = {};

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The markers in the order they are written, with their rows (each stands once).
constexpr std::size_t marker_count = 3;
constexpr std::size_t marker_rows[marker_count] = {snapshot_row_of(marker_names[0]), snapshot_row_of(marker_names[1]),
                                                   snapshot_row_of(marker_names[2])};
static_assert(marker_rows[0] < snapshot_row_count && marker_rows[1] < snapshot_row_count &&
              marker_rows[2] < snapshot_row_count);

// What one pass over the caller's array finds.
struct caller_view {
  std::size_t count;                       // entries, the null not counted
  bool defines_row[snapshot_row_count];    // the caller holds the row's variable
  std::size_t marker_index[marker_count];  // first caller entry of each marker, or npos
  std::size_t preloads_before_marker[marker_count];
  std::size_t first_preload;  // index range of LD_PRELOAD= entries
  std::size_t last_preload;
  std::size_t preload_count;
  char* last_text;  // the last LD_PRELOAD entry (the loader's) as verification left it
  int last_passed;
};

// The view the call's sizing took of envp, for the build to use again: the
// same caller array, read twice per call, was the costliest part of a call
// with a large environment. Valid only within the call that took it
// (this_call.viewed_envp) and only when the sizing had nothing to cut.
constinit thread_local caller_view sized_view = {};

// The scan of find_preload_entry and the marking of snapshot rows in one pass:
// only entries beginning with "TOLMARIX" can name a row.
void view_caller(char* const* envp, pseudoheap* heap, caller_view* v) {
  *v = {};
  for (std::size_t k = 0; k < marker_count; ++k) v->marker_index[k] = npos;
  v->first_preload = npos;
  if (!envp) return;
  std::size_t i = 0;
  for (; envp[i]; ++i) {
    char* e = envp[i];
    // Most entries of a large environment are neither: one byte tells.
    if (e[0] != preload_prefix[0] && e[0] != suite_prefix[0]) continue;
    if (is_preload_entry(e)) {
      char* text;
      v->last_passed = verify_preload_entry(e, heap, &text);
      v->last_text = text;
      if (v->first_preload == npos) v->first_preload = i;
      v->last_preload = i;
      ++v->preload_count;
      continue;
    }
    // Only against rows whose names are as long.
    const std::size_t name_len = suite_entry_name_len(e);
    if (name_len == 0) continue;
    for (std::size_t r = first_row_with_len(name_len); r < snapshot_row_count; r = next_row_with_len(r)) {
      if (v->defines_row[r] || !same_suite_name(e, snapshot_names[r], name_len)) continue;
      v->defines_row[r] = true;
      for (std::size_t k = 0; k < marker_count; ++k)
        if (marker_rows[k] == r) {
          v->marker_index[k] = i;
          v->preloads_before_marker[k] = v->preload_count;
        }
    }
  }
  v->count = i;
}

// The entry to restore for a row the caller dropped, or null. A row cut at
// start-up is never handed on as if whole: the live variable stands in for it.
const char* restored_entry(std::size_t r) {
  if (snapshot_len[r] == 0) return nullptr;  // an empty row's page stays untouched
  const char* entry = snapshot_row_text(r);
  if (!entry[0] || !snapshot_cut[r]) return entry[0] ? entry : nullptr;
  const char* live = getenv(snapshot_names[r]);
  report_cut_row(r, live != nullptr);
  return live ? live - text_len(snapshot_names[r]) - 1 : nullptr;  // environ holds NAME=value in one string
}

// The pieces one after another into s, as str_printf of "%s%s..." would put
// them, without a formatted print (it costs more than the rest of the entry).
// 0, or -1 when they do not fit (s is then left empty).
int join_into(bounded_str* s, std::initializer_list<const char*> pieces) {
  char* out = str_buf(s);
  std::size_t n = 0;
  for (const char* p : pieces) {
    std::size_t k = strlen(p);
    if (n + k >= s->size) {
      out[0] = '\0';
      s->len = 0;
      return -1;
    }
    memcpy(out + n, p, k);
    n += k;
  }
  out[n] = '\0';
  s->len = n;
  return 0;
}

char* restore_preload_entry(pseudoheap* heap) {
  if (capture_debug) {
    log_or_abort(preload_prefix);
    log_or_abort("\nEnv. var. is empty or undefined, restoring original value.\n");
  }
  bounded_str* s_new = str_new(restored_preload_bytes(strlen(tolmarix_preload_value)), ph_alloc, heap);
  CAPTURE_CHECK(s_new);
  CAPTURE_CHECK_MSG(join_into(s_new, {preload_prefix, tolmarix_preload_value}) == 0,
                    "str_printf(s_new, \"%s%s\", preload_prefix, tolmarix_preload_value) == 0");
  return str_buf(s_new);
}

char* prepend_preload_value(const char* old_entry, pseudoheap* heap) {
  const char* poldval_past_eq = strchr(old_entry, '=') + 1;
  if (capture_debug) log_or_abort("Env. var. has been reset, prepending original value.\n");
  bounded_str* s_prepend =
      str_new(prepended_preload_bytes(strlen(tolmarix_preload_value), strlen(poldval_past_eq)), ph_alloc, heap);
  CAPTURE_CHECK(s_prepend);
  CAPTURE_CHECK_MSG(join_into(s_prepend, {preload_prefix, tolmarix_preload_value, " ", poldval_past_eq}) == 0,
                    "str_printf(s_prepend, \"%s%s %s\", preload_prefix, tolmarix_preload_value, poldval_past_eq) == 0");
  return str_buf(s_prepend);
}

// Restore, prepend or keep, decided on the last LD_PRELOAD entry: the dynamic
// loader uses that one, and the child gets no other.
char* choose_preload_entry(const caller_view& v, pseudoheap* heap) {
  if (!v.last_text || strcmp(v.last_text, preload_prefix) == 0) return restore_preload_entry(heap);
  if (!v.last_passed) return prepend_preload_value(v.last_text, heap);
  return v.last_text;
}

void set_flag_in_slot(char** slot, const char* varname, char newval, pseudoheap* heap) {
  const std::size_t n = strlen(varname);
  bounded_str* s = str_new(marker_entry_bytes(n), ph_alloc, heap);
  CAPTURE_CHECK(s);
  // NAME=c written directly: a formatted print costs more than the whole rest
  // of a marker.
  char* text = str_buf(s);
  memcpy(text, varname, n);
  text[n] = '=';
  text[n + 1] = newval;
  text[n + 2] = '\0';
  s->len = n + 2;
  *slot = text;  // the string the slot held is left as it was
}

// Copies envp[from, to) into out from *n, at most up to limit.
void copy_entries(char** out, char* const* envp, std::size_t from, std::size_t to, std::size_t limit, std::size_t* n,
                  std::size_t* dropped) {
  if (from >= to) return;
  std::size_t want = to - from;
  std::size_t fit = *n < limit ? limit - *n : 0;
  std::size_t take = want < fit ? want : fit;
  memcpy(&out[*n], &envp[from], take * sizeof(char*));
  *n += take;
  *dropped += want - take;
}

void dump_child_env(char** out) {
  log_or_abort("ENVIRONMENT VARIABLES:\n");
  for (char** e = out; *e; ++e) {
    log_or_abort("  ");
    log_or_abort(*e);
    log_or_abort("\n");
  }
}

}  // namespace

namespace {

// The restored rows first: each row the caller dropped, with the place of
// each marker among them.
std::size_t place_restored_rows(const caller_view& v, char** out, std::size_t* marker_slot) {
  std::size_t n = 0;
  for (std::size_t r = 0; r < snapshot_row_count; ++r) {
    if (v.defines_row[r]) continue;
    const char* entry = restored_entry(r);
    if (!entry) continue;
    for (std::size_t k = 0; k < marker_count; ++k)
      if (marker_rows[k] == r) marker_slot[k] = n;
    out[n++] = const_cast<char*>(entry);  // never written through
  }
  return n;
}

// The caller's entries in order from out[n], without any LD_PRELOAD entry, up
// to limit; the caller's markers found on the way. Returns the new count.
std::size_t copy_caller_entries(char* const* envp, const caller_view& v, char** out, std::size_t n, std::size_t limit,
                                std::size_t* marker_slot, std::size_t* dropped) {
  if (!envp) return n;
  const std::size_t base = n;
  if (v.preload_count == 0) {
    copy_entries(out, envp, 0, v.count, limit, &n, dropped);
  } else {
    copy_entries(out, envp, 0, v.first_preload, limit, &n, dropped);
    for (std::size_t i = v.first_preload; i <= v.last_preload; ++i)
      if (!is_preload_entry(envp[i])) copy_entries(out, envp, i, i + 1, limit, &n, dropped);
    copy_entries(out, envp, v.last_preload + 1, v.count, limit, &n, dropped);
  }
  for (std::size_t k = 0; k < marker_count; ++k) {
    if (marker_slot[k] != npos || v.marker_index[k] == npos) continue;
    std::size_t slot = base + v.marker_index[k] - v.preloads_before_marker[k];
    if (slot < n) marker_slot[k] = slot;
  }
  return n;
}

void write_markers(char** out, const std::size_t* marker_slot, const exec_plan& plan, pseudoheap* heap) {
  const char values[marker_count] = {
      plan.compile ? '1' : '0', (plan.compiler_command || in_compiler || in_compiler_descendant) ? '1' : '0',
      ((top_process_marked && build_log_pid() == top_process_pid) || top_process_cleared) ? '1' : '0'};
  for (std::size_t k = 0; k < marker_count; ++k)
    if (marker_slot[k] != npos) set_flag_in_slot(&out[marker_slot[k]], marker_names[k], values[k], heap);
}

}  // namespace

void set_env_flag(char** env, const char* varname, char newval, pseudoheap* heap) {
  char* const* slot = find_env_entry(varname, env);
  if (!slot) return;  // a marker is rewritten, never added
  set_flag_in_slot(const_cast<char**>(slot), varname, newval, heap);
}

void report_child_env_full(std::size_t dropped) {
  if (!dropped || !build_log_path) return;  // a warning never ends the process
  char line[256];
  snprintf(line, sizeof line, "[WARNING] capture: child environment full; %zu of the caller's entries were dropped\n",
           dropped);
  (void)build_log_write(line);
}

env_sizing size_child_env(char* const* envp) {
  caller_view& v = sized_view;
  view_caller(envp, nullptr, &v);
  env_sizing r = {v.count, 0, preload_prefix_len};
  for (std::size_t i = v.first_preload; v.preload_count > 0 && i <= v.last_preload; ++i)
    if (is_preload_entry(envp[i])) r.copy_room += ph_rounded(preload_entry_copy_bytes(envp[i]));  // 0 stays 0
  if (v.preload_count > 0) r.preload_len = preload_entry_length(envp[v.last_preload]);
  // A cut copy must come from the call's heap, and a bogus expected value
  // reports at every verification: those calls view the caller again.
  const bool reusable = r.copy_room == 0 && !is_bogus_libcapture_path(tolmarix_preload_value);
  this_call.viewed_envp = reusable ? envp : nullptr;
  return r;
}

char** build_child_env(char* const* envp, exec_plan* plan, pseudoheap* heap) {
  caller_view v;
  if (envp && this_call.viewed_envp == envp && !capture_debug)
    v = sized_view;
  else
    view_caller(envp, heap, &v);
  char* child_entry = choose_preload_entry(v, heap);

  // The array is this call's own (threads of one process exec at once, and a
  // spawning caller's child may still be reading it); the static one is only
  // a last resort when the caller gave no room.
  std::size_t slots = child_env_array_slots(v.count);
  char** out = static_cast<char**>(ph_take(heap, slots * sizeof(char*)));
  if (!out) {
    out = child_envp;
    slots = child_env_slots;
  }

  std::size_t marker_slot[marker_count] = {npos, npos, npos};
  std::size_t n = place_restored_rows(v, out, marker_slot);
  out[n++] = child_entry;
  std::size_t dropped = 0;
  // The last slot always stays for the null.
  n = copy_caller_entries(envp, v, out, n, slots - 1, marker_slot, &dropped);
  out[n] = nullptr;
  report_child_env_full(dropped);
  if (capture_debug) dump_child_env(out);
  write_markers(out, marker_slot, *plan, heap);

  if (plan->translation == translation_site::in_started_process) {
    if (n + 1 < slots) {
      out[n] = const_cast<char*>(translate_in_child_entry);  // static text, never written
      out[n + 1] = nullptr;
    } else {
      plan->translation = translation_site::here;  // no room to ask for it
    }
  }
  return out;
}

void drop_translate_in_child_marker(char** env) {
  if (!env) return;
  std::size_t n = 0;
  while (env[n]) ++n;
  if (n > 0 && env[n - 1] == translate_in_child_entry) env[n - 1] = nullptr;  // it is always added last
}

}  // namespace capture
