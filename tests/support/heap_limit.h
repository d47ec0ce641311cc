// Exhausting the C heap of the calling process, for tests of the out-of-memory paths. Use it only
// in a child process (a death test): the memory is never given back.
#pragma once

namespace oxcore::basetest {

// Whether the C++ runtime of this backend can still throw once the heap is exhausted. It cannot
// on Win32 (under Wine even a plain `throw 1` then overflows the stack), so tests skip there.
bool ThrowsOnAnExhaustedHeap();

// Allocates from the C heap until even the smallest request fails. On POSIX the address space is
// first capped a little above its present size, so that this ends quickly.
void ExhaustHeap();

// The backend part of ExhaustHeap: caps the address space where the system allows it.
void CapAddressSpace();

}  // namespace oxcore::basetest
