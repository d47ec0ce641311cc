#include "oxcore/io/record_framer.h"

#include "oxcore/io/byte_order.h"

namespace oxcore::io {

namespace {

constexpr uint64_t RoundUp4(uint32_t value) noexcept { return (uint64_t{value} + 3) / 4 * 4; }

}  // namespace

void RecordFramer::Reset(uint32_t budget) noexcept {
  remaining_[0] = 1;
  depth_ = 0;
  at_ = 0;
  needed_ = 4;
  budget_ = budget;
  decoded_ = 0;
  status_ = kNeedMore;
}

RecordFramer::Status RecordFramer::Scan(const uint8_t* record, std::size_t size) noexcept {
  if (status_ != kNeedMore) return status_;
  // Ends past the budget are compared as 64-bit numbers, so no sum below can wrap.
  const uint64_t budget = budget_ != 0 ? budget_ : UINT64_MAX;
  for (;;) {
    while (depth_ > 0 && remaining_[depth_] == 0) --depth_;
    if (depth_ == 0 && remaining_[0] == 0) {
      needed_ = 0;
      return Stop(kComplete);
    }
    const std::size_t available = size - at_;
    // The head of the next value: its id and, for all but null, the first word.
    if (at_ + uint64_t{4} > budget) return Stop(kOverBudget);
    if (available < 4) {
      needed_ = 4 - available;
      return kNeedMore;
    }
    const uint32_t id = LoadBigEndian32(record + at_);
    if (id > kTypeDate) return Stop(kInvalid);
    // As the decoder does, a list or map too deep is refused on its id alone.
    if ((id == kTypeList || id == kTypeMap) && depth_ >= Serializer::kMaxNesting)
      return Stop(kInvalid);
    uint64_t length = 4;  // the whole value, unless it is a list or a map
    uint64_t cost = kObjectBytes;
    uint32_t elements = 0;  // values of an opened list or map
    if (id != kTypeNull) {
      if (at_ + uint64_t{8} > budget) return Stop(kOverBudget);
      if (available < 8) {
        needed_ = 8 - available;
        return kNeedMore;
      }
      const uint32_t word = LoadBigEndian32(record + at_ + 4);
      switch (id) {
        case kTypeInt32:
        case kTypeBool:
          length = 8;
          break;
        case kTypeDouble:
        case kTypeInt64:
        case kTypeDate:
          length = 12;
          break;
        case kTypeString:
        case kTypeData:
          if (word > Serializer::kMaxLength) return Stop(kInvalid);
          length = 8 + RoundUp4(word);
          cost += id == kTypeString ? 2 * uint64_t{word} : RoundUp4(word);
          break;
        default: {  // kTypeList, kTypeMap
          const auto count = static_cast<int32_t>(word);
          if (count < 0) return Stop(kInvalid);
          const uint64_t least = id == kTypeList ? 4 : 8;
          if (count > 0 && budget_ != 0 && uint64_t(count) > (budget - at_ - 8) / least)
            return Stop(kOverBudget);
          length = 8;
          elements = id == kTypeList ? uint32_t(count) : 2 * uint32_t(count);
          cost += uint64_t(count) * (id == kTypeList ? kListSlotBytes : kMapEntryBytes);
          break;
        }
      }
    }
    if (at_ + length > budget) return Stop(kOverBudget);
    if (available < length) {
      needed_ = static_cast<std::size_t>(length - available);
      return kNeedMore;
    }
    at_ += static_cast<std::size_t>(length);
    decoded_ += cost;
    --remaining_[depth_];
    if (elements > 0) remaining_[++depth_] = elements;
  }
}

}  // namespace oxcore::io
