// The transport side of the remote-call client: channel factories, the opening of a stream (an
// 8-byte tag "OXNC" + protocol 300 big-endian in each direction, then a handshake map in each
// direction), and the pooled Connection with its send, receive, timeout and close.
//
// On an open stream every record is one serialized value; records carry no framing of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore {
namespace data {
class IOXMap;
}
namespace io {
class IOXTimeoutChannel;
class IOXSerializer;
class IOXBufferedReader;
class IOXBufferedWriter;
class Serializer;
class BufferedReader;
class IOXNamedPipe;
}  // namespace io

namespace ncomm {

inline constexpr uint32_t kNcommProtocol = 300;
inline constexpr int kStreamTagSize = 8;
// Seconds each wait of the stream tag and the handshake may take on a new connection.
inline constexpr double kPipeTimeout = 120.0;

// Writes the stream tag "OXNC" + `protocol` (big-endian) into 8 bytes.
void WriteStreamTag(uint8_t* tag, uint32_t protocol) noexcept;
// Raises OXException "Bad ncomm stream (missing 'OXNC' tag)" or
// "Connection handshake failed (protocol: %d)" unless `tag` is "OXNC" + 300.
void CheckStreamTag(const uint8_t* tag);

class INCChannelFactory : public IOXType {
 public:
  // A new channel to the server, open for reading and writing (autoreleased).
  virtual io::IOXTimeoutChannel* CreateChannel() = 0;
};

// Opens the client end of a named pipe; creating the factory opens nothing.
class PipeFactory final : public INCChannelFactory {
 public:
  static PipeFactory* Create(data::IOXString* pipeName);  // autoreleased; null raises OXNullPtr

  // No server pipe: OXFileNotFound; refused, or served by a user that is not accepted (see
  // SetServerUser): OXAccessDenied; all instances busy: OXSysError. No retry, no wait for a free
  // instance.
  io::IOXTimeoutChannel* CreateChannel() override;
  data::IOXString* GetPipeName() const noexcept { return pipeName_.get(); }

  // A server is accepted when it runs as root (Win32: the system account or an administrator) or
  // as this process's user; SetServerUser names one more user, for a server that runs under a
  // service account: a user name (POSIX also a decimal user id, Win32 also "DOMAIN\name" or a SID
  // "S-1-..."). Null, the default, names nobody. Keeps the Copy; set it before the factory is in
  // use. Returns this factory.
  PipeFactory* SetServerUser(data::IOXString* user);
  data::IOXString* GetServerUser() const noexcept { return serverUser_.get(); }  // borrowed

 private:
  explicit PipeFactory(Ref<data::IOXString> pipeName) noexcept;
  ~PipeFactory() override;

  Ref<data::IOXString> pipeName_;    // the Copy of the name given
  Ref<data::IOXString> serverUser_;  // the Copy of the user named, or null
};

// Sends the client's tag, reads and checks the server's, and returns a new Serializer over the
// reader and the writer (autoreleased).
io::Serializer* OpenStream(io::IOXBufferedReader* reader, io::IOXBufferedWriter* writer);
// Sends `map`, flushes and returns the server's answer, which must be a map
// ("Bad handshake: %@" otherwise). Borrowed from the caller's pool.
data::IOXMap* Handshake(io::IOXSerializer* serializer, data::IOXMap* map);
// {"version": 300, "protocol": 300, "client-id": "<program file name>-<pid>", "pid": <pid>},
// autoreleased.
data::IOXMap* MakeHandshakeMap();

class Connection final : public IOXType {
 public:
  // Retains the channel and the serializer, keeps the Copy of the reply. Autoreleased.
  static Connection* Create(io::IOXTimeoutChannel* channel, io::IOXSerializer* serializer,
                            data::IOXMap* handshakeReply, int32_t maxRequests);

  // Writes one value and flushes; a failure clears `reusable` and passes on.
  void Send(IOXType* value);
  // Reads one value (autoreleased); a failure clears `reusable` and passes on.
  IOXType* Receive();
  // Sets the channel's timeout; every failure (a negative value) is swallowed.
  void SetTimeout(double seconds) noexcept;
  // Sends the closing record (failures swallowed), closes the channel and drops the stream;
  // again does nothing.
  void Close() noexcept;

  bool IsOpen() const noexcept { return static_cast<bool>(serializer_); }
  // Checked before an idle connection carries another call, without waiting: true when it is open,
  // nothing has arrived since its last answer (neither buffered nor on the pipe) and its peer has
  // not closed it. A channel that is no pipe cannot be asked and counts as intact.
  bool IsIntact() const noexcept;
  io::IOXTimeoutChannel* Channel() const noexcept { return channel_.get(); }
  data::IOXMap* HandshakeReply() const noexcept { return handshakeReply_.get(); }
  int32_t MaxRequests() const noexcept { return maxRequests_; }
  bool IsReusable() const noexcept { return reusable_.load(std::memory_order_relaxed); }
  // Also called by NCService::Dispose on a connection that another thread is using.
  void ClearReusable() noexcept { reusable_.store(false, std::memory_order_relaxed); }
  int32_t RequestCount() const noexcept { return requestCount_; }
  int32_t CountRequest() noexcept { return ++requestCount_; }

 private:
  Connection(io::IOXTimeoutChannel* channel, io::IOXSerializer* serializer,
             Ref<data::IOXMap> handshakeReply, int32_t maxRequests) noexcept;
  ~Connection() override;

  Ref<io::IOXTimeoutChannel> channel_;  // null after Close
  Ref<io::IOXSerializer> serializer_;   // null after Close
  Ref<data::IOXMap> handshakeReply_;    // the Copy of the server's map
  int32_t maxRequests_;
  std::atomic<bool> reusable_{true};
  int32_t requestCount_ = 0;
  // What IsIntact asks, found once (borrowed from channel_ and serializer_; null when the
  // connection's channel is no pipe, or its serializer reads through no buffered reader).
  const io::IOXNamedPipe* pipe_ = nullptr;
  const io::BufferedReader* reader_ = nullptr;
};

}  // namespace ncomm
}  // namespace oxcore
