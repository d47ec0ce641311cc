#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "tests/loop/loop_test_support.h"

namespace oxcore::looptest {

HandlePair ConnectedPair(int32_t bufferBytes) {
  static std::atomic<int32_t> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\oxcore-loop-test-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  const auto buffer = static_cast<DWORD>(bufferBytes);
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer,
                                   buffer, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed");
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    CloseHandle(server);
    throw std::runtime_error("CreateFileW failed");
  }
  return {reinterpret_cast<io::Handle>(server), reinterpret_cast<io::Handle>(client)};
}

bool ClientWrite(io::Handle client, const void* bytes, int32_t count) {
  const auto* at = static_cast<const char*>(bytes);
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(client), at, static_cast<DWORD>(count), &written,
                   nullptr) ||
        written == 0)
      return false;
    at += written;
    count -= static_cast<int32_t>(written);
  }
  return true;
}

bool ClientRead(io::Handle client, void* bytes, int32_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(client), at, static_cast<DWORD>(count), &got, nullptr) ||
        got == 0)
      return false;
    at += got;
    count -= static_cast<int32_t>(got);
  }
  return true;
}

int32_t ClientReadSome(io::Handle client, void* bytes, int32_t count) {
  const auto pipe = reinterpret_cast<HANDLE>(client);
  DWORD available = 0;
  for (int32_t wait = 0; wait < 10 && available == 0; ++wait) {
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
    if (available == 0) Sleep(1);
  }
  if (available == 0) return 0;
  DWORD got = 0;
  const DWORD want = available < static_cast<DWORD>(count) ? available : static_cast<DWORD>(count);
  if (!ReadFile(pipe, bytes, want, &got, nullptr) || got == 0) return -1;
  return static_cast<int32_t>(got);
}

void CloseClient(io::Handle client) { CloseHandle(reinterpret_cast<HANDLE>(client)); }

}  // namespace oxcore::looptest
