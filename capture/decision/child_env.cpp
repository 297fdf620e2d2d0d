// The child's environment: LD_PRELOAD naming the capture library, the suite
// variables seen at load, the caller's entries, and this call's markers. Built
// from pointers in an array from the call's pseudoheap; the only strings made come from the
// call's pseudoheap. The caller's array and strings are never written.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "decision/decision.h"
#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

CAPTURE_FILE_DATA constinit char* child_envp[child_env_slots] = {};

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
  std::size_t count;                                 // entries, the null not counted
  bool defines_row[snapshot_row_count];              // the caller holds the row's variable
  std::size_t marker_index[marker_count];            // first caller entry of each marker, or npos
  std::size_t preloads_before_marker[marker_count];  // dropped entries before it
  std::size_t first_preload;                         // index range of the entries the child does not get:
  std::size_t last_preload;                          // LD_PRELOAD= entries and seen markers of earlier calls
  std::size_t preload_count;
  char* last_text;  // the last LD_PRELOAD entry (the loader's) as verification left it
  int last_passed;
};

// A seen marker the caller's environment still holds (one that reached a
// program's main, or a shell's exports): the child gets this call's own only.
bool is_dropped_marker(const char* e, std::size_t name_len) {
  return name_len == text_len(seen_marker_name) && same_suite_name(e, seen_marker_name, name_len);
}
bool is_dropped_entry(const char* e) { return is_preload_entry(e) || is_dropped_marker(e, suite_entry_name_len(e)); }

static_assert(snapshot_row_of(seen_marker_name) == snapshot_row_count, "the seen marker is no snapshot row");

// An entry the child does not get, in the range copy_caller_entries skips through.
__attribute__((noinline)) void drop_entry(caller_view* v, std::size_t i) {
  if (v->first_preload == npos) v->first_preload = i;
  v->last_preload = i;
  ++v->preload_count;
}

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
    // No row has the marker's name, so it is looked for only here.
    if (name_len == text_len(seen_marker_name) && is_dropped_marker(e, name_len)) [[unlikely]]
      drop_entry(v, i);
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

// The child's LD_PRELOAD is made from our value: when its row was cut at
// start-up, the call's one line says so, whether the entry is restored or
// prepended.
void note_cut_preload_value() {
  constexpr std::size_t row = snapshot_row_of("TOLMARIX_LD_PRELOAD");
  static_assert(row < snapshot_row_count);
  if (snapshot_cut[row]) report_cut_row(row, tolmarix_preload_value != snapshot_value(row));
}

// The pieces one after another into s, as str_printf of "%s%s..." would put
// them, without a formatted print (it costs more than the rest of the entry).
// 0, or -1 when they do not fit (s is then left empty).
int join_into(bounded_str* s, std::initializer_list<const char*> pieces) {
  char* out = str_buf(s);
  std::size_t n = 0;
  for (const char* p : pieces) {
    std::size_t k = text_len(p);
    if (n + k >= s->size) {
      out[0] = '\0';
      s->len = 0;
      return -1;
    }
    copy_bytes(out + n, p, k);
    n += k;
  }
  out[n] = '\0';
  s->len = n;
  return 0;
}

char* restore_preload_entry(pseudoheap* heap) {
  note_cut_preload_value();
  if (capture_debug) {
    log_or_abort(preload_prefix);
    log_or_abort("\nEnv. var. is empty or undefined, restoring original value.\n");
  }
  bounded_str* s_new = str_new(restored_preload_bytes(text_len(tolmarix_preload_value)), ph_alloc, heap);
  CAPTURE_CHECK(s_new);
  CAPTURE_CHECK_MSG(join_into(s_new, {preload_prefix, tolmarix_preload_value}) == 0,
                    "str_printf(s_new, \"%s%s\", preload_prefix, tolmarix_preload_value) == 0");
  return str_buf(s_new);
}

char* prepend_preload_value(const char* old_entry, pseudoheap* heap) {
  const char* poldval_past_eq = find_char(old_entry, '=') + 1;
  note_cut_preload_value();
  if (capture_debug) log_or_abort("Env. var. has been reset, prepending original value.\n");
  bounded_str* s_prepend =
      str_new(prepended_preload_bytes(text_len(tolmarix_preload_value), text_len(poldval_past_eq)), ph_alloc, heap);
  CAPTURE_CHECK(s_prepend);
  CAPTURE_CHECK_MSG(join_into(s_prepend, {preload_prefix, tolmarix_preload_value, " ", poldval_past_eq}) == 0,
                    "str_printf(s_prepend, \"%s%s %s\", preload_prefix, tolmarix_preload_value, poldval_past_eq) == 0");
  return str_buf(s_prepend);
}

// Restore, prepend or keep, decided on the last LD_PRELOAD entry: the dynamic
// loader uses that one, and the child gets no other.
char* choose_preload_entry(const caller_view& v, pseudoheap* heap) {
  if (!v.last_text || same_text(v.last_text, preload_prefix)) return restore_preload_entry(heap);
  if (!v.last_passed) return prepend_preload_value(v.last_text, heap);
  return v.last_text;
}

