// The condition lock on POSIX: a recursive mutex for the lock, and the two events as flags under
// a private mutex with a condition variable whose timed waits run on CLOCK_MONOTONIC (immune to
// changes of the wall clock).
//
// Monitor sections are short (a pool's list, a server's phase), far shorter than the time a
// thread put to sleep needs to run again, so a thread that finds the lock taken first tries again
// for a little while before it sleeps. An event is set at once, but its waiters are woken only
// when the holder leaves the lock for the last time, so that a woken thread does not go to sleep
// again at once on a lock still held, and the wake-up call does not lengthen the section.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"

namespace oxcore::thread {

class ConditionLock {
 public:
  pthread_mutex_t lock;          // the monitor's lock, recursive
  pthread_mutex_t eventMutex;    // guards the events and `sleepers`
  pthread_cond_t eventChanged;   // signalled when an event is set
  // The auto-reset event as releases not yet taken: each setting releases one thread inside
  // Wait, or, with none there, stays set for the next one, as an auto-reset event does; so
  // there are never more than max(sleepers, 1), and each taking waiter takes one.
  int32_t notifyOne = 0;
  bool notifyAll = false;        // manual-reset: stays set until ResetNotifyAll
  int32_t sleepers = 0;          // threads inside Wait
  // Guarded by `lock`: how often its holder holds it, and the wake-ups its notifications still
  // owe (releases given to sleeping threads), made as it leaves the lock for the last time.
  int32_t depth = 0;
  int32_t wakeOne = 0;
  bool wakeAll = false;
};

namespace condition {

namespace {

[[noreturn]] void ThrowPthread(int error, const char* function) {
  system::ThrowPosixError(error, "%s() failed", function);
}

void Check(int error, const char* function) {
  if (error != 0) ThrowPthread(error, function);
}

// How often Lock tries again, between pauses that grow to kMostPauses, before it sleeps: some
// tens of microseconds at most, less than a sleep and a wake-up cost.
constexpr int kLockTries = 64;
constexpr int kMostPauses = 16;

inline void CpuPause() noexcept {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Adds milliseconds to a CLOCK_MONOTONIC time.
timespec Deadline(uint32_t milliseconds) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long nanoseconds = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
  now.tv_sec += static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(nanoseconds / 1000000000);
  now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return now;
}

}  // namespace

ConditionLock* New() {
  ConditionLock* lock = new ConditionLock();
  int stage = 0;
  try {
    pthread_condattr_t condAttributes;
    Check(pthread_condattr_init(&condAttributes), "pthread_condattr_init");
    int error = pthread_condattr_setclock(&condAttributes, CLOCK_MONOTONIC);
    if (error == 0) error = pthread_cond_init(&lock->eventChanged, &condAttributes);
    pthread_condattr_destroy(&condAttributes);
    Check(error, "pthread_cond_init");
    stage = 1;
    Check(pthread_mutex_init(&lock->eventMutex, nullptr), "pthread_mutex_init");
    stage = 2;
    pthread_mutexattr_t mutexAttributes;
    Check(pthread_mutexattr_init(&mutexAttributes), "pthread_mutexattr_init");
    error = pthread_mutexattr_settype(&mutexAttributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0) error = pthread_mutex_init(&lock->lock, &mutexAttributes);
    pthread_mutexattr_destroy(&mutexAttributes);
    Check(error, "pthread_mutex_init");
  } catch (...) {
    if (stage >= 2) pthread_mutex_destroy(&lock->eventMutex);
    if (stage >= 1) pthread_cond_destroy(&lock->eventChanged);
    delete lock;
    throw;
  }
  return lock;
}

void Delete(ConditionLock* lock) noexcept {
  if (lock == nullptr) return;
  pthread_mutex_destroy(&lock->lock);
  pthread_mutex_destroy(&lock->eventMutex);
  pthread_cond_destroy(&lock->eventChanged);
  delete lock;
}

void Lock(ConditionLock* lock) noexcept {
  int pauses = 1;
  for (int i = 0; i < kLockTries; ++i) {
    if (pthread_mutex_trylock(&lock->lock) == 0) {  // (also the holder entering again)
      ++lock->depth;
      return;
    }
    for (int p = 0; p < pauses; ++p) CpuPause();
    if (pauses < kMostPauses) pauses *= 2;
  }
  pthread_mutex_lock(&lock->lock);
  ++lock->depth;
}

void Unlock(ConditionLock* lock) noexcept {
  if (--lock->depth > 0) {
    pthread_mutex_unlock(&lock->lock);
    return;
  }
  int32_t wakeOne = lock->wakeOne;
  const bool wakeAll = lock->wakeAll;
  lock->wakeOne = 0;
  lock->wakeAll = false;
  pthread_mutex_unlock(&lock->lock);
  // A waiter tests the events under the event mutex before it sleeps, so waking it after they
  // were set loses nothing. The lock outlives this call: its record is freed only once nobody uses it
  // (the monitor gives a record back after leaving its lock).
  if (wakeAll) {
    pthread_cond_broadcast(&lock->eventChanged);
    return;
  }
  for (; wakeOne > 0; --wakeOne) pthread_cond_signal(&lock->eventChanged);
}

Wake Wait(ConditionLock* lock, uint32_t milliseconds, uint32_t* code) noexcept {
  const bool limited = milliseconds != system::kInfiniteWait;
  const timespec deadline = limited ? Deadline(milliseconds) : timespec{};
  pthread_mutex_lock(&lock->eventMutex);
  ++lock->sleepers;
  Wake wake = Wake::kTimeOut;
  for (;;) {
    if (lock->notifyOne > 0) {
      --lock->notifyOne;
      wake = Wake::kNotifyOne;
      break;
    }
    if (lock->notifyAll) {
      wake = Wake::kNotifyAll;
      break;
    }
    if (limited && milliseconds == 0) break;
    const int error = limited
                          ? pthread_cond_timedwait(&lock->eventChanged, &lock->eventMutex, &deadline)
                          : pthread_cond_wait(&lock->eventChanged, &lock->eventMutex);
    if (error == ETIMEDOUT) {
      // An event set right at the deadline still counts.
      if (lock->notifyOne > 0) {
        --lock->notifyOne;
        wake = Wake::kNotifyOne;
      } else if (lock->notifyAll) {
        wake = Wake::kNotifyAll;
      }
      break;
    }
    if (error != 0 && error != EINTR) {
      *code = static_cast<uint32_t>(error);
      wake = Wake::kFailed;
      break;
    }
  }
  --lock->sleepers;
  pthread_mutex_unlock(&lock->eventMutex);
  return wake;
}

void ThrowWaitFailed(uint32_t code) {
  ThrowPthread(static_cast<int>(code), "pthread_cond_timedwait");
}

// A thread is woken only for a release of its own: never more than the sleeping threads that
// have none yet, so no thread wakes to find the release taken and sleeps again.
void SetNotifyOne(ConditionLock* lock) {
  pthread_mutex_lock(&lock->eventMutex);
  const int32_t most = lock->sleepers > 0 ? lock->sleepers : 1;
  bool wake = false;
  if (lock->notifyOne < most) {
    ++lock->notifyOne;
    wake = lock->notifyOne <= lock->sleepers;
  }
  pthread_mutex_unlock(&lock->eventMutex);
  if (wake) ++lock->wakeOne;
}

// An event already set is not set again: its broadcast has woken (or is to wake) every thread
// asleep, and no thread goes to sleep while it is set.
void SetNotifyAll(ConditionLock* lock) {
  pthread_mutex_lock(&lock->eventMutex);
  const bool wasSet = lock->notifyAll;
  lock->notifyAll = true;
  pthread_mutex_unlock(&lock->eventMutex);
  if (!wasSet) lock->wakeAll = true;
}

void ResetNotifyAll(ConditionLock* lock) {
  pthread_mutex_lock(&lock->eventMutex);
  lock->notifyAll = false;
  pthread_mutex_unlock(&lock->eventMutex);
}

}  // namespace condition
}  // namespace oxcore::thread
