/*
 * Synchronous byte-mode named pipes behind the RawLink interface, either opened by name or made as
 * a connected pair within the process. A pair creates a uniquely named server end, opens the
 * client end on the same thread, then hands the server end to an echo thread kept in the client's
 * link. Each link owns and closes its handle, and destroying the client's link ends the echo loop
 * and joins its thread.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/raw_link.h"

namespace oxbench {

namespace {

class PipeLink final : public RawLink {
 public:
  explicit PipeLink(HANDLE pipe) noexcept : pipe_(pipe) {}
  ~PipeLink() override {
    CloseHandle(pipe_);  // the echoing end, if any, sees the end of its stream
    // The join has to follow the close, since the echo thread leaves its loop only when a read or
    // write on its end fails.
    if (peer_.joinable()) peer_.join();
  }

  bool WriteAll(const void* bytes, std::size_t n) override {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
      DWORD done = 0;
      // A successful write of zero bytes counts as failure too, otherwise the loop could spin
      // without progress.
      if (!WriteFile(pipe_, at, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
      at += done;
      n -= done;
    }
    return true;
  }

  std::size_t ReadSome(void* bytes, std::size_t n) override {
    DWORD got = 0;
    // ReadFile fails with a broken pipe once the other end has closed, so that case comes out as
    // 0, the end of the stream.
    if (!ReadFile(pipe_, bytes, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return got;
  }

  std::thread peer_;

 private:
  HANDLE pipe_;
};

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());  // pipe names are ASCII
}

}  // namespace

std::unique_ptr<RawLink> ConnectRawLink(const std::string& name, std::string* error) {
  // The flags leave out FILE_FLAG_OVERLAPPED, which is what lets ReadFile and WriteFile block and
  // take a null OVERLAPPED.
  HANDLE pipe = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + name + ": error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::make_unique<PipeLink>(pipe);
}

std::unique_ptr<RawLink> EchoPair(std::size_t requestBytes, std::size_t answerBytes,
                                  std::string* error) {
  // The process id keeps names of concurrent processes apart, and this counter those of pairs
  // within one process: in process 4242 the first two names end in 4242-0 and 4242-1.
  static std::atomic<int> serial{0};
  char name[128];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\oxbench-echo-%lu-%d",
                static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1));
  const std::wstring wide = Wide(name);
  // One instance is enough for one client. Byte mode keeps no message boundaries, so a request may
  // arrive in pieces that ReadAll puts together.
  HANDLE server = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                   0, nullptr);
  if (server == INVALID_HANDLE_VALUE) {
    *error = "CreateNamedPipeW: error " + std::to_string(GetLastError());
    return nullptr;
  }
  // The client opens before ConnectNamedPipe is called, because on a PIPE_WAIT pipe that call
  // would block this thread until a client came.
  HANDLE client = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    *error = "cannot open the echo pipe: error " + std::to_string(GetLastError());
    CloseHandle(server);
    return nullptr;
  }
  // The client is connected once CreateFileW returns; ConnectNamedPipe then reports
  // ERROR_PIPE_CONNECTED, which is success here.
  if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    *error = "ConnectNamedPipe: error " + std::to_string(GetLastError());
    CloseHandle(client);
    CloseHandle(server);
    return nullptr;
  }
  auto link = std::make_unique<PipeLink>(client);
  link->peer_ = std::thread([server, requestBytes, answerBytes] {
    // From here the thread's link owns the server handle and closes it when the loop ends.
    PipeLink peer(server);
    std::vector<uint8_t> request(requestBytes);
    const std::vector<uint8_t> answer(answerBytes, 0);
    while (peer.ReadAll(request.data(), request.size()) &&
           peer.WriteAll(answer.data(), answer.size())) {
    }
  });
  return link;
}

}  // namespace oxbench
