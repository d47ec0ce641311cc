/*
 * Opens a stream to a server and carries values over it. The steps depend on each other:
 * CreateChannel gives the channel, OpenStream exchanges tags and yields the serializer, Handshake
 * uses that to trade maps, and Connection::Create takes the channel, the serializer and the reply.
 * A Connection then passes values through Send and Receive, and a failure in either marks it as
 * not reusable but leaves it open. Close drops the serializer and the channel, after which Send
 * and Receive raise and IsIntact answers false.
 */
#include "oxcore/ncomm/connection.h"

#include <cstring>
#include <utility>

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

// Four characters without a terminating zero, so sizeof is 4 and the protocol number starts right
// behind them at offset 4.
constexpr char kTagText[4] = {'O', 'X', 'N', 'C'};

}  // namespace

// `tag` must have room for 8 bytes. Protocol 300 is 0x12C, so the bytes are 4F 58 4E 43 00 00 01
// 2C.
void WriteStreamTag(uint8_t* tag, uint32_t protocol) noexcept {
  std::memcpy(tag, kTagText, sizeof(kTagText));
  io::StoreBigEndian32(tag + 4, protocol);
}

void CheckStreamTag(const uint8_t* tag) {
  if (std::memcmp(tag, kTagText, sizeof(kTagText)) != 0) {
    base::ThrowException("Bad ncomm stream (missing 'OXNC' tag)");
  }
  uint32_t protocol = io::LoadBigEndian32(tag + 4);
  // Only an exact match passes: 299 and 301 are both refused. The text was compared first, so a
  // peer that speaks something else gets the tag message instead of a meaningless number.
  if (protocol != kNcommProtocol) {
    base::ThrowException("Connection handshake failed (protocol: %d)",
                         static_cast<int32_t>(protocol));
  }
}

PipeFactory* PipeFactory::Create(data::IOXString* pipeName) {
  if (pipeName == nullptr) base::ThrowNullPtr();
  Ref<data::IOXString> name =
      Ref<data::IOXString>::Adopt(static_cast<data::IOXString*>(pipeName->Copy()));
  return AutoRelease(new PipeFactory(std::move(name)));
}

PipeFactory::PipeFactory(Ref<data::IOXString> pipeName) noexcept : pipeName_(std::move(pipeName)) {}

PipeFactory::~PipeFactory() = default;

PipeFactory* PipeFactory::SetServerUser(data::IOXString* user) {
  // Null drops a user set earlier.
  serverUser_.Reset(user != nullptr ? static_cast<data::IOXString*>(user->Copy()) : nullptr);
  return this;
}

// Both names are read at each call, so a later SetServerUser affects only channels created after
// it.
io::IOXTimeoutChannel* PipeFactory::CreateChannel() {
  return io::WinNamedPipe::Open(pipeName_.get(),
                                io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite,
                                serverUser_.get());
}

io::Serializer* OpenStream(io::IOXBufferedReader* reader, io::IOXBufferedWriter* writer) {
  if (reader == nullptr || writer == nullptr) base::ThrowNullPtr();
  uint8_t tag[kStreamTagSize];
  WriteStreamTag(tag, kNcommProtocol);
  writer->Write(tag, kStreamTagSize);
  // Without the flush the tag could stay in the writer's buffer while this side blocks in
  // ReadFully, and a server waiting for it would never answer. The array is then reused for the
  // server's tag.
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
  // The cast gives null for a null reply as well as for a value of another type, so both end in
  // the exception.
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
  // A program file "tool" running as process 4711 gives "tool-4711".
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
  return AutoRelease(new Connection(channel, serializer, std::move(reply), maxRequests));
}

Connection::Connection(io::IOXTimeoutChannel* channel, io::IOXSerializer* serializer,
                       Ref<data::IOXMap> handshakeReply, int32_t maxRequests) noexcept
    : channel_(channel),
      serializer_(serializer),
      handshakeReply_(std::move(handshakeReply)),
      maxRequests_(maxRequests),
      pipe_(dynamic_cast<const io::IOXNamedPipe*>(channel)) {
  // If either cast fails, reader_ stays null and IsIntact skips its look at buffered bytes.
  if (const auto* own = dynamic_cast<const io::Serializer*>(serializer))
    reader_ = dynamic_cast<const io::BufferedReader*>(own->Reader());
}

Connection::~Connection() = default;

bool Connection::IsIntact() const noexcept {
  // This test has to come first: Close leaves the borrowed pipe_ and reader_ set, and their
  // objects may be gone by then.
  if (!serializer_ || !channel_) return false;
  // Bytes left over here would be taken for the answer to the next call.
  if (reader_ != nullptr && (reader_->IsClosed() || reader_->Available() > 0)) return false;
  if (pipe_ == nullptr) return true;
  try {
    return pipe_->PeekInput() == io::PipeInput::kNothing;
  } catch (...) {
    // A peek that raises counts as not intact, since nothing may leave a noexcept method.
    return false;
  }
}

void Connection::Send(IOXType* value) {
  if (!serializer_) base::ThrowIllegalState("Connection closed");
  try {
    serializer_->Serialize(value);
    serializer_->Flush();
  } catch (...) {
    // Part of the record may already be out, and without framing the peer cannot find where the
    // next one starts.
    ClearReusable();
    throw;
  }
}

IOXType* Connection::Receive() {
  if (!serializer_) base::ThrowIllegalState("Connection closed");
  try {
    return serializer_->Deserialize();
  } catch (...) {
    // A read that stops midway leaves the rest of the record in the stream, where the next Receive
    // would start.
    ClearReusable();
    throw;
  }
}

void Connection::SetTimeout(double seconds) noexcept {
  try {
    if (channel_) channel_->SetTimeout(seconds);
  } catch (...) {
    // A refused value (negative) leaves the previous timeout in force.
  }
}

void Connection::Close() noexcept {
  if (!serializer_) return;
  try {
    // The nil value is the closing record; it has to go out before the channel is closed below.
    serializer_->Serialize(data::Nil::Instance());
    serializer_->Flush();
  } catch (...) {
    // The peer may be gone already; the stream is dropped either way.
  }
  // The pipe is closed now, not when the last reference goes: the reader, the writer and the
  // channel made when the connection was opened may still sit in the opener's autorelease pool,
  // which would keep the handle (and the server's end) open until that pool drains.
  try {
    if (channel_) channel_->Close();
  } catch (...) {
    // Closing is best effort; the handle goes with the last reference anyway.
  }
  // Released at once, not autoreleased: the service closes connections where no pool drains soon.
  serializer_.Clear();
  channel_.Clear();
}

}  // namespace oxcore::ncomm
