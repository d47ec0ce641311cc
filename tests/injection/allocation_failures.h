// Allocation-failure injection for one process: every allocation of the library's C-heap
// functions (malloc, calloc, realloc, reached through the linker's --wrap), of its page
// allocations (mmap), of global operator new and every thread creation (pthread_create) gets a
// number once the injection is armed, and the one numbered `failAt` fails as an exhausted system
// would (a null result, ENOMEM for mmap, std::bad_alloc for a throwing new, EAGAIN for a thread).
// Threads marked exempt are neither counted nor failed. Under the thread sanitizer, whose runtime
// owns thread creation and global operator new, only the C-heap and page allocations are numbered
// and failed.
#pragma once

#include <cstdint>

namespace oxcore::injection {

// Starts numbering allocations from 1; `failAt` 0 only counts.
void Arm(uint64_t failAt) noexcept;
// The allocations numbered so far.
uint64_t Counted() noexcept;
// Whether the allocation numbered `failAt` has been failed.
bool Injected() noexcept;
// The calling thread's allocations are not counted and never fail.
void ExemptThisThread() noexcept;

}  // namespace oxcore::injection
