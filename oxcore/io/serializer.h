// The value serializer: writes the library's values to a buffered writer and reads them back
// from a buffered reader.
//
// One value on the stream is its type id (unsigned 32-bit) followed by its payload; every integer
// is big-endian, text is UTF-8, and text and data are padded with zero bytes to a multiple of four
// (the pad is skipped unread on input). A reader finds the end of a value only by parsing it.
//
//   id  type          payload                                   read back as
//   0   kTypeNull     none                                      the shared Nil
//   1   kTypeInt32    IntValue (4 bytes)                        Int (NewInt of the signed value)
//   2   kTypeBool     1 or 0 (4 bytes)                          shared true if non-zero, else false
//   3   kTypeDouble   IEEE 754 binary64 bits (8 bytes)          NewDouble; a zero is 8 zero bytes
//   4   kTypeString   byte length n, n UTF-8 bytes, pad         a new string
//   5   kTypeData     byte length n, n bytes, pad               a new Data
//   6   kTypeList     count c, c values                         a new MutableList
//   7   kTypeMap      count c, c (key value, value value) pairs  a new MutableMap, first value wins
//   8   kTypeInt64    Int64Value (8 bytes)                      Int (NewInt of the signed value)
//   9   kTypeDate     Milliseconds, signed (8 bytes)            Date of milliseconds / 1000.0
//
// Numbers: a double (IsDouble) is kTypeDouble, carrying every value bit-exactly (subnormals,
// infinities, NaN payloads) except that a zero of either sign is written as +0.0, and eight zero
// bytes read back as the shared zero (the cached Int 0, which writes back as kTypeInt32). Other
// numbers are kTypeInt64 when Is64Bit, else kTypeInt32 (a Uint of 3000000000 is its low 32 bits
// and reads back as the Int -1294967296).
//
// Limits, so that a bad or hostile peer cannot exhaust the stack or memory:
// - lists and maps nest at most kMaxNesting levels (a top-level list is level 1);
// - a text or data payload is at most kMaxLength bytes, checked before anything is allocated or
//   read;
// - a list or map count reserves room for at most kMaxReservedCount elements up front; the
//   container grows as elements actually arrive, so a huge count on a short stream ends in
//   OXEndOfFile, not in a huge allocation (one longer list at a time, and not those inside it,
//   reserves address space for its count, whose pages it takes only as its array grows);
// - a text or data payload of up to kTrustedLength bytes is read into one block of its size; a
//   longer one starts in a block of kTrustedLength bytes that doubles only once the bytes before
//   have arrived, so memory follows what the peer actually sent (a data payload's block is
//   address space reserved for its length whose pages are taken as it doubles, so it is never
//   copied: data/data.h);
// - optionally, a record budget (SetRecordBudget) bounds what one Deserialize may cost: both the
//   bytes it consumes and the memory its decoding allocates, each block counted at the size asked
//   for plus kBlockOverhead for the heap's own record and rounding (a block that grows counts
//   every size it takes); memory is counted through the calling thread's allocation counters
//   (base/allocators.h), so it covers every object and array that decoding makes;
// - optionally, a memory grant (SetMemoryGrant) is asked for the memory of a value beyond its
//   first kGrantStep bytes, in steps of at least kGrantStep, before decoding goes on: a server
//   shares one memory budget between the records of all its connections that way.
//
// Failures (all of the OXException family):
// - Serialize: a null value or element OXNullPtr; an object of no serializable kind
//   OXIllegalArgument "OXSerialize unknown Type: %@"; a limit exceeded OXIllegalArgument. These
//   are found before anything of a list or map is written, so a refused value leaves the writer
//   untouched.
// - Deserialize: an id above 9 OXException "%s: Unknown type id: %d" (the id as signed); a
//   negative count OXIllegalArgument "size < 0"; a limit exceeded OXException (the budget:
//   "%s: record exceeds the budget of %u bytes", raised before the bytes beyond it are read, so
//   the stream is left inside the record and cannot be read on); text that the
//   UTF-8 decoder cannot decode OXIllegalArgument "decode failed"; a stream ending inside a
//   value OXEndOfFile "<End Of File>". The partly built value is released.
// - Channel failures pass through unchanged; memory exhaustion raises OXOutOfMemory.
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/base/value_kind.h"
#include "oxcore/io/buffered.h"

