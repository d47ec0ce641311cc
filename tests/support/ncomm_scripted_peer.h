// A scripted remote-call server for tests of the client: it listens on a pipe, accepts one
// connection per script and plays the script's steps on it, on a thread of its own (inside its
// own autorelease pool). It records every byte the client sent, the values it read, and every
// step that did not see what it expected, so a test can compare whole wire images.
//
//   ScriptedPeer peer(UniquePipeName("result"));
//   peer.Start({PeerScript().OpenStream().Answer(ResultRecord(map)).WaitForEnd()});
//   ... run the client ...
//   peer.Join();
//   EXPECT_EQ(peer.Problems(), "");
//   EXPECT_EQ(peer.Connection(0).received, Concat({ClientTag(), ...}));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/base/object.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore {
namespace data {
class IOXMap;
}
namespace io {
class IOXNamedPipe;
class PipeListener;
}  // namespace io

namespace nctest {

using iotest::Bytes;

// How long the peer waits for a client, and for each read or write of its connections.
inline constexpr double kPeerWait = 30.0;

// ---------------------------------------------------------------------------------------------
// Bytes of the protocol
// ---------------------------------------------------------------------------------------------

// "OXNC" and the protocol number, big-endian: the 8-byte stream tag.
Bytes StreamTag(uint32_t protocol);
// The serialized form of a value (through the library's Serializer).
Bytes Serialized(const IOXType* value);
// The bytes of a string value: type 4, the byte length, the bytes, zero padding to four.
Bytes StringValue(const char* text);
// The handshake map the peer answers with by default: {"server-id": "scripted-peer"}.
IOXType* DefaultHandshakeReply();  // autoreleased
// Response records: [kind, payload] as values (autoreleased).
IOXType* Record(IOXType* kind, IOXType* payload);
IOXType* ResultRecord(IOXType* payload);
IOXType* ErrorRecord(IOXType* payload);
IOXType* ProgressRecord(IOXType* payload);

// ---------------------------------------------------------------------------------------------
// Facts about the running test program, found without the library
// ---------------------------------------------------------------------------------------------

// The file-name part of the running program's path ("oxcore_ncomm_tests", "x.exe").
std::string ExecutableFileName();
uint32_t CurrentProcessId();
// `\\.\pipe\oxcore-nctest-<pid>-<tag>-<n>`, unique in the machine; autoreleased.
data::IOXString* UniquePipeName(const char* tag);

// ---------------------------------------------------------------------------------------------
// Scripts
// ---------------------------------------------------------------------------------------------

struct PeerStep {
  enum Kind {
    kSend,        // write `bytes` `count` times and flush
    kExpect,      // read bytes.size() bytes; a difference is recorded as a mismatch
    kRead,        // read exactly `count` bytes and record them
    kReadValue,   // read one serialized value and record it
    kClose,       // close the connection (both directions)
    kSleep,       // wait `seconds`
    kWaitForEnd,  // read until the client closes its end
    kSignal,      // raise the test-visible signal `name`
    kAwait,       // wait until the test releases `name`
  };
  explicit PeerStep(Kind stepKind, Bytes stepBytes = {})
      : kind(stepKind), bytes(std::move(stepBytes)) {}

  Kind kind;
  Bytes bytes;
  int32_t count = 0;
  double seconds = 0;
  std::string name;
};

class PeerScript {
 public:
  PeerScript& Send(const Bytes& bytes);
  // `bytes` written `times` times over, as fast as the client reads them.
  PeerScript& SendRepeated(const Bytes& bytes, int32_t times);
  PeerScript& SendValue(const IOXType* value);  // serialized at once, on the calling thread
  PeerScript& SendTag(uint32_t protocol);
  PeerScript& Expect(const Bytes& bytes);
  PeerScript& ExpectClientTag();  // "OXNC" + 300
  PeerScript& Read(int32_t count);
  PeerScript& ReadValue();
  PeerScript& Close();
  PeerScript& Sleep(double seconds);
  PeerScript& WaitForEnd();
  PeerScript& Signal(const std::string& name);
  PeerScript& Await(const std::string& name);

  // The normal opening: send our tag, expect the client's, read its handshake value, answer with
  // `reply` (null: DefaultHandshakeReply()).
  PeerScript& OpenStream(const IOXType* reply = nullptr);
  // One call: read the request value, then send `record`.
  PeerScript& Answer(const IOXType* record);

  const std::vector<PeerStep>& Steps() const { return steps_; }

 private:
  std::vector<PeerStep> steps_;
};

// What the peer saw on one connection.
struct ConnectionLog {
  Bytes received;                    // every byte read from the client, in order
  std::vector<Bytes> reads;          // the bytes of each Read step
  std::vector<Ref<IOXType>> values;  // each ReadValue step's value
  std::vector<std::string> mismatches;
  std::string failure;  // what ended the script early ("" when every step ran)
  bool sawEnd = false;  // a WaitForEnd step reached the end of the stream
};

class ScriptedPeer {
 public:
  // Creates the listener at once, so that a client may connect as soon as this returns.
  explicit ScriptedPeer(data::IOXString* pipeName);
  // Stops accepting, joins the thread and closes the pipe.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Serves one connection per script, in order, on the peer's thread.
  void Start(std::vector<PeerScript> scripts);
  // Waits for the thread to finish every script (or to give up waiting for a client).
  void Join();

  // Waits at most `seconds` for the signal raised by a Signal step; false when it did not come.
  bool WaitSignal(const std::string& name, double seconds);
  // Lets an Await step with this name go on (before or while it waits).
  void Release(const std::string& name);

  // After Join, on the test's thread: true when no further client connects within `seconds`.
  bool AcceptNone(double seconds);

  // After Join.
  int Accepted() const { return static_cast<int>(logs_.size()); }
  const ConnectionLog& Connection(int index) const { return logs_.at(static_cast<size_t>(index)); }
  // Every mismatch and early end of every connection, and a missing client, one per line; empty
  // when everything went as scripted.
  std::string Problems() const;

  data::IOXString* PipeName() const { return name_.get(); }

 private:
  void Run(const std::vector<PeerScript>& scripts);
  void Serve(const PeerScript& script, io::IOXNamedPipe* pipe, ConnectionLog& log);

  Ref<data::IOXString> name_;
  Ref<io::PipeListener> listener_;
  std::thread thread_;
  std::vector<ConnectionLog> logs_;
  std::vector<std::string> notes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> signals_;
  std::set<std::string> released_;
};

}  // namespace nctest
}  // namespace oxcore
