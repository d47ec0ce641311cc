// Records in memory: a stream on an event loop hands over each record whole, so it is decoded
// from its bytes (on a worker, not on the loop), and what the server sends is encoded into bytes
// that the loop then writes. The bytes on the wire are those of io::Serializer. Not public.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxcore/base/object.h"

namespace oxcore::io {
class IOXMemoryGrant;
}

namespace oxcore::ncomm::detail {

// The value of the record `bytes[0, size)`, autoreleased, decoded with `budget` as
// Serializer::SetRecordBudget sets it and asking `grant` (when given) for its memory beyond the
// first step; raises what Deserialize raises for those bytes.
IOXType* DecodeRecord(const uint8_t* bytes, std::size_t size, uint32_t budget,
                      io::IOXMemoryGrant* grant = nullptr);

// Appends the serialized form of `value` to `out`; raises what Serialize raises (leaving `out` as
// it was) or OXOutOfMemory.
void EncodeRecord(const IOXType* value, std::vector<uint8_t>& out);

}  // namespace oxcore::ncomm::detail
