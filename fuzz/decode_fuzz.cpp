// Fuzz target: the value decoder through the buffered reader, as a connection reads a record.
// Whatever decodes must encode, and its encoding must decode again to an equal value of the same
// encoded length (maps may come back in another order, since the order follows insertion). The
// record framer must agree with the decoder on every input: it needs more bytes wherever the
// decoder runs out of them, refuses only what the decoder refuses, frames whatever decodes, and
// the record it finds complete decodes by itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/record_framer.h"
#include "oxcore/io/serializer.h"

using namespace oxcore;

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

constexpr uint32_t kBudget = 1u << 20;

// The first value of `bytes`, or null when they do not decode (`ended`: they ended inside it);
// `required` aborts instead.
IOXType* Decode(const uint8_t* bytes, std::size_t size, bool required, bool* ended = nullptr) {
  Ref<fuzz::MemoryChannel> in =
      Ref<fuzz::MemoryChannel>::Adopt(fuzz::MemoryChannel::New(bytes, size));
  Ref<fuzz::MemoryChannel> out =
      Ref<fuzz::MemoryChannel>::Adopt(fuzz::MemoryChannel::New(nullptr, 0));
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(in, 8192),
                                                      io::BufferedWriter::Create(out, 8192));
  serializer->SetRecordBudget(kBudget);
  try {
    return serializer->Deserialize();
  } catch (const io::OXEndOfFile&) {
    if (required) Broken("the encoding of a decoded value ends early");
    if (ended != nullptr) *ended = true;
    return nullptr;
  } catch (const base::OXException& failure) {
    if (required) {
      if (const data::IOXString* message = failure.Message())
        std::fprintf(stderr, "%s\n", message->UTF8String());
      Broken("the encoding of a decoded value does not decode");
    }
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  base::AutoReleaseScope pool;
  bool ended = false;
  IOXType* first = Decode(data, size, false, &ended);
  io::RecordFramer framer;
  framer.Reset(kBudget);
  const io::RecordFramer::Status framed = framer.Scan(data, size);
  // (A text that is not UTF-8 fails to decode before the record's end has arrived: the framer,
  // which does not look into texts, still waits for the end then.)
  if (ended && framed != io::RecordFramer::kNeedMore)
    Broken("the decoder ran out of bytes where the framer did not");
  if ((framed == io::RecordFramer::kInvalid || framed == io::RecordFramer::kOverBudget) && ended)
    Broken("the framer refused what the decoder waits for");
  if (first != nullptr && framed != io::RecordFramer::kComplete)
    Broken("a decoded value was not framed");
  if (framed == io::RecordFramer::kComplete && first == nullptr &&
      Decode(data, framer.RecordSize(), false, &ended) == nullptr && ended)
    Broken("a framed record ends early");
  if (first == nullptr) return 0;
  const fuzz::Bytes encoded = fuzz::Serialized(first);
  IOXType* second = Decode(encoded.data(), encoded.size(), true);
  if (!first->Equals(second) || !second->Equals(first)) Broken("the value changed");
  if (fuzz::Serialized(second).size() != encoded.size()) Broken("the encoded length changed");
  return 0;
}
