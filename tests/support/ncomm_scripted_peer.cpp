#include "tests/support/ncomm_scripted_peer.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <typeinfo>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/io/serializer.h"
#include "tests/support/runtime_support.h"

namespace oxcore::nctest {

namespace {

constexpr int32_t kPeerBufferSize = 4096;

// Passes everything through to the pipe and appends every byte read to a log.
class RecordingChannel final : public io::IOXChannel {
 public:
  RecordingChannel(io::IOXChannel* inner, Bytes* log) noexcept : inner_(Retain(inner)), log_(log) {}

  int32_t Read(void* buffer, int32_t count) override {
    const int32_t got = inner_->Read(buffer, count);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (got > 0) log_->insert(log_->end(), bytes, bytes + got);
    return got;
  }
  int32_t Write(const void* buffer, int32_t count) override { return inner_->Write(buffer, count); }
  void Flush() override { inner_->Flush(); }
  void Close() override { inner_->Close(); }
  io::Handle GetHandle() const override { return inner_->GetHandle(); }

 private:
  ~RecordingChannel() override { Release(inner_); }

  io::IOXChannel* inner_;  // owned
  Bytes* log_;             // borrowed: the connection's log outlives the channel
};

const char* StepName(PeerStep::Kind kind) {
  static const char* const kNames[] = {"Send",  "Expect",     "Read",   "ReadValue", "Close",
                                       "Sleep", "WaitForEnd", "Signal", "Await"};
  return kNames[kind];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bytes of the protocol
// ---------------------------------------------------------------------------------------------

Bytes StreamTag(uint32_t protocol) {
  return iotest::Concat({iotest::Text("OXNC"), iotest::Word(protocol)});
}

Bytes Serialized(const IOXType* value) {
  base::AutoReleaseScope pool;
  Ref<iotest::FakeChannel> channel = Ref<iotest::FakeChannel>::Adopt(iotest::FakeChannel::New());
  io::BufferedReader* reader = io::BufferedReader::Create(channel.get(), 16);
  io::BufferedWriter* writer = io::BufferedWriter::Create(channel.get(), kPeerBufferSize);
  io::Serializer::Create(reader, writer)->Serialize(value)->Flush();
  return channel->Output();
}

Bytes StringValue(const char* text) {
  Bytes bytes = iotest::Text(text);
  const size_t length = bytes.size();
  bytes.resize((length + 3) / 4 * 4, 0);
  return iotest::Concat(
      {iotest::Word(io::kTypeString), iotest::Word(static_cast<uint32_t>(length)), bytes});
}

IOXType* DefaultHandshakeReply() {
  return data::NewMap(kAutoRelease, data::Literal("server-id"), data::Literal("scripted-peer"),
                      nullptr);
}

IOXType* Record(IOXType* kind, IOXType* payload) {
  IOXType* elements[2] = {kind, payload};
  return data::NewList(kAutoRelease, 2, elements);
}

IOXType* ResultRecord(IOXType* payload) { return Record(data::NewInt(kAutoRelease, 0), payload); }
IOXType* ErrorRecord(IOXType* payload) { return Record(data::NewInt(kAutoRelease, 1), payload); }
IOXType* ProgressRecord(IOXType* payload) { return Record(data::NewInt(kAutoRelease, 2), payload); }

data::IOXString* UniquePipeName(const char* tag) {
  static std::atomic<int> counter{0};
  return data::Format(kAutoRelease, "\\\\.\\pipe\\oxcore-nctest-%u-%s-%d", CurrentProcessId(), tag,
                      ++counter);
}

// ---------------------------------------------------------------------------------------------
// Scripts
// ---------------------------------------------------------------------------------------------

PeerScript& PeerScript::Send(const Bytes& bytes) { return SendRepeated(bytes, 1); }

PeerScript& PeerScript::SendRepeated(const Bytes& bytes, int32_t times) {
  PeerStep step(PeerStep::kSend, bytes);
  step.count = times;
  steps_.push_back(step);
  return *this;
}

PeerScript& PeerScript::SendValue(const IOXType* value) { return Send(Serialized(value)); }

PeerScript& PeerScript::SendTag(uint32_t protocol) { return Send(StreamTag(protocol)); }

PeerScript& PeerScript::Expect(const Bytes& bytes) {
  PeerStep step(PeerStep::kExpect, bytes);
  steps_.push_back(step);
  return *this;
}

PeerScript& PeerScript::ExpectClientTag() { return Expect(StreamTag(300)); }

PeerScript& PeerScript::Read(int32_t count) {
  PeerStep step(PeerStep::kRead);
  step.count = count;
  steps_.push_back(step);
  return *this;
}

PeerScript& PeerScript::ReadValue() {
  steps_.push_back(PeerStep(PeerStep::kReadValue));
  return *this;
}

PeerScript& PeerScript::Close() {
  steps_.push_back(PeerStep(PeerStep::kClose));
  return *this;
}

PeerScript& PeerScript::Sleep(double seconds) {
  PeerStep step(PeerStep::kSleep);
  step.seconds = seconds;
  steps_.push_back(step);
  return *this;
}

PeerScript& PeerScript::WaitForEnd() {
  steps_.push_back(PeerStep(PeerStep::kWaitForEnd));
  return *this;
}

PeerScript& PeerScript::Signal(const std::string& name) {
  PeerStep step(PeerStep::kSignal);
  step.name = name;
  steps_.push_back(step);
  return *this;
}

PeerScript& PeerScript::Await(const std::string& name) {
  PeerStep step(PeerStep::kAwait);
  step.name = name;
  steps_.push_back(step);
  return *this;
}

PeerScript& PeerScript::OpenStream(const IOXType* reply) {
  base::AutoReleaseScope pool;
  SendTag(300);
  ExpectClientTag();
  ReadValue();
  return SendValue(reply != nullptr ? reply : DefaultHandshakeReply());
}

PeerScript& PeerScript::Answer(const IOXType* record) {
  ReadValue();
  return SendValue(record);
}

// ---------------------------------------------------------------------------------------------
// The peer
// ---------------------------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(data::IOXString* pipeName)
    : name_(pipeName), listener_(io::PipeListener::Create(pipeName)) {}

ScriptedPeer::~ScriptedPeer() {
  listener_->Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Let a script stuck in an Await of a failed test go on.
    released_.insert("*");
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  listener_->Close();
}

void ScriptedPeer::Start(std::vector<PeerScript> scripts) {
  logs_.reserve(scripts.size());
  thread_ = rttest::StartFreshThread([this, scripts = std::move(scripts)] { Run(scripts); });
}

void ScriptedPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

bool ScriptedPeer::WaitSignal(const std::string& name, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return signals_.count(name) != 0; });
}

void ScriptedPeer::Release(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(name);
  }
  changed_.notify_all();
}