namespace oxcore {
namespace data {
class IOXString;
class UTF16String;
class IOXData;
class IOXList;
class IOXMap;
}  // namespace data
namespace util {
class IOXEncoding;
}

namespace io {

// Type ids of the serialized form.
enum SerializedType : uint32_t {
  kTypeNull = 0,
  kTypeInt32 = 1,
  kTypeBool = 2,
  kTypeDouble = 3,
  kTypeString = 4,
  kTypeData = 5,
  kTypeList = 6,
  kTypeMap = 7,
  kTypeInt64 = 8,
  kTypeDate = 9,
};

// Grants the memory that decoding one value takes beyond its first Serializer::kGrantStep bytes.
// Grant may wait for memory to be given back; it raises (any exception) to refuse the value, which
// the serializer then abandons (the partly built value is released) with the exception unchanged.
// Whoever grants learns from GrantedMemory what to take back once the value is gone.
class IOXMemoryGrant {
 public:
  virtual void Grant(uint64_t bytes) = 0;

 protected:
  ~IOXMemoryGrant() = default;
};

class IOXSerializer : public IOXType {
 public:
  // Appends the value's serialized form to the writer; does not flush. Returns this serializer.
  virtual IOXSerializer* Serialize(const IOXType* value) = 0;
  // The next value from the reader, autoreleased.
  virtual IOXType* Deserialize() = 0;
  // Flushes the writer.
  virtual void Flush() = 0;
};

class Serializer final : public IOXSerializer {
 public:
  static constexpr int32_t kMaxNesting = 512;
  static constexpr uint32_t kMaxLength = 256u * 1024u * 1024u;
  static constexpr int32_t kMaxReservedCount = 1024;
  static constexpr uint32_t kTrustedLength = 64u * 1024u;
  // Texts of up to this many encoded bytes are converted in a buffer on the stack; longer ones
  // use one heap buffer sized in steps of this many bytes.
  static constexpr int32_t kStackBufferBytes = 512;
  // Writers of at least this capacity are filled in place.
  static constexpr int32_t kInPlaceCapacity = 64;
  // What the budget counts for each block beyond the bytes asked for, and the step of grants.
  static constexpr uint32_t kBlockOverhead = 24;
  static constexpr uint32_t kGrantStep = 256u * 1024u;

  // A serializer over `reader` and `writer` (both retained, either null raises OXNullPtr), using
  // UTF-8 for every string; autoreleased.
  static Serializer* Create(IOXBufferedReader* reader, IOXBufferedWriter* writer);

  IOXSerializer* Serialize(const IOXType* value) override;
  IOXType* Deserialize() override;
  void Flush() override;

  // The next value as an owned reference: the step behind Deserialize.
  IOXType* InternalDeserialize();

  // At most `bytes` of the stream (type ids, lengths, payloads and pads), and at most `bytes` of
  // memory allocated by decoding, for each value that Deserialize reads; 0, the default, sets no
  // budget beyond the limits above.
  Serializer* SetRecordBudget(uint32_t bytes) noexcept;
  uint32_t GetRecordBudget() const noexcept { return budget_; }
  // Asks `grant` (borrowed, null for none) for the memory of each value read beyond its first
  // kGrantStep bytes. GrantedMemory: what was granted for the value being read, or the last one
  // read (0 before the first grant of each value).
  Serializer* SetMemoryGrant(IOXMemoryGrant* grant) noexcept;
  uint64_t GrantedMemory() const noexcept { return granted_; }
  // The memory that decoding the value being read, or the last one read, has allocated so far, as
  // the budget counts it; 0 unless a budget or a grant is set.
  uint64_t DecodedMemory() const noexcept;

