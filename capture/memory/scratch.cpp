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
#include <unistd.h>

#include "memory/memory.h"

namespace capture {

namespace {

struct scratch_area {
  char* base;         // null until the thread first needs a block
  std::size_t size;   // scratch_reserve_bytes, or the smaller room a tight address-space limit left
  std::size_t top;    // bytes in use
  pid_t owner;        // the process that mapped it; only that one unmaps it
  bool main_thread;   // mapped by the process's main thread, which keeps it
  std::size_t* mark;  // the innermost call's mark, for exec_window
};
constinit thread_local scratch_area area = {};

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
    area.main_thread = sys::gettid() == area.owner;
    return true;
  }
  return false;
}

}  // namespace

void* scratch_take(std::size_t n) {
  std::size_t rounded = (n + 15) & ~static_cast<std::size_t>(15);
  if (n == 0) rounded = 16;  // every block has an address of its own
  if (!area.base && !map_area()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (rounded < n || rounded > area.size - area.top) {
    errno = ENOMEM;
    return nullptr;
  }
  char* p = area.base + area.top;
  area.top += rounded;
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

exec_window::exec_window() : top_(area.top) {
  if (area.base && area.mark && area.owner != sys::getpid()) area.top = *area.mark;
}

exec_window::~exec_window() { area.top = top_; }

}  // namespace capture
