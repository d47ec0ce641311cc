// The Win32 backend's fast read of the calling thread's record (included by tls.h): the record
// lives in a TlsAlloc slot, and a slot below 64 is an element of the thread's TlsSlots array in
// its thread environment block (at fs:[0xE10] on 32-bit Windows, gs:[0x1480] on 64-bit Windows,
// the same under Wine), which is what TlsGetValue reads; reading it in place costs one load and no
// call. (MinGW's thread_local is emulated through a library call per access, several times slower
// than this.) Higher slots, and any lookup before the index exists, take the slow path through
// TlsGetValue.
#pragma once

#include "oxcore/base/cxx_standard.h"

namespace oxcore::thread::tls {

// The slot index once it is allocated and below 64; 64 (no fast read) until then.
extern unsigned long gFastIndex;

inline void* Cached() noexcept {
  const unsigned long index = gFastIndex;
  if (index >= 64) return nullptr;
  void* value;
#if defined(__x86_64__)
  asm volatile("movq %%gs:0x1480(,%1,8), %0"
               : "=r"(value)
               : "r"(static_cast<unsigned long long>(index)));
#else
  asm volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(value) : "r"(index));
#endif
  return value;
}
// The slot itself is the cache: TlsSetValue already stored the record.
inline void Cache(void*) noexcept {}
// Makes Cached() read the slot of `index` (the records' index, allocated once; a tls::Index,
// named by its type so that this header compiles alone).
inline void UseIndex(unsigned long index) noexcept { gFastIndex = index < 64 ? index : 64; }

// A token of the calling thread, distinct from every other live thread's and needing no record:
// the address of its thread environment block (its self pointer, fs:[0x18] or gs:[0x30]).
inline const void* ThreadToken() noexcept {
  void* block;
#if defined(__x86_64__)
  asm("movq %%gs:0x30, %0" : "=r"(block));
#else
  asm("movl %%fs:0x18, %0" : "=r"(block));
#endif
  return block;
}

}  // namespace oxcore::thread::tls
