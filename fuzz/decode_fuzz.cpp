// Fuzz target: the value decoder through the buffered reader, as a connection reads a record.
// Whatever decodes must encode, and its encoding must decode again to an equal value of the same
// encoded length (maps may come back in another order, since the order follows insertion).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"

using namespace oxcore;

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

// The first value of `bytes`, or null when they do not decode; `required` aborts instead.
IOXType* Decode(const uint8_t* bytes, std::size_t size, bool required) {
  Ref<fuzz::MemoryChannel> in = Ref<fuzz::MemoryChannel>::Adopt(fuzz::MemoryChannel::New(bytes, size));
  Ref<fuzz::MemoryChannel> out = Ref<fuzz::MemoryChannel>::Adopt(fuzz::MemoryChannel::New(nullptr, 0));
  io::Serializer* serializer = io::Serializer::Create(io::BufferedReader::Create(in, 8192),
                                                      io::BufferedWriter::Create(out, 8192));
  serializer->SetRecordBudget(1u << 20);
  try {
    return serializer->Deserialize();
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
  IOXType* first = Decode(data, size, false);
  if (first == nullptr) return 0;
  const fuzz::Bytes encoded = fuzz::Serialized(first);
  IOXType* second = Decode(encoded.data(), encoded.size(), true);
  if (!first->Equals(second) || !second->Equals(first)) Broken("the value changed");
  if (fuzz::Serialized(second).size() != encoded.size()) Broken("the encoded length changed");
  return 0;
}
