// ncdump's reader: walks serialized values (or a whole captured stream) byte by byte and tells
// the offset and the wire type of every value, nested ones included.
//
// A stream is what one side of a connection sends: the 8-byte tag ("OXNC" and the protocol
// number), the handshake map, then records. The two sides of a capture may follow each other: a
// new tag may start at any record boundary. Records are named by their shape: "request" [string,
// map], "result" / "error" / "progress" [0 / 1 / 2, map], "closing" (null), else "record".
//
// The values are built as the library's serializer builds them (the first value of a repeated
// map key wins, eight zero bytes of a double are the number 0), with the serializer's limits on
// nesting and lengths; maps keep their wire order (OrderedMap).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxcore/base/object.h"
#include "tools/common/scalar_forms.h"

namespace oxtools {

// Malformed input: where it was found and what was expected there.
// The message is "offset N: expected ...".
class DumpError : public FormError {
 public:
  DumpError(uint64_t offset, const std::string& expected);
};

// One line of the readable dump: a value, or a stream tag.
struct DumpLine {
  uint64_t offset;
  int depth;
  std::string label;  // "[0]", "key", "value", a record kind, or empty
  std::string type;   // "null", "int32", ..., "date", or "tag"
  std::string text;   // the value's text, a container's count, the tag's content
};

// One top-level item: a value or a stream tag.
struct DumpItem {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string kind;                    // "value", "tag", or a record kind in a stream
  oxcore::Ref<oxcore::IOXType> value;  // null for a tag
  std::string tag;                     // the tag's four bytes
  uint32_t protocol = 0;
  std::vector<DumpLine> lines;
};

class Dumper {
 public:
  Dumper(const Bytes& input, bool stream) : input_(input), stream_(stream) {}
  // The next item; false at the end of the input. Malformed input raises DumpError.
  bool Next(DumpItem* item);

 private:
  oxcore::IOXType* ReadValue(int depth, const std::string& label, std::vector<DumpLine>* lines);
  const uint8_t* Take(uint64_t count, const char* what);
  uint32_t Word(const char* what);
  uint64_t DoubleWord(const char* what);

  const Bytes& input_;
  bool stream_;
  uint64_t at_ = 0;
  bool expectHandshake_ = false;
};

// The text of one line: offset as 8 hex digits, two blanks, two blanks per depth, then the
// label, the type and the text separated by blanks.
std::string LineText(const DumpLine& line);

}  // namespace oxtools
