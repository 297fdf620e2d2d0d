// Serialises the intercepted path between the threads of one process (the
// settings, lists and build-log state are process-wide). Never held across a
// real exec or spawn, nor across the fork of and the wait for the translator,
// so a vfork child that execs cannot leave it held in its parent's memory and
// a multi-threaded spawner's compiles overlap. A fork child starts with it
// free; an owner that died holding it (a vfork child that aborted) is noticed.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "log/log.h"
#include "memory/memory.h"
#include "process/process.h"

namespace capture {

namespace {

constinit std::atomic<int> owner{0};    // 0: free; else the owner's thread id
constinit std::atomic<int> waiters{0};  // threads in futex_wait: an uncontended release makes no syscall
// 0: no fork handler yet; -1: registered; otherwise the process id of the
// process whose thread is registering it.
constinit std::atomic<int> atfork_state{0};
constinit thread_local bool registering_atfork = false;

int raw_getpid() { return static_cast<int>(sys::getpid()); }
// The tid this thread holds the lock under. A vfork child shares its parent
// thread's TLS, so a child started from a signal handler of the holder sees
// it here and knows the lock is its parent's.
constinit thread_local int held_as = 0;
constinit thread_local int saved_cancel_state = PTHREAD_CANCEL_ENABLE;
constinit thread_local bool cancel_state_changed = false;

// Whether another thread can exist. The fork handler and the cancellation
// state only matter then; in a single-threaded process (a shell, make) they
// would each be one more C library function bound lazily in every fork child
// that execs. Only a thread of this process can make it multi-threaded, and
// the thread that holds the lock is inside our code while it does.
bool other_threads_possible() { return !__libc_single_threaded; }

int current_tid() { return static_cast<int>(sys::gettid()); }

constinit thread_local pid_t acquired_with_pid = 0;

// The thread id the lock is taken under. Without other threads the caller is
// the main thread (a vfork child is one too), whose thread id is the process
// id: read once, and kept for the call's log.
int acquiring_tid() {
  if (other_threads_possible()) {
    acquired_with_pid = 0;
    return current_tid();
  }
  acquired_with_pid = sys::getpid();
  return static_cast<int>(acquired_with_pid);
}

// Waits until the owner changes, at most a while, so that a dead owner is
// looked at again.
void futex_wait(int expected) {
  struct timespec wait = {0, 50L * 1000 * 1000};
  waiters.fetch_add(1, std::memory_order_seq_cst);
  (void)sys::call(SYS_futex, reinterpret_cast<long>(&owner), FUTEX_WAIT_PRIVATE, expected,
                  reinterpret_cast<long>(&wait));
  waiters.fetch_sub(1, std::memory_order_relaxed);
}
void futex_wake() { (void)sys::call(SYS_futex, reinterpret_cast<long>(&owner), FUTEX_WAKE_PRIVATE, 1); }

// A thread or vfork child that is gone (or a zombie) holds nothing any more.
bool task_is_gone(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", tid);
  int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* paren = strrchr(buf, ')');
  return paren && (paren[2] == 'Z' || paren[2] == 'X');
}

// Another thread may have held the lock at the moment of fork; that thread
// does not exist in the child.
void reset_in_child() {
  // Stores only when needed: an untouched page stays shared with the parent.
  if (owner.load(std::memory_order_relaxed) != 0) owner.store(0, std::memory_order_relaxed);
  if (waiters.load(std::memory_order_relaxed) != 0) waiters.store(0, std::memory_order_relaxed);
  if (held_as != 0) held_as = 0;
  build_log_after_fork();
}

}  // namespace

void call_lock_register_atfork() {
  int seen = atfork_state.load(std::memory_order_acquire);
  if (seen == -1) return;
  const int self = raw_getpid();
  for (;;) {
    if (seen == -1 || registering_atfork) return;  // done, or a signal handler inside our own registration
    // A registration that another process (this one's parent, before a fork
    // or vfork) had begun may never finish here: take it over. Registering
    // twice only runs the handler twice.
    if (seen != self && atfork_state.compare_exchange_strong(seen, self, std::memory_order_acq_rel)) break;
    if (seen == self) {
      // Another thread of this process is registering. No thread may take
      // the lock before the handler is in place: a fork at that moment would
      // leave the child a lock nobody can release.
      sched_yield();
      seen = atfork_state.load(std::memory_order_acquire);
    }
  }
  registering_atfork = true;
  (void)pthread_atfork(nullptr, nullptr, reset_in_child);
  registering_atfork = false;
  atfork_state.store(-1, std::memory_order_release);
}

bool call_lock_acquire() {
  // The fork handler is registered by the first call, not at start-up: most
  // processes never take the lock, and registering faults in two pages of
  // the C library in each of them. Without other threads no fork can find
  // the lock held by a thread the child lacks.
  if (other_threads_possible()) call_lock_register_atfork();
  int tid = acquiring_tid();
  int seen = owner.load(std::memory_order_relaxed);
  // Held by this thread already (a signal handler that execs while the thread
  // was inside the library), or by the thread this vfork child came from:
  // going on beats a deadlock.
  if (seen != 0 && seen == held_as && seen != tid && task_is_gone(seen)) {
    // A vfork child of this thread died holding it (it shared our TLS).
    int dead = seen;
    (void)owner.compare_exchange_strong(dead, 0, std::memory_order_relaxed);
    held_as = 0;
    seen = owner.load(std::memory_order_relaxed);
  }
  if (seen != 0 && (seen == tid || seen == held_as)) return false;
  for (;;) {
    seen = 0;
    if (owner.compare_exchange_weak(seen, tid, std::memory_order_acquire, std::memory_order_relaxed)) {
      held_as = tid;
      // A cancelled thread must not leave the lock held or the log half written.
      // Only another thread can cancel this one.
      if (other_threads_possible()) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_cancel_state);
        cancel_state_changed = true;
      }
      return true;
    }
    if (seen == 0) continue;
    futex_wait(seen);
    if (owner.load(std::memory_order_relaxed) == seen && task_is_gone(seen)) {
      int dead = seen;
      (void)owner.compare_exchange_strong(dead, 0, std::memory_order_relaxed);
    }
  }
}

pid_t call_lock_pid() {
  const pid_t pid = acquired_with_pid;
  acquired_with_pid = 0;  // for this call only
  return pid;
}

void call_lock_release(bool held) {
  if (!held) return;
  int tid = held_as;
  held_as = 0;
  // Only our own hold is given up; never one that another thread took over.
  if (tid != 0 && owner.compare_exchange_strong(tid, 0, std::memory_order_seq_cst, std::memory_order_relaxed) &&
      waiters.load(std::memory_order_seq_cst) != 0)
    futex_wake();
  if (cancel_state_changed) {
    cancel_state_changed = false;
    int ignored;
    pthread_setcancelstate(saved_cancel_state, &ignored);
  }
}

bool call_lock_pause() {
  if (held_as == 0 || owner.load(std::memory_order_relaxed) != current_tid()) return false;
  call_lock_release(true);
  return true;
}

void call_lock_resume(bool paused) {
  if (paused) (void)call_lock_acquire();
}

}  // namespace capture
