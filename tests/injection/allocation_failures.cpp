// The allocation functions of the injection test program. The program is linked with
// --wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=mmap, so the library's calls of these reach
// the __wrap_ functions below; global operator new is replaced outright, and so is pthread_create
// (a thread is a stack to allocate), which the C++ runtime reaches through the dynamic linker.
// Memory and threads themselves always come from the real functions (the next definition in the
// link order, the sanitizers' own included), so the sanitizers see every block and thread.
#include "tests/injection/allocation_failures.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "tests/support/sanitizers.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
}

namespace oxcore::injection {

namespace {

std::atomic<bool> gArmed{false};
std::atomic<uint64_t> gCounted{0};
std::atomic<uint64_t> gFailAt{0};
std::atomic<bool> gInjected{false};
thread_local bool tExempt = false;  // constant-initialized: safe inside malloc at thread start

// Numbers the allocation; true for the one to fail.
[[maybe_unused]] bool FailThisOne() noexcept {
  if (!gArmed.load(std::memory_order_relaxed) || tExempt) return false;
  const uint64_t number = gCounted.fetch_add(1) + 1;
  if (number != gFailAt.load(std::memory_order_relaxed)) return false;
  gInjected.store(true);
  return true;
}

}  // namespace

void Arm(uint64_t failAt) noexcept {
  gCounted.store(0);
  gFailAt.store(failAt);
  gInjected.store(false);
  gArmed.store(true);
}

uint64_t Counted() noexcept { return gCounted.load(); }

bool Injected() noexcept { return gInjected.load(); }

void ExemptThisThread() noexcept { tExempt = true; }

}  // namespace oxcore::injection

using oxcore::injection::FailThisOne;

extern "C" {

void* __wrap_malloc(size_t size) {
  if (FailThisOne()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  if (FailThisOne()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size) {
  if (size != 0 && FailThisOne()) {
    errno = ENOMEM;
    return nullptr;  // the old block stays
  }
  return __real_realloc(block, size);
}

void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (FailThisOne()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return __real_mmap(address, length, protection, flags, fd, offset);
}

// Under the thread sanitizer its runtime owns thread creation and global operator new (it must see
// every thread start and every block it hands out): those are left to it, and only the C-heap and
// page allocations reached through the wraps above are failed there.
#if !defined(OXCORE_TEST_TSAN)

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (FailThisOne()) return EAGAIN;
  return real(thread, attributes, start, argument);
}

#endif  // !OXCORE_TEST_TSAN

}  // extern "C"

#if !defined(OXCORE_TEST_TSAN)

namespace {

void* New(std::size_t size) {
  if (FailThisOne()) throw std::bad_alloc();
  void* block = __real_malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NewNoThrow(std::size_t size) noexcept {
  if (FailThisOne()) return nullptr;
  return __real_malloc(size == 0 ? 1 : size);
}

void* NewAligned(std::size_t size, std::align_val_t alignment) {
  if (FailThisOne()) throw std::bad_alloc();
  void* block = nullptr;
  const std::size_t align = static_cast<std::size_t>(alignment);
  if (posix_memalign(&block, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) !=
      0)
    throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return New(size); }
void* operator new[](std::size_t size) { return New(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return NewAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return NewAligned(size, alignment);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

#endif  // !OXCORE_TEST_TSAN
