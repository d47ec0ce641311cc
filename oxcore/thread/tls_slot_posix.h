// The POSIX backend's fast read of the calling thread's record (included by tls.h): a C++
// thread_local pointer beside the pthread key, set when the record is made or disposed. The key
// stays the record's owner (its destructor disposes the record when the thread ends).
#pragma once

namespace oxcore::thread::tls {

inline thread_local void* tRecord = nullptr;

inline void* Cached() noexcept { return tRecord; }
inline void Cache(void* record) noexcept { tRecord = record; }
inline void UseIndex(Index) noexcept {}

// A token of the calling thread, distinct from every other live thread's and needing no record:
// the address of its slot.
inline const void* ThreadToken() noexcept { return &tRecord; }

}  // namespace oxcore::thread::tls