  IOXBufferedReader* Reader() const noexcept { return reader_; }  // borrowed
  IOXBufferedWriter* Writer() const noexcept { return writer_; }  // borrowed

 private:
  Serializer(IOXBufferedReader* reader, IOXBufferedWriter* writer) noexcept;
  ~Serializer() override;

  void Check(const IOXType* value, base::ValueKind kind, int32_t depth) const;
  void CheckElement(const IOXType* value, int32_t depth) const;
  void CheckElements(IOXType* const* values, int32_t count, int32_t depth) const;
  void Put(const void* bytes, int32_t count);
  void PutHeader(uint32_t id, uint32_t word);
  void PutHeader64(uint32_t id, uint64_t value);
  void CheckBeforeSending();
  void WriteValue(const IOXType* value, base::ValueKind kind, int32_t depth);
  void WriteElement(const IOXType* value, int32_t depth);
  template <class Number>
  void WriteInteger(const Number* number);
  void WriteString(const data::IOXString* string, base::ValueKind kind);
  void WriteStringBuffered(const data::IOXString* string);
  bool PutASCIIText(const data::UTF16String* string);
  int32_t PutASCIITexts(IOXType* const* values, int32_t first, int32_t count);
  void WriteData(const data::IOXData* data);
  void WriteList(const data::IOXList* list, base::ValueKind kind, int32_t depth);
  void WriteMap(const data::IOXMap* map, base::ValueKind kind, int32_t depth);
  void WritePadding(uint32_t length);

  IOXType* ReadValue(int32_t depth);
  IOXType* ReadElement(int32_t depth, const uint8_t*& at, const uint8_t*& end);
  IOXType* ReadValueByFields(int32_t depth);
  void LookAtBuffer(const uint8_t*& at, const uint8_t*& end) const noexcept;
  bool TakeInPlace(uint32_t bytes, const uint8_t*& at);
  IOXType* ReadString();
  IOXType* ReadStringGathered(uint32_t length, uint32_t padded);
  IOXType* ReadData();
  IOXType* ReadList(int32_t depth, int32_t count);  // the count read already
  IOXType* ReadMap(int32_t depth, int32_t count);
  uint32_t ReadWord();
  uint64_t ReadDoubleWord();
  uint32_t ReadLength();
  const uint8_t* TakeBuffered(uint32_t padded);
  void Take(uint32_t bytes);
  void TakeElements(int32_t count, uint32_t leastBytes);
  void UpdateMetering() noexcept;
  void Meter(uint64_t coming);
  [[noreturn]] void ThrowOverBudget() const;

  IOXBufferedReader* reader_;           // owned
  IOXBufferedWriter* writer_;           // owned
  const util::IOXEncoding* encoding_;   // owned (the immortal UTF-8 encoding)
  BufferedReader* inReader_;            // reader_ when it is the library's, read in place
  BufferedWriter* inWriter_;            // writer_ when it is the library's, filled in place
  const IOXType* unchecked_ = nullptr;  // the list or map being written, not yet checked
  base::ValueKind uncheckedKind_ = base::ValueKind::kOther;
  int32_t start_ = 0;        // the writer's Pending() when it began
  uint32_t budget_ = 0;      // 0: none
  bool metered_ = false;     // a budget or a grant: bytes and memory are counted
  uint64_t limit_ = 0;       // the budget, or no bound
  uint64_t taken_ = 0;       // bytes of the value being read, counted when metered
  uint64_t memoryRoom_ = 0;  // memory the value may take before Meter is asked
  uint64_t startBytes_ = 0;  // the thread's allocation counters when it began
  uint64_t startCount_ = 0;
  uint64_t granted_ = 0;             // granted for the value being read
  IOXMemoryGrant* grant_ = nullptr;  // borrowed
  // A list being read has address space for its whole count (ReadList): the lists inside it do
  // not, so a peer's nested counts hold at most one such reservation beyond what has arrived.
  bool listInPlace_ = false;
};

}  // namespace io
}  // namespace oxcore
