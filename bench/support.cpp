#include "bench/support.h"

#include <cstring>

#include "oxcore/base/exception.h"

namespace oxbench {

NullChannel* NullChannel::New() { return new NullChannel(); }

int32_t NullChannel::Read(void*, int32_t) { return 0; }

int32_t NullChannel::Write(const void*, int32_t count) {
  if (count > 0) written_ += static_cast<uint64_t>(count);
  return count;
}

MemoryChannel* MemoryChannel::New() { return new MemoryChannel(); }

int32_t MemoryChannel::Read(void* buffer, int32_t count) {
  int32_t available = end_ - start_;
  int32_t n = count < available ? count : available;
  if (n <= 0) return 0;
  std::memcpy(buffer, bytes_ + start_, static_cast<std::size_t>(n));
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
  return n;
}

int32_t MemoryChannel::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (count > kCapacity - end_) oxcore::base::ThrowIllegalState("MemoryChannel full");
  std::memcpy(bytes_ + end_, buffer, static_cast<std::size_t>(count));
  end_ += count;
  return count;
}

}  // namespace oxbench
