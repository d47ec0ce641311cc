// Client-side helpers for the remote-call tests: services over a pipe name, the bytes the client
// is expected to send, values as the client reads them back, descriptions without addresses, and
// a listener that records progress reports.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "oxcore/base/object.h"
#include "oxcore/ncomm/service.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/runtime_support.h"

namespace oxcore::nctest {

// NCService::Create over PipeFactory::Create(pipeName); autoreleased.
ncomm::NCService* ServiceOn(data::IOXString* pipeName, int32_t maxConnections = 4,
                            int32_t maxRequests = 0);
// A new string of ASCII text; autoreleased.
data::IOXString* NewText(const std::string& text);
// An NCRequest named `call` with no params; autoreleased.
ncomm::INCRequest* RequestFor(const char* call);

// The client's stream tag, "OXNC" + 300.
Bytes ClientTag();
// The client's handshake map as the client sends it: {"version": 300, "protocol": 300,
// "client-id": "<fileName>-<pid>", "pid": <pid>}, serialized from a map made with NewMap of the
// four entries in that order (the map's iteration order decides the order on the wire).
Bytes ClientHandshake(const std::string& fileName, uint32_t pid);
// The same for this test program.
Bytes OwnHandshake();
// A request record with an empty params map, written out byte by byte: list of 2, the call name,
// an empty map.
Bytes RequestRecord(const char* call);
// The closing record: the null value.
Bytes ClosingRecord();

// The value that the client's serializer makes of `value`'s serialized form (autoreleased): the
// same classes a client sees when the value arrives on a stream.
IOXType* AsRead(const IOXType* value);
// Parses one serialized value from bytes (autoreleased).
IOXType* Deserialized(const Bytes& bytes);

// What Describe appends for the object.
using rttest::DescriptionOf;
// The text with every hexadecimal address ("0x1f2e...") replaced by "0x#", so descriptions of
// equal structures made at different places compare equal.
std::string WithoutAddresses(const std::string& text);
// The OXBadCast message for casting `object` to `target`: "Cannot cast <class> to <target>".
std::string CastMessage(const IOXType* object, const std::type_info& target);

// Records each progress report.
struct RecordingListener final : ncomm::INCListener {
  struct Report {
    ncomm::INCRequest* request;
    std::string taskName;  // "(null)" for a null task name
    double progress;
  };
  void OnProgress(ncomm::INCRequest* request, data::IOXString* taskName, double progress) override;

  std::vector<Report> reports;
};

}  // namespace oxcore::nctest
