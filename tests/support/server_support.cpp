#include "tests/support/server_support.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/byte_order.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/system/environment.h"
#include "tests/support/io_fake_channel.h"

namespace oxcore::srvtest {

namespace {

constexpr int32_t kBufferSize = 8192;
std::atomic<int> gPipeSerial{0};

}  // namespace

data::IOXString* UniqueServerPipe(const char* tag) {
  const int32_t pid = static_cast<int32_t>(system::WinEnvironment::Instance()->GetProcessId());
  return data::Format(kAutoRelease, "\\\\.\\pipe\\oxcore-srvtest-%d-%s-%d", pid, tag,
                      gPipeSerial.fetch_add(1) + 1);
}

bool WaitUntil(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RawClient::RawClient(data::IOXString* pipeName)
    : pipe_(io::WinNamedPipe::Open(pipeName,
                                   io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite)) {
  pipe_->SetTimeout(kPatience);
  io::BufferedReader* reader = io::BufferedReader::Create(pipe_.get(), kBufferSize);
  io::BufferedWriter* writer = io::BufferedWriter::Create(pipe_.get(), kBufferSize);
  serializer_ = io::Serializer::Create(reader, writer);
}

RawClient::~RawClient() { Close(); }

data::IOXMap* RawClient::Open() {
  io::Serializer* opened = ncomm::OpenStream(serializer_->Reader(), serializer_->Writer());
  serializer_ = opened;
  return ncomm::Handshake(opened, ncomm::MakeHandshakeMap());
}

void RawClient::SendBytes(const Bytes& bytes) {
  serializer_->Writer()->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  serializer_->Writer()->Flush();
}

void RawClient::Send(const IOXType* value) {
  serializer_->Serialize(value);
  serializer_->Flush();
}

IOXType* RawClient::Receive() { return serializer_->Deserialize(); }

Bytes RawClient::ReadBytes(int32_t count) {
  Bytes bytes(static_cast<size_t>(count));
  serializer_->Reader()->ReadFully(bytes.data(), count);
  return bytes;
}

bool RawClient::DrainToEnd() {
  uint8_t buffer[256];
  try {
    while (serializer_->Reader()->Read(buffer, static_cast<int32_t>(sizeof buffer)) > 0) {
    }
    return true;
  } catch (const io::OXTimeOut&) {
    return false;
  } catch (const base::IOXException&) {
    return true;  // a broken pipe is an end as well
  }
}

void RawClient::Close() {
  if (pipe_) pipe_->Close();
}

}  // namespace oxcore::srvtest
