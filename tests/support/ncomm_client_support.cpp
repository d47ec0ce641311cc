#include "tests/support/ncomm_client_support.h"

#include <cctype>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/util/encoding.h"
#include "tests/support/runtime_support.h"

namespace oxcore::nctest {

using iotest::Concat;
using iotest::Word;

ncomm::NCService* ServiceOn(data::IOXString* pipeName, int32_t maxConnections,
                            int32_t maxRequests) {
  return ncomm::NCService::Create(ncomm::PipeFactory::Create(pipeName), maxConnections,
                                  maxRequests);
}

data::IOXString* NewText(const std::string& text) {
  return AutoRelease(data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()),
                                           util::ASCII::Instance()));
}

ncomm::INCRequest* RequestFor(const char* call) { return ncomm::NCRequest::Create(NewText(call)); }

Bytes ClientTag() { return StreamTag(300); }

Bytes ClientHandshake(const std::string& fileName, uint32_t pid) {
  base::AutoReleaseScope pool;
  const std::string clientId = fileName + "-" + std::to_string(pid);
  data::Int* protocol = data::NewInt(kAutoRelease, 300);
  data::Int* processId = data::NewInt(kAutoRelease, static_cast<int32_t>(pid));
  return Serialized(data::NewMap(kAutoRelease, data::Literal("version"), protocol,
                                 data::Literal("protocol"), protocol, data::Literal("client-id"),
                                 NewText(clientId), data::Literal("pid"), processId, nullptr));
}

Bytes OwnHandshake() { return ClientHandshake(ExecutableFileName(), CurrentProcessId()); }

Bytes RequestRecord(const char* call) {
  return Concat({Word(io::kTypeList), Word(2), StringValue(call), Word(io::kTypeMap), Word(0)});
}

Bytes ClosingRecord() { return Word(io::kTypeNull); }

IOXType* Deserialized(const Bytes& bytes) {
  Ref<iotest::FakeChannel> channel = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  channel->AddInput(bytes);
  io::BufferedReader* reader = io::BufferedReader::Create(channel.get(), 4096);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel.get(), 16);
  return io::Serializer::Create(reader, writer)->Deserialize();
}

IOXType* AsRead(const IOXType* value) { return Deserialized(Serialized(value)); }

std::string WithoutAddresses(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += "0x#";
      i += 2;
      while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string CastMessage(const IOXType* object, const std::type_info& target) {
  return "Cannot cast <" + rttest::ClassNameOf(typeid(*object)) + "> to <" +
         rttest::ClassNameOf(target) + ">";
}

void RecordingListener::OnProgress(ncomm::INCRequest* request, data::IOXString* taskName,
                                   double progress) {
  reports.push_back({request, taskName == nullptr ? "(null)" : rttest::TextOf(taskName), progress});
}

}  // namespace oxcore::nctest
