#include "oxcore/io/serializer.h"

#include <typeinfo>

#include "oxcore/base/exception.h"
#include "oxcore/util/encoding.h"

namespace oxcore::io {

// The library's own reader and writer are read and filled in place; the test is made once, here,
// never on the way of a value. A writer of fewer than kInPlaceCapacity bytes is always called:
// in place, every piece of a value must be smaller than the capacity, as Write requires.
Serializer::Serializer(IOXBufferedReader* reader, IOXBufferedWriter* writer) noexcept
    : reader_(Retain(reader)),
      writer_(Retain(writer)),
      encoding_(Retain(util::UTF8::Instance())),
      inReader_(typeid(*reader) == typeid(BufferedReader) ? static_cast<BufferedReader*>(reader)
                                                          : nullptr),
      inWriter_(typeid(*writer) == typeid(BufferedWriter) &&
                        static_cast<BufferedWriter*>(writer)->Capacity() >= kInPlaceCapacity
                    ? static_cast<BufferedWriter*>(writer)
                    : nullptr) {}

Serializer::~Serializer() {
  Release(encoding_);
  Release(writer_);
  Release(reader_);
}

Serializer* Serializer::Create(IOXBufferedReader* reader, IOXBufferedWriter* writer) {
  if (reader == nullptr || writer == nullptr) base::ThrowNullPtr();
  return AutoRelease(new Serializer(reader, writer));
}

void Serializer::Flush() { writer_->Flush(); }

}  // namespace oxcore::io
