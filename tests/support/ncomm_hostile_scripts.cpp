#include "tests/support/ncomm_hostile_scripts.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/serializer.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::nctest {

namespace {

using iotest::Concat;
using iotest::Word;

Bytes Repeated(const Bytes& piece, int times) {
  Bytes all;
  all.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

Bytes FirstHalf(const Bytes& bytes) {
  return Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2);
}

// After the tags, the client's handshake is read; the answer is the script's business.
PeerScript AfterTags() { return PeerScript().SendTag(300).ExpectClientTag().ReadValue(); }
// After the handshake and the request.
PeerScript AfterRequest() { return PeerScript().OpenStream().ReadValue(); }

}  // namespace

std::vector<HostileScript> HostileScripts() {
  const std::type_info* exception = &typeid(base::OXException);
  const std::type_info* endOfFile = &typeid(io::OXEndOfFile);
  const std::type_info* sysError = &typeid(system::OXSysError);
  const std::type_info* illegal = &typeid(base::OXIllegalArgument);
  const Bytes reply = Serialized(DefaultHandshakeReply());
  const Bytes result = Serialized(ResultRecord(
      data::NewMap(kAutoRelease, data::Literal("text"), data::Literal("a result"), nullptr)));

  return {
      {"garbage after the handshake",
       AfterRequest()
           .Send(Concat({Word(0xFFFFFFFF), Word(0xDEADBEEF), Word(0x12345678)}))
           .WaitForEnd(),
       {exception},
       "Unknown type id: -1"},
      {"garbage instead of the handshake",
       AfterTags().Send(Word(10)).WaitForEnd(),
       {exception},
       "Unknown type id: 10"},
      {"unknown type inside a record",
       AfterRequest().Send(Concat({Word(6), Word(2), Word(1), Word(0), Word(12)})).WaitForEnd(),
       {exception},
       "Unknown type id: 12"},
      {"absurd string length in the response",
       AfterRequest().Send(Concat({Word(io::kTypeString), Word(0x7FFFFFF0)})).WaitForEnd(),
       {exception},
       "length 2147483632 exceeds the limit"},
      {"absurd string length in the handshake",
       AfterTags().Send(Concat({Word(io::kTypeString), Word(0x7FFFFFF0)})).WaitForEnd(),
       {exception},
       "length 2147483632 exceeds the limit"},
      {"absurd data length",
       AfterRequest().Send(Concat({Word(io::kTypeData), Word(0xFFFFFFF0)})).WaitForEnd(),
       {exception},
       "exceeds the limit"},
      {"absurd list count on a short stream",
       AfterRequest()
           .Send(Concat({Word(io::kTypeList), Word(0x7FFFFFFF), Word(1), Word(7)}))
           .Close(),
       {endOfFile},
       ""},
      {"absurd map count on a short stream",
       AfterRequest()
           .Send(Concat({Word(io::kTypeMap), Word(0x7FFFFFFF), Word(1), Word(7)}))
           .Close(),
       {endOfFile},
       ""},
      {"negative list count",
       AfterRequest().Send(Concat({Word(io::kTypeList), Word(0xFFFFFFFF)})).WaitForEnd(),
       {illegal},
       "size < 0"},
      {"100000 nested lists",
       AfterRequest().Send(Repeated(Concat({Word(io::kTypeList), Word(1)}), 100000)).WaitForEnd(),
       {exception},
       "nesting deeper than"},
      {"100000 nested maps in the handshake",
       AfterTags().Send(Repeated(Concat({Word(io::kTypeMap), Word(1)}), 100000)).WaitForEnd(),
       {exception},
       "nesting deeper than"},
      {"text that is not UTF-8",
       AfterRequest()
           .Send(Concat({Word(io::kTypeString), Word(2), Bytes{0xFF, 0xFE, 0, 0}}))
           .WaitForEnd(),
       {illegal},
       "decode failed"},
      {"closes after accepting", PeerScript().Close(), {endOfFile, sysError}, ""},
      {"closes after the tag", PeerScript().ExpectClientTag().Close(), {endOfFile}, ""},
      {"closes after both tags", AfterTags().Close(), {endOfFile}, ""},
      {"closes mid-handshake", AfterTags().Send(FirstHalf(reply)).Close(), {endOfFile}, ""},
      {"closes after the request", AfterRequest().Close(), {endOfFile}, ""},
      {"closes mid-response", AfterRequest().Send(FirstHalf(result)).Close(), {endOfFile}, ""},
      {"closes after a progress record",
       AfterRequest()
           .SendValue(ProgressRecord(data::NewMap(kAutoRelease, data::Literal("progress"),
                                                  data::NewInt(kAutoRelease, 1), nullptr)))
           .Close(),
       {endOfFile},
       ""},
  };
}

}  // namespace oxcore::nctest
