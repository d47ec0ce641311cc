#include "oxcore/util/encoding.h"

#include <algorithm>

#include "oxcore/data/string.h"
#include "oxcore/util/encoding_internal.h"

namespace oxcore::util {

using encoding_detail::Limit;
using encoding_detail::Store;

const ASCII* ASCII::Instance() {
  static base::Immortal<ASCII> instance;
  return instance.get();
}

data::IOXString* ASCII::Name() const {
  static data::IOXString* const name = data::Literal("US-ASCII");
  return name;
}

int32_t ASCII::Encode(const unichar* source, int32_t count, uint8_t replacement,
                      uint8_t* destination, int32_t capacity, int32_t* written) const {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  const uint32_t limit = Limit(capacity);
  int32_t i = 0;
  uint32_t produced = 0;
  for (; i < count; ++i) {
    const unichar unit = source[i];
    uint8_t byte;
    if (unit <= 127) {
      byte = static_cast<uint8_t>(unit);
    } else if (replacement != 0) {
      byte = replacement;
    } else {
      break;  // not representable without a replacement
    }
    if (destination != nullptr) {
      if (produced >= limit) break;
      destination[produced] = byte;
    }
    ++produced;
  }
  Store(written, static_cast<int32_t>(produced));
  return i;
}

int32_t ASCII::Decode(const uint8_t* source, int32_t count, unichar* destination, int32_t capacity,
                      int32_t* written) const {
  if (source == nullptr || count <= 0) {
    Store(written, 0);
    return 0;
  }
  if (destination == nullptr) {
    Store(written, count);
    return count;
  }
  // Bytes 0x80 to 0xFF are not rejected: they become U+0080 to U+00FF.
  const int32_t n = static_cast<int32_t>(std::min(static_cast<uint32_t>(count), Limit(capacity)));
  for (int32_t i = 0; i < n; ++i) destination[i] = source[i];
  Store(written, n);
  return n;
}

}  // namespace oxcore::util
