// Replaces the global operator new and delete of the benchmark programs so that allocations the
// library makes with `new` (the hash table's entries and buckets, standard containers) are
// counted too: base::HeapAllocationCount sees only the library's own allocation functions.
// Counts are per thread, like the library's. Over-aligned forms are left to the runtime.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/loop.h"

namespace {

thread_local uint64_t tNewCount = 0;

void* Allocate(std::size_t size) {
  ++tNewCount;
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* AllocateNoThrow(std::size_t size) noexcept {
  ++tNewCount;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace oxbench {

uint64_t OperatorNewCount() noexcept { return tNewCount; }

}  // namespace oxbench

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
