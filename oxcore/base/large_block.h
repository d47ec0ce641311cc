// Large blocks: address space reserved from the system for a block that grows in place, its
// pages made usable only as they are asked for, so that a block can follow the bytes that arrive
// without ever being copied. A block given back is kept for the next reservation while it is
// small enough (at most kKeptBlocks blocks of at most kKeptBytes reserved, process-wide,
// without a lock), so that its pages need not be faulted in again; others go back to the system.
// Nothing here raises: failures are reported, and the caller falls back to the C heap.
#pragma once

#include "oxcore/base/cxx_standard.h"

#include <cstddef>

namespace oxcore::base {

struct LargeBlock {
  void* base = nullptr;       // aligned to the system's allocation granularity; null: none
  std::size_t reserved = 0;   // bytes of address space from base
  std::size_t committed = 0;  // bytes usable from base (at most reserved)
};

inline constexpr int kKeptBlocks = 2;
inline constexpr std::size_t kKeptBytes = 16u * 1024u * 1024u + 64u * 1024u;

// A block of at least `reserve` bytes whose first `commit` (at most `reserve`) are usable; their
// contents are unspecified (a kept block brings its old bytes). False when the system has no room
// (`block` is left empty).
bool ReserveLargeBlock(std::size_t reserve, std::size_t commit, LargeBlock& block) noexcept;
// Makes at least the first `commit` bytes (at most the reservation) usable; false, with the block
// unchanged, when the system refuses.
bool CommitLargeBlock(LargeBlock& block, std::size_t commit) noexcept;
// Gives the block back (kept or returned to the system); an empty block is ignored.
void FreeLargeBlock(const LargeBlock& block) noexcept;

// The backends' part (large_block_posix.cpp, large_block_win32.cpp): reserve `size` bytes (a
// multiple of LargeBlockGranularity) with none usable, make [base, base + to) usable given that
// [base, base + from) is, and return the whole reservation.
std::size_t LargeBlockGranularity() noexcept;
void* SystemReserveLargeBlock(std::size_t size) noexcept;
bool SystemCommitLargeBlock(void* base, std::size_t from, std::size_t to) noexcept;
void SystemReleaseLargeBlock(void* base, std::size_t size) noexcept;

}  // namespace oxcore::base
