// The POSIX backend's fast read of the calling thread's record (included by tls.h): a C++
// thread_local pointer beside the pthread key, set when the record is made or disposed. The key
// stays the record's owner (its destructor disposes the record when the thread ends).
#pragma once

#include "oxcore/base/cxx_standard.h"

namespace oxcore::thread::tls {

inline thread_local void* tRecord = nullptr;

inline void* Cached() noexcept { return tRecord; }
inline void Cache(void* record) noexcept { tRecord = record; }
// Takes a tls::Index (unsigned long) by its type, so that this header compiles alone.
inline void UseIndex(unsigned long) noexcept {}

// A token of the calling thread, distinct from every other live thread's and needing no record:
// the address of its slot.
inline const void* ThreadToken() noexcept { return &tRecord; }

}  // namespace oxcore::thread::tls