bool ScriptedPeer::AcceptNone(double seconds) {
  base::AutoReleaseScope pool;
  return listener_->Accept(seconds) == nullptr;
}

std::string ScriptedPeer::Problems() const {
  std::ostringstream out;
  for (const std::string& note : notes_) out << note << "\n";
  for (size_t i = 0; i < logs_.size(); ++i) {
    for (const std::string& mismatch : logs_[i].mismatches)
      out << "connection " << i << ": " << mismatch << "\n";
    if (!logs_[i].failure.empty()) out << "connection " << i << ": " << logs_[i].failure << "\n";
  }
  return out.str();
}

void ScriptedPeer::Run(const std::vector<PeerScript>& scripts) {
  base::AutoReleaseScope pool;
  for (size_t i = 0; i < scripts.size(); ++i) {
    base::AutoReleaseScope connectionPool;
    io::IOXNamedPipe* pipe = nullptr;
    try {
      pipe = listener_->Accept(kPeerWait);
    } catch (const base::IOXException& exception) {
      notes_.push_back("connection " + std::to_string(i) +
                       ": Accept failed: " + iotest::MessageOf(exception));
      return;
    }
    if (pipe == nullptr) {
      notes_.push_back("connection " + std::to_string(i) + ": no client came");
      return;
    }
    logs_.emplace_back();
    Serve(scripts[i], pipe, logs_.back());
  }
}

void ScriptedPeer::Serve(const PeerScript& script, io::IOXNamedPipe* pipe, ConnectionLog& log) {
  const std::vector<PeerStep>& steps = script.Steps();
  size_t index = 0;
  try {
    pipe->SetTimeout(kPeerWait);
    RecordingChannel* channel = AutoRelease(new RecordingChannel(pipe, &log.received));
    io::BufferedReader* reader = io::BufferedReader::Create(channel, kPeerBufferSize);
    io::BufferedWriter* writer = io::BufferedWriter::Create(channel, kPeerBufferSize);
    io::Serializer* serializer = io::Serializer::Create(reader, writer);
    for (; index < steps.size(); ++index) {
      const PeerStep& step = steps[index];
      switch (step.kind) {
        case PeerStep::kSend:
          for (int32_t i = 0; i < step.count; ++i)
            writer->Write(step.bytes.data(), static_cast<int32_t>(step.bytes.size()));
          writer->Flush();
          break;
        case PeerStep::kExpect: {
          Bytes got(step.bytes.size());
          reader->ReadFully(got.data(), static_cast<int32_t>(got.size()));
          if (got != step.bytes) {
            log.mismatches.push_back("step " + std::to_string(index) + " (Expect): got " +
                                     iotest::Hex(got) + ", expected " + iotest::Hex(step.bytes));
          }
          break;
        }
        case PeerStep::kRead: {
          Bytes got(static_cast<size_t>(step.count));
          reader->ReadFully(got.data(), step.count);
          log.reads.push_back(got);
          break;
        }
        case PeerStep::kReadValue:
          log.values.emplace_back(serializer->Deserialize());
          break;
        case PeerStep::kClose:
          reader->Close();
          break;
        case PeerStep::kSleep:
          std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
          break;
        case PeerStep::kWaitForEnd: {
          uint8_t buffer[kPeerBufferSize];
          while (reader->Read(buffer, sizeof buffer) > 0) {
          }
          log.sawEnd = true;
          break;
        }
        case PeerStep::kSignal: {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            signals_.insert(step.name);
          }
          changed_.notify_all();
          break;
        }
        case PeerStep::kAwait: {
          std::unique_lock<std::mutex> lock(mutex_);
          const bool released = changed_.wait_for(
              lock, std::chrono::duration<double>(kPeerWait),
              [&] { return released_.count(step.name) != 0 || released_.count("*") != 0; });
          if (!released) base::ThrowException("Await('%s') was never released", step.name.c_str());
          break;
        }
      }
    }
  } catch (const base::IOXException& exception) {
    const char* name = index < steps.size() ? StepName(steps[index].kind) : "setup";
    log.failure = "step " + std::to_string(index) + " (" + name +
                  "): " + rttest::ClassNameOf(typeid(exception)) + ": " +
                  iotest::MessageOf(exception);
  }
}

}  // namespace oxcore::nctest
