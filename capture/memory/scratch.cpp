// Scratch blocks of an intercepted call, from one mapping per thread that is
// kept and reused: an exec from a signal handler on a small alternate stack,
// or a spawn from a thread with a small stack, must not find our blocks on
// its stack. Taken like a stack (a call's blocks are given back when it
// ends), so a call nested in a signal handler takes above the outer call's.
// A vfork child runs on its parent thread's memory: it uses that thread's
// mapping and never unmaps it (the parent keeps it), and before it execs it
// puts the mark back, since a successful exec never returns to do so.
#include <errno.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include "memory/memory.h"

namespace capture {

namespace {

// The main thread's blocks come first from a region of the library's own
// data, then from its mapping: an ordinary call fits in the region, so a
// process (a shell's fork child, most of all) makes no mapping for its
// calls, which costs more than the call itself. Offsets (top, marks) run
// over the region and then the mapping; no block straddles the two.
struct scratch_area {
  char* base;         // the mapping; null until the thread first needs it
  std::size_t size;   // scratch_reserve_bytes, or the smaller room a tight address-space limit left
  std::size_t top;    // bytes in use
  pid_t owner;        // the process that mapped it (or took the region); only that one unmaps it
  bool main_thread;   // the process's main thread, which keeps its mapping
  std::size_t first;  // the region's size while the process is single-threaded, else 0
  bool decided;       // main_thread, first and owner are set
  std::size_t* mark;  // the innermost call's mark, for exec_window
};
constinit thread_local scratch_area area = {};

constexpr std::size_t scratch_first_bytes = std::size_t{32} * 1024;
alignas(16) CAPTURE_CALL_SCRATCH constinit char scratch_first[scratch_first_bytes] = {};

void decide_area() {
  area.owner = sys::getpid();
  // Without other threads the caller is the main thread: no system call.
  area.main_thread = __libc_single_threaded || sys::gettid() == area.owner;
  // The region is the main thread's only while it is the only thread: a
  // vfork child of another thread also runs as a process's only thread, but
  // in memory that other threads, and their vfork children, share.
  area.first = __libc_single_threaded ? scratch_first_bytes : 0;
  area.decided = true;
}

// Under a tight address-space limit (ulimit -v) a smaller room still serves
// an ordinary call; a call that needs more then fails with ENOMEM.
constexpr std::size_t scratch_fallback_bytes = std::size_t{256} * 1024;

bool map_area() {
  constexpr std::size_t sizes[] = {scratch_reserve_bytes, scratch_fallback_bytes};
  for (std::size_t size : sizes) {
    void* p = sys::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) continue;
    area.base = static_cast<char*>(p);
    area.size = size;
    area.owner = sys::getpid();
    return true;
  }
  return false;
}

}  // namespace

void* scratch_take(std::size_t n) {
  std::size_t rounded = (n + 15) & ~static_cast<std::size_t>(15);
  if (n == 0) rounded = 16;  // every block has an address of its own
  if (rounded < n) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!area.decided) decide_area();
  if (area.top < area.first && rounded <= area.first - area.top) {
    char* p = scratch_first + area.top;
    area.top += rounded;
    return p;
  }
  if (!area.base && !map_area()) {
    errno = ENOMEM;
    return nullptr;
  }
  // In the mapping: the rest of the region stays unused until this block goes.
  const std::size_t at = area.top > area.first ? area.top - area.first : 0;
  if (rounded > area.size - at) {
    errno = ENOMEM;
    return nullptr;
  }
  char* p = area.base + at;
  area.top = area.first + at + rounded;
  return p;
}

std::size_t scratch_mark() { return area.top; }

bool scratch_in_call() { return area.mark != nullptr; }

void scratch_release(std::size_t mark) { area.top = mark; }

namespace {

// Blocks already taken in a mapping that another process made, which is not
// this one's parent, are those of a vfork child that mapped it in our memory
// and exec'd (or of a sibling that did): no call gives them back, so this one
// does, and the mapping is ours from now on. (A fork child's parent mapped its
// area; blocks of a call a signal interrupted stay taken.)
[[gnu::cold, gnu::noinline]] void reclaim_orphaned_blocks() {
  const pid_t self = sys::getpid();
  if (area.owner == self || area.owner == sys::getppid()) return;
  area.top = 0;
  area.mark = nullptr;
  area.owner = self;
  area.main_thread = sys::gettid() == self;
}

}  // namespace

call_scratch::call_scratch() {
  if (area.top != 0) [[unlikely]]
    reclaim_orphaned_blocks();
  mark_ = area.top;
  outer_ = area.mark;
  area.mark = &mark_;
}

call_scratch::~call_scratch() {
  area.top = mark_;
  area.mark = outer_;
  // An outermost call of a thread other than the main one gives the mapping
  // back: a thread that ends keeps nothing mapped. The main thread (make,
  // ninja, a shell) keeps it for its next call.
  // The main thread's test needs no system call: this runs at every call.
  if (mark_ == 0 && area.base && !area.main_thread && area.owner == sys::getpid() && sys::gettid() != area.owner) {
    sys::munmap(area.base, area.size);
    area.base = nullptr;
  }
}

exec_window::exec_window(pid_t self) : top_(area.top) {
  if (area.decided && area.mark && area.owner != (self ? self : sys::getpid())) area.top = *area.mark;
}

exec_window::~exec_window() { area.top = top_; }

}  // namespace capture
