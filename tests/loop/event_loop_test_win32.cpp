// The completion-port loop's waiting pipe instances: a connect that completes when a client comes
// after it started, and a waiting instance released (its connect cancelled) without a client.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "oxcore/ncomm/event_loop.h"

namespace oxcore::ncomm::detail {
namespace {

// The process id in the name keeps test processes running at the same time off each other's pipes.
// Each char is widened on its own, so `what` has to be plain ASCII.
std::wstring PipeName(const char* what) {
  return L"\\\\.\\pipe\\oxcore-loop-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::wstring(what, what + std::char_traits<char>::length(what));
}

// Overlapped mode is what lets a completion port report the handle's operations. Up to four
// instances may share one name; the test makes two.
HANDLE NewInstance(const std::wstring& name) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0,
                          nullptr);
}

struct Waiting final : IoTarget {
  // -1 means no report yet, which keeps it distinct from 0, a connect that succeeded.
  std::atomic<int32_t> connected{-1};
  std::atomic<bool> released{false};
  void OnRead(int32_t, int32_t) noexcept override {}
  void OnWritten(int32_t) noexcept override {}
  void OnConnected(int32_t error) noexcept override { connected = error; }
  void OnReleased() noexcept override { released = true; }
};

// Gives up after 2000 rounds of at most 0.01 s waiting, about 20 s, without saying so: callers
// check the flag afterwards.
void RunUntil(EventLoop& loop, const std::atomic<bool>& done) {
  for (int32_t round = 0; round < 2000 && !done; ++round) loop.RunOnce(0.01);
}

TEST(EventLoopPipeTest, AConnectEndsWhenAClientComesAndAReleaseCancelsOne) {
  EventLoop loop;
  const std::wstring name = PipeName("connect");
  HANDLE instance = NewInstance(name);
  ASSERT_NE(INVALID_HANDLE_VALUE, instance);
  HANDLE idle = NewInstance(name);
  ASSERT_NE(INVALID_HANDLE_VALUE, idle);
  Waiting first, second;
  LoopPort* port = loop.Attach(reinterpret_cast<io::Handle>(instance), &first);
  LoopPort* idlePort = loop.Attach(reinterpret_cast<io::Handle>(idle), &second);
  loop.Connect(port);
  loop.RunOnce(0.05);
  EXPECT_EQ(-1, first.connected.load()) << "nobody has connected yet";
  std::atomic<bool> opened{false};
  HANDLE client = INVALID_HANDLE_VALUE;
  // The open runs on its own thread so that this one can keep turning the loop meanwhile.
  std::thread connecting([&] {
    client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    opened = true;
  });
  for (int32_t round = 0; round < 2000 && first.connected == -1; ++round) loop.RunOnce(0.01);
  // `client` is a plain variable written by the other thread; only after the join may it be read
  // here.
  connecting.join();
  ASSERT_TRUE(opened);
  ASSERT_NE(INVALID_HANDLE_VALUE, client);
  EXPECT_EQ(0, first.connected.load());
  // The other instance still waits; releasing it cancels its connect and reports it released.
  loop.Connect(idlePort);
  loop.RunOnce(0);
  loop.Release(idlePort);
  // The release is reported from a later round, so `second` must live until then.
  RunUntil(loop, second.released);
  EXPECT_TRUE(second.released);
  EXPECT_EQ(-1, second.connected.load()) << "a cancelled connect is not reported";
  loop.Release(port);
  RunUntil(loop, first.released);
  EXPECT_TRUE(first.released);
  EXPECT_EQ(0, loop.Ports());
  CloseHandle(client);
}

}  // namespace
}  // namespace oxcore::ncomm::detail
