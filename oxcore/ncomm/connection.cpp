#include "oxcore/ncomm/connection.h"

#include <cstring>

#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/serializer.h"
#include "oxcore/system/environment.h"

namespace oxcore::ncomm {

namespace {

constexpr char kTagText[4] = {'O', 'X', 'N', 'C'};

}  // namespace

void WriteStreamTag(uint8_t* tag, uint32_t protocol) noexcept {
  std::memcpy(tag, kTagText, sizeof(kTagText));
  io::StoreBigEndian32(tag + 4, protocol);
}

void CheckStreamTag(const uint8_t* tag) {
  if (std::memcmp(tag, kTagText, sizeof(kTagText)) != 0) {
    base::ThrowException("Bad ncomm stream (missing 'OXNC' tag)");
  }
  uint32_t protocol = io::LoadBigEndian32(tag + 4);
  if (protocol != kNcommProtocol) {
    base::ThrowException("Connection handshake failed (protocol: %d)",
                         static_cast<int32_t>(protocol));
  }
}

PipeFactory* PipeFactory::Create(data::IOXString* pipeName) {
  if (pipeName == nullptr) base::ThrowNullPtr();
  Ref<data::IOXString> name = Ref<data::IOXString>::Adopt(
      static_cast<data::IOXString*>(pipeName->Copy()));
  PipeFactory* factory = new PipeFactory(name.get());
  name.Detach();
  return AutoRelease(factory);
}

PipeFactory::~PipeFactory() { Release(pipeName_); }

io::IOXTimeoutChannel* PipeFactory::CreateChannel() {
  return io::WinNamedPipe::Open(pipeName_, io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite);
}

io::Serializer* OpenStream(io::IOXBufferedReader* reader, io::IOXBufferedWriter* writer) {
  if (reader == nullptr || writer == nullptr) base::ThrowNullPtr();
  uint8_t tag[kStreamTagSize];
  WriteStreamTag(tag, kNcommProtocol);
  writer->Write(tag, kStreamTagSize);
  writer->Flush();
  reader->ReadFully(tag, kStreamTagSize);
  CheckStreamTag(tag);
  return io::Serializer::Create(reader, writer);
}

data::IOXMap* Handshake(io::IOXSerializer* serializer, data::IOXMap* map) {
  if (serializer == nullptr || map == nullptr) base::ThrowNullPtr();
  serializer->Serialize(map);
  serializer->Flush();
  IOXType* reply = serializer->Deserialize();
  data::IOXMap* replyMap = dynamic_cast<data::IOXMap*>(reply);
  if (replyMap == nullptr) {
    base::ThrowException("Bad handshake: %@", static_cast<const void*>(reply));
  }
  return replyMap;
}

data::IOXMap* MakeHandshakeMap() {
  system::WinEnvironment* environment = system::WinEnvironment::Instance();
  data::IOXString* program = system::WinEnvironment::FileNameOf(environment->GetExecutablePath());
  int32_t processId = static_cast<int32_t>(environment->GetProcessId());
  data::UTF16String* clientId =
      data::Format(kAutoRelease, "%@-%d", static_cast<const void*>(program), processId);
  data::Int* protocol = data::NewInt(kAutoRelease, static_cast<int32_t>(kNcommProtocol));
  return data::NewMap(kAutoRelease, data::Literal("version"), protocol, data::Literal("protocol"),
                      protocol, data::Literal("client-id"), clientId, data::Literal("pid"),
                      data::NewInt(kAutoRelease, processId), nullptr);
}

Connection* Connection::Create(io::IOXTimeoutChannel* channel, io::IOXSerializer* serializer,
                               data::IOXMap* handshakeReply, int32_t maxRequests) {
  if (channel == nullptr || serializer == nullptr || handshakeReply == nullptr) {
    base::ThrowNullPtr();
  }
  Ref<data::IOXMap> reply =
      Ref<data::IOXMap>::Adopt(static_cast<data::IOXMap*>(handshakeReply->Copy()));
  Connection* connection = new Connection(channel, serializer, reply.get(), maxRequests);
  reply.Detach();
  return AutoRelease(connection);
}

Connection::Connection(io::IOXTimeoutChannel* channel, io::IOXSerializer* serializer,
                       data::IOXMap* handshakeReply, int32_t maxRequests) noexcept
    : channel_(Retain(channel)),
      serializer_(Retain(serializer)),
      handshakeReply_(handshakeReply),
      maxRequests_(maxRequests) {}

Connection::~Connection() {
  Release(handshakeReply_);
  Release(serializer_);
  Release(channel_);
}

bool Connection::IsIntact() const noexcept {
  if (serializer_ == nullptr || channel_ == nullptr) return false;
  if (const auto* serializer = dynamic_cast<const io::Serializer*>(serializer_)) {
    const auto* reader = dynamic_cast<const io::BufferedReader*>(serializer->Reader());
    if (reader != nullptr && (reader->IsClosed() || reader->Available() > 0)) return false;
  }
  const auto* pipe = dynamic_cast<const io::IOXNamedPipe*>(channel_);
  if (pipe == nullptr) return true;
  try {
    return pipe->PeekInput() == io::PipeInput::kNothing;
  } catch (...) {
    return false;
  }
}

void Connection::Send(IOXType* value) {
  if (serializer_ == nullptr) base::ThrowIllegalState("Connection closed");
  try {
    serializer_->Serialize(value);
    serializer_->Flush();
  } catch (...) {
    ClearReusable();
    throw;
  }
}

IOXType* Connection::Receive() {
  if (serializer_ == nullptr) base::ThrowIllegalState("Connection closed");
  try {
    return serializer_->Deserialize();
  } catch (...) {
    ClearReusable();
    throw;
  }
}

void Connection::SetTimeout(double seconds) noexcept {
  try {
    if (channel_ != nullptr) channel_->SetTimeout(seconds);
  } catch (...) {
    // A refused value (negative) leaves the previous timeout in force.
  }
}

void Connection::Close() noexcept {
  if (serializer_ == nullptr) return;
  try {
    serializer_->Serialize(data::Nil::Instance());
    serializer_->Flush();
  } catch (...) {
    // The peer may be gone already; the stream is dropped either way.
  }
  // The pipe is closed now, not when the last reference goes: the reader, the writer and the
  // channel made when the connection was opened may still sit in the opener's autorelease pool,
  // which would keep the handle (and the server's end) open until that pool drains.
  try {
    if (channel_ != nullptr) channel_->Close();
  } catch (...) {
    // Closing is best effort; the handle goes with the last reference anyway.
  }
  io::IOXSerializer* serializer = serializer_;
  serializer_ = nullptr;
  Release(serializer);
  io::IOXTimeoutChannel* channel = channel_;
  channel_ = nullptr;
  Release(channel);
}

}  // namespace oxcore::ncomm
