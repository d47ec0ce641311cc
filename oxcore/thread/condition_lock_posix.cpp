// The condition lock on POSIX: a semaphore for the entry event, and WaitFor's two events as flags
// under a private mutex with a condition variable whose timed waits run on CLOCK_MONOTONIC
// (immune to changes of the wall clock).
//
// An event is set at once, but its waiters are woken only when the holder has left the monitor
// (WakeSleepers), so that a woken thread does not go to sleep again at once on a monitor still
// held, and the wake-up call does not lengthen the section.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <new>

#include "oxcore/system/sys_error.h"
#include "oxcore/thread/condition_lock.h"

namespace oxcore::thread {

class ConditionLock {
 public:
  sem_t entry;                  // the entry event: 0 or 1 releases
  pthread_mutex_t eventMutex;   // guards the events and `sleepers`
  pthread_cond_t eventChanged;  // signalled when an event is set
  // The auto-reset event as releases not yet taken: each setting releases one thread inside
  // Wait, or, with none there, stays set for the next one, as an auto-reset event does; so
  // there are never more than max(sleepers, 1), and each taking waiter takes one.
  int32_t notifyOne = 0;
  bool notifyAll = false;   // manual-reset: stays set until ResetNotifyAll
  uint32_t broadcasts = 0;  // the number of the last broadcast
  int32_t sleepers = 0;     // threads inside Wait
};

namespace condition {

namespace {

[[noreturn]] void ThrowPthread(int error, const char* function) {
  system::ThrowPosixError(error, "%s() failed", function);
}

void Check(int error, const char* function) {
  if (error != 0) ThrowPthread(error, function);
}

// Adds milliseconds to a CLOCK_MONOTONIC time.
timespec Deadline(uint32_t milliseconds) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long nanoseconds = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
  now.tv_sec +=
      static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(nanoseconds / 1000000000);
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
    if (sem_init(&lock->entry, 0, 0) != 0) ThrowPthread(errno, "sem_init");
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
  sem_destroy(&lock->entry);
  pthread_mutex_destroy(&lock->eventMutex);
  pthread_cond_destroy(&lock->eventChanged);
  delete lock;
}

void WaitEntry(ConditionLock* lock) {
  while (sem_wait(&lock->entry) != 0) {
    if (errno != EINTR) ThrowPthread(errno, "sem_wait");
  }
}

void SetEntry(ConditionLock* lock) noexcept { sem_post(&lock->entry); }

Wake Wait(ConditionLock* lock, uint32_t milliseconds, uint32_t broadcastsSeen,
          uint32_t* code) noexcept {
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
    if (lock->notifyAll && lock->broadcasts != broadcastsSeen) {
      wake = Wake::kNotifyAll;
      break;
    }
    if (limited && milliseconds == 0) break;
    const int error =
        limited ? pthread_cond_timedwait(&lock->eventChanged, &lock->eventMutex, &deadline)
                : pthread_cond_wait(&lock->eventChanged, &lock->eventMutex);
    if (error == ETIMEDOUT) {
      // An event set right at the deadline still counts.
      if (lock->notifyOne > 0) {
        --lock->notifyOne;
        wake = Wake::kNotifyOne;
      } else if (lock->notifyAll && lock->broadcasts != broadcastsSeen) {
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
int32_t SetNotifyOne(ConditionLock* lock) {
  pthread_mutex_lock(&lock->eventMutex);
  const int32_t most = lock->sleepers > 0 ? lock->sleepers : 1;
  bool wake = false;
  if (lock->notifyOne < most) {
    ++lock->notifyOne;
    wake = lock->notifyOne <= lock->sleepers;
  }
  pthread_mutex_unlock(&lock->eventMutex);
  return wake ? 1 : 0;
}

// Threads that began waiting after an earlier broadcast sleep through it, so each broadcast with
// sleepers wakes them.
bool SetNotifyAll(ConditionLock* lock, uint32_t broadcasts) {
  pthread_mutex_lock(&lock->eventMutex);
  lock->notifyAll = true;
  lock->broadcasts = broadcasts;
  const bool wake = lock->sleepers > 0;
  pthread_mutex_unlock(&lock->eventMutex);
  return wake;
}

void ResetNotifyAll(ConditionLock* lock) {
  pthread_mutex_lock(&lock->eventMutex);
  lock->notifyAll = false;
  pthread_mutex_unlock(&lock->eventMutex);
}

// A waiter tests the events under the event mutex before it sleeps, so waking it after they were
// set loses nothing.
void WakeSleepers(ConditionLock* lock, int32_t wakeOne, bool wakeAll) noexcept {
  if (wakeAll) {
    pthread_cond_broadcast(&lock->eventChanged);
    return;
  }
  for (; wakeOne > 0; --wakeOne) pthread_cond_signal(&lock->eventChanged);
}

}  // namespace condition
}  // namespace oxcore::thread
