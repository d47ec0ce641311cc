// Finds where one serialized value (a record of a remote-call stream) ends in the bytes received
// so far, without decoding it and without allocating: it walks the type ids, lengths and counts
// already buffered and skips the payloads. A connection can so read whatever arrives into its
// buffer and decode a record from memory only once all of it is there.
//
// The framer applies the decoder's own limits (Serializer::kMaxNesting, kMaxLength, a negative
// count, an unknown type id, and the record budget on the stream's bytes as
// Serializer::SetRecordBudget counts them), so a record it finds complete is one that Deserialize
// reads in exactly RecordSize() bytes, and a prefix it refuses is one on which Deserialize raises
// (not OXEndOfFile). Decoding may still refuse a complete record: its text may not be UTF-8, and
// the decoder's budget also bounds the memory that decoding allocates.
//
// Scanning resumes where it stopped: each call looks at each byte at most once, plus the head of a
// field that was not complete before, so a record that trickles in costs linear time.
//
//   io::RecordFramer framer;            // holds no memory beyond itself
//   framer.Reset(budget);
//   switch (framer.Scan(bytes, size)) { case io::RecordFramer::kComplete: ... }
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxcore/io/serializer.h"

namespace oxcore::io {

class RecordFramer {
 public:
  enum Status {
    kNeedMore,    // no fault so far; at least Needed() more bytes before the record can end
    kComplete,    // the record is the first RecordSize() bytes
    kInvalid,     // the bytes cannot be a value: decoding them raises
    kOverBudget,  // the record takes more than the budget: decoding raises before reading it
  };

  RecordFramer() noexcept { Reset(0); }

  // Starts a new record of at most `budget` bytes on the stream (0: only the decoder's limits).
  void Reset(uint32_t budget) noexcept;

  // Scans `record[0, size)`, the bytes of the record received so far (the same bytes as before
  // plus what arrived since; the buffer may have moved). Once the result is not kNeedMore, later
  // calls return it again without looking at the bytes.
  Status Scan(const uint8_t* record, std::size_t size) noexcept;

  // The record's bytes once kComplete.
  std::size_t RecordSize() const noexcept { return at_; }
  // While kNeedMore: the least number of bytes still to come before the record can end (at least
  // 1), counted from the size given to the last Scan. Lets a reader size its buffer for a long
  // text or data payload whose length is known.
  std::size_t Needed() const noexcept { return needed_; }
  // The bytes of values finished so far (for kInvalid and kOverBudget: where the fault is).
  std::size_t Scanned() const noexcept { return at_; }

  // An upper bound of the bytes that decoding the values scanned so far requests from the heap
  // (objects, texts, blocks and the arrays of lists and maps). A list or map counts the array its
  // declared count reserves as soon as its head is scanned.
  uint64_t DecodedBytes() const noexcept { return decoded_; }

  // What the decoder's objects cost, as DecodedBytes counts them: every value is one object of at
  // most kObjectBytes, a text also its UTF-16 units (at most one per UTF-8 byte), data its padded
  // bytes, a list kListSlotBytes per declared element and a map kMapEntryBytes per declared entry
  // (room for the containers' arrays, which at most double as elements arrive).
  static constexpr uint64_t kObjectBytes = 64;
  static constexpr uint64_t kListSlotBytes = 2 * sizeof(void*);
  static constexpr uint64_t kMapEntryBytes = 96;

 private:
  Status Stop(Status status) noexcept {
    status_ = status;
    return status;
  }

  // Values still expected at each level of nesting: level 0 is the record itself (1 value), level
  // d the elements of the list or map opened at level d - 1 (a map's keys and values both count).
  uint32_t remaining_[Serializer::kMaxNesting + 1];
  int32_t depth_ = 0;
  std::size_t at_ = 0;      // where the next value's type id starts
  std::size_t needed_ = 4;  // kNeedMore: bytes still missing
  uint32_t budget_ = 0;
  uint64_t decoded_ = 0;
  Status status_ = kNeedMore;
};

}  // namespace oxcore::io
