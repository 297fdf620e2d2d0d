// Serialises the intercepted path between the threads of one process (the
// settings, lists and build-log state are process-wide). Never held across a
// real exec or spawn, nor across the wait for the translator, so a vfork
// child that execs cannot leave it held in its parent's memory and a
// multi-threaded spawner's compiles overlap. A fork child starts with it free.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "core/core.h"

namespace capture {

namespace {

constinit std::atomic<int> owner{0};  // 0: free; else the owner's thread id
constinit int atfork_registered = 0;

int current_tid() { return static_cast<int>(syscall(SYS_gettid)); }

void futex_wait(int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&owner), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake() {
  syscall(SYS_futex, reinterpret_cast<int*>(&owner), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Another thread may have held the lock at the moment of fork; that thread
// does not exist in the child.
void reset_in_child() { owner.store(0, std::memory_order_relaxed); }

}  // namespace

void call_lock_register_atfork() {
  if (atfork_registered) return;
  atfork_registered = 1;
  (void)pthread_atfork(nullptr, nullptr, reset_in_child);
}

bool call_lock_acquire() {
  int tid = current_tid();
  int seen = owner.load(std::memory_order_relaxed);
  // Our own thread already holds it: a signal handler that execs while this
  // thread was inside the library. Going on beats a deadlock.
  if (seen == tid) return false;
  for (;;) {
    seen = 0;
    if (owner.compare_exchange_weak(seen, tid, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
    if (seen != 0) futex_wait(seen);
  }
}

void call_lock_release(bool held) {
  if (!held) return;
  owner.store(0, std::memory_order_release);
  futex_wake();
}

// Per thread: whether pause let the lock go and resume must take it back.
constinit thread_local bool paused = false;

void call_lock_pause() {
  if (owner.load(std::memory_order_relaxed) != current_tid()) return;  // not ours (a test, or unlocked)
  paused = true;
  call_lock_release(true);
}

void call_lock_resume() {
  if (!paused) return;
  paused = false;
  (void)call_lock_acquire();
}

}  // namespace capture
