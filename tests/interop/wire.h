// The wire exchange between two processes of different pointer widths: a table of values of
// every serializable kind, its serialized bytes, and length-prefixed frames on a channel.
//
// Used by oxcore_wire_peer (the peer process) and by the test that talks to it, so both ends
// build the same table from the same code; only the width of the process differs.
#pragma once

#include <cstdint>
#include <vector>

#include "oxcore/base/object.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"

namespace oxcore::wire {

using Bytes = std::vector<uint8_t>;

// Frames above this size are refused: a frame's length comes from the other process.
constexpr uint32_t kMaxFrame = 1u << 20;

// Every kind of value the serializer writes, at the edges of its ranges: numbers about the 32-bit
// limits, doubles bit by bit, texts beyond the basic plane and longer than the serializer's stack
// buffer, data of every padding, dates, nested lists and maps large enough that their order
// shows. A list, autoreleased.
IOXType* Values();

// The serialized bytes of one value.
Bytes Encode(const IOXType* value);
// The one value that `bytes` hold, autoreleased. Bytes left over raise OXIllegalArgument.
IOXType* Decode(const Bytes& bytes);

// A frame: the payload's length as a big-endian word, then the payload.
void WriteFrame(io::IOXChannel* channel, const Bytes& payload);
// The next frame's payload; a length above kMaxFrame raises OXIllegalArgument, a stream that ends
// inside the frame io::OXEndOfFile.
Bytes ReadFrame(io::IOXBufferedReader* reader);

}  // namespace oxcore::wire