void set_flag_in_slot(char** slot, const char* varname, char newval, pseudoheap* heap) {
  const std::size_t n = text_len(varname);
  bounded_str* s = str_new(marker_entry_bytes(n), ph_alloc, heap);
  CAPTURE_CHECK(s);
  // NAME=c written directly: a formatted print costs more than the whole rest
  // of a marker.
  char* text = str_buf(s);
  copy_bytes(text, varname, n);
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
  copy_bytes(&out[*n], &envp[from], take * sizeof(char*));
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
      if (!is_dropped_entry(envp[i])) copy_entries(out, envp, i, i + 1, limit, &n, dropped);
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
      // A rewritten Java compile is a compile too: a wrapper named like javac
      // that starts the real one must not have it rewritten a second time.
      plan.compile ? '1' : '0',
      (plan.compiler_command || plan.java_rewrite || in_compiler || in_compiler_descendant) ? '1' : '0',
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

namespace {

// The caller's marker values a moved translation carries, or false when one
// is too long to carry.
bool carried_caller_values(char* const* envp, const caller_view& v, std::size_t restored, const exec_plan& plan,
                           moved_caller* c) {
  c->restored = restored;
  c->interpreter_words = plan.interpreter_words;
  c->argv0 = plan.argv0;
  if (plan.interpreter_words && (!plan.argv0 || text_len(plan.argv0) > carried_argv0_max)) return false;
  for (std::size_t k = 0; k < marker_count; ++k) {
    const std::size_t r = marker_rows[k];
    c->entry_value[k] = v.marker_index[k] == npos ? nullptr : envp[v.marker_index[k]] + text_len(marker_names[k]) + 1;
    c->row_value[k] = snapshot_len[r] != 0 && snapshot_row_text(r)[0] ? snapshot_value(r) : nullptr;
    if (!can_carry(c->entry_value[k]) || !can_carry(c->row_value[k])) return false;
  }
  return true;
}

constexpr char seen_descendant_entry[] = "TOLMARIX_EXEC_SEEN=d";
constexpr char seen_java_entry[] = "TOLMARIX_EXEC_SEEN=j";
constexpr char seen_plain_entry[] = "TOLMARIX_EXEC_SEEN=n";  // no hash: the started process judges itself
static_assert(sizeof(seen_descendant_entry) == sizeof(seen_marker_name) + 2);

// The seen marker for this call, or null when a moved translation cannot be
// asked for (the plan then translates here).
const char* seen_marker_for(char* const* envp, const caller_view& v, std::size_t restored, exec_plan* plan,
                            const char* exec_path, pseudoheap* heap) {
  if (plan->translation == translation_site::in_started_process) {
    moved_caller caller;
    char* text = carried_caller_values(envp, v, restored, *plan, &caller)
                     ? static_cast<char*>(ph_take(heap, seen_marker_bytes))
                     : nullptr;
    if (!text) return nullptr;
    return make_seen_marker(text, seen_kind::translate, nullptr, &caller);
  }
  if (plan->compile || plan->compiler_command || in_compiler || in_compiler_descendant) return seen_descendant_entry;
  if (plan->java_rewrite) return seen_java_entry;
  char* text = static_cast<char*>(ph_take(heap, seen_marker_bytes));
  return text ? make_seen_marker(text, seen_kind::plain, exec_path, nullptr) : seen_plain_entry;
}

}  // namespace

env_sizing size_child_env(char* const* envp) {
  caller_view& v = sized_view;
  view_caller(envp, nullptr, &v);
  env_sizing r = {v.count, 0, preload_prefix_len};
  for (std::size_t i = v.first_preload; v.preload_count > 0 && i <= v.last_preload; ++i)
    if (is_preload_entry(envp[i])) r.copy_room += ph_rounded(preload_entry_copy_bytes(envp[i]));  // 0 stays 0
  // The loader's entry (the last one); seen markers share the dropped range.
  if (v.last_text) r.preload_len = preload_entry_length(v.last_text);
  // A cut copy must come from the call's heap, and a bogus expected value
  // reports at every verification: those calls view the caller again.
  const bool reusable = r.copy_room == 0 && !is_bogus_libcapture_path(tolmarix_preload_value);
  this_call.viewed_envp = reusable ? envp : nullptr;
  return r;
}

char** build_child_env(char* const* envp, exec_plan* plan, pseudoheap* heap, const char* exec_path) {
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

  // Only a child that loads this library reads the seen marker. Slot 0 stays
  // for it: the started process takes it out by starting its environ one
  // slot later, leaving the array, its end and the auxiliary vector behind it
  // where the kernel put them.
  const bool moved = plan->translation == translation_site::in_started_process;
  const std::size_t first = (moved || exec_path) && *tolmarix_preload_value ? 1 : 0;
  std::size_t marker_slot[marker_count] = {npos, npos, npos};
  std::size_t n = first + place_restored_rows(v, out + first, marker_slot);
  for (std::size_t& m : marker_slot)
    if (m != npos) m += first;
  const std::size_t restored = n - first;
  out[n++] = child_entry;
  std::size_t dropped = 0;
  // The last slot always stays for the null.
  n = copy_caller_entries(envp, v, out, n, slots - 1, marker_slot, &dropped);
  out[n] = nullptr;
  report_child_env_full(dropped);
  if (capture_debug) dump_child_env(out + first);
  write_markers(out, marker_slot, *plan, heap);

  const char* marker = first ? seen_marker_for(envp, v, restored, plan, exec_path, heap) : nullptr;
  if (moved && !marker) plan->translation = translation_site::here;  // no way to ask for it
  if (!marker) return out + first;
  out[0] = const_cast<char*>(marker);  // ours: static text or this call's heap
  return out;
}

void drop_translate_request(char** env) {
  // The marker is always the first entry.
  if (env && env[0] && same_prefix(env[0], seen_marker_name, text_len(seen_marker_name)) &&
      env[0][text_len(seen_marker_name)] == '=' &&
      env[0][text_len(seen_marker_name) + 1] == static_cast<char>(seen_kind::translate))
    env[0] = const_cast<char*>(seen_plain_entry);
}

}  // namespace capture
