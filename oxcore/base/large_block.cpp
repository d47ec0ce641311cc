#include "oxcore/base/large_block.h"

#include <atomic>
#include <cstdint>

namespace oxcore::base {

namespace {

// A kept block: its address, reservation and usable bytes, published whole through one pointer to
// a record inside the block itself (the first bytes of its usable part).
struct KeptRecord {
  std::size_t reserved;
  std::size_t committed;
};

std::atomic<KeptRecord*> gKept[kKeptBlocks];

std::size_t RoundUp(std::size_t value, std::size_t step) noexcept {
  return (value + step - 1) / step * step;
}

}  // namespace

bool ReserveLargeBlock(std::size_t reserve, std::size_t commit, LargeBlock& block) noexcept {
  block = LargeBlock{};
  if (commit > reserve) commit = reserve;
  const std::size_t granule = LargeBlockGranularity();
  if (reserve > SIZE_MAX - granule) return false;
  const std::size_t size = RoundUp(reserve == 0 ? 1 : reserve, granule);
  // A kept block that is large enough is taken; one too small goes back to the system.
  for (auto& slot : gKept) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    KeptRecord* kept = slot.exchange(nullptr, std::memory_order_acquire);
    if (kept == nullptr) continue;
    const KeptRecord record = *kept;
    if (record.reserved >= size) {
      block = LargeBlock{kept, record.reserved, record.committed};
      if (CommitLargeBlock(block, commit)) return true;
      block = LargeBlock{};
    }
    SystemReleaseLargeBlock(kept, record.reserved);
  }
  void* base = SystemReserveLargeBlock(size);
  if (base == nullptr) return false;
  LargeBlock fresh{base, size, 0};
  if (!CommitLargeBlock(fresh, commit)) {
    SystemReleaseLargeBlock(base, size);
    return false;
  }
  block = fresh;
  return true;
}

bool CommitLargeBlock(LargeBlock& block, std::size_t commit) noexcept {
  if (commit <= block.committed) return true;
  if (commit > block.reserved) return false;
  const std::size_t to = RoundUp(commit, LargeBlockGranularity());
  if (!SystemCommitLargeBlock(block.base, block.committed, to)) return false;
  block.committed = to;
  return true;
}

void FreeLargeBlock(const LargeBlock& block) noexcept {
  if (block.base == nullptr) return;
  // Only a small reservation is kept: a large one would hold address space (a quarter of a
  // 32-bit process's for two blocks a peer declared at the serializer's limit) for nothing.
  if (block.committed >= sizeof(KeptRecord) && block.reserved <= kKeptBytes) {
    auto* record = static_cast<KeptRecord*>(block.base);
    record->reserved = block.reserved;
    record->committed = block.committed;
    for (auto& slot : gKept) {
      KeptRecord* empty = nullptr;
      if (slot.compare_exchange_strong(empty, record, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }
  SystemReleaseLargeBlock(block.base, block.reserved);
}

}  // namespace oxcore::base
