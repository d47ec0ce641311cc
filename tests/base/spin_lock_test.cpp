// The spin lock excludes other threads and is free again afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "oxcore/base/spin_lock.h"

namespace oxcore {
namespace {

TEST(SpinLockTest, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  base::SpinLock lock;
  int64_t counter = 0;  // deliberately not atomic: only the lock protects it

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        base::SpinLockGuard guard(lock);
        const int64_t seen = counter;
        if (i % 256 == 0) std::this_thread::yield();  // keeps others spinning past the pause phase
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(int64_t{kThreads} * kRounds, counter);

  lock.Lock();  // free again after all of that
  lock.Unlock();
}

}  // namespace
}  // namespace oxcore
