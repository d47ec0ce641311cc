// The listening side of the POSIX loop at the descriptor limit: a child process with a low
// RLIMIT_NOFILE serves a socket; newcomers it has no descriptor for get the end of the stream at
// once instead of waiting in the backlog, and once a descriptor is free again clients are served.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oxcore/ncomm/event_loop.h"

namespace oxcore::ncomm::detail {
namespace {

// What the child does with each client: says "A", then holds it until the client closes.
struct Holder final : AcceptTarget, IoTarget {
  EventLoop* loop = nullptr;
  char byte = 0;
  void OnAccepted(io::Handle handle) noexcept override {
    const char hello = 'A';
    if (send(static_cast<int>(handle), &hello, 1, MSG_NOSIGNAL) != 1) {
      close(static_cast<int>(handle));
      return;
    }
    try {
      LoopPort* port = loop->Attach(handle, this);
      loop->Read(port, &byte, 1);
      ports.push_back(port);
    } catch (...) {
    }
  }
  void OnShed(int32_t) noexcept override {}
  void OnRead(int32_t, int32_t) noexcept override {
    // A client closed: a descriptor is let go (these clients send nothing, so any held one does).
    for (LoopPort*& port : ports) {
      if (port == nullptr) continue;
      loop->Release(port);
      port = nullptr;
      break;
    }
  }
  void OnWritten(int32_t) noexcept override {}
  void OnReleased() noexcept override {}
  std::vector<LoopPort*> ports;
};

// 'A' (served), 'E' (end of stream: shed) or '?' (nothing within the wait: left hanging).
char Answer(int client) {
  pollfd wait{client, POLLIN, 0};
  if (poll(&wait, 1, 10000) != 1) return '?';
  char byte = 0;
  const ssize_t got = recv(client, &byte, 1, 0);
  return got == 1 ? byte : got == 0 ? 'E' : 'X';
}

int Connect(const sockaddr_un& address) {
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return -1;
  if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    return -1;
  }
  return client;
}

TEST(EventLoopListenTest, NewcomersWithoutADescriptorAreClosedAtOnce) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/oxcore-loop-listen-%d.sock",
                static_cast<int>(getpid()));
  unlink(address.sun_path);
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(0, bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listening, 128));
  constexpr int kHeld = 4;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Holder holder;
    // UBSan checks a virtual call's dynamic type once per type, through a pipe that a process
    // out of descriptors cannot make: have it check the holder's types while it still can.
    AcceptTarget* acceptor = &holder;
    acceptor->OnShed(0);
    IoTarget* target = &holder;
    target->OnWritten(0);
    // Room for the loop's epoll set, its wake-up and its reserve, and kHeld clients.
    const int lowest = dup(0);
    close(lowest);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest + 3 + kHeld);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    try {
      EventLoop loop;
      holder.loop = &loop;
      loop.Listen(listening, &holder);
      for (;;) loop.RunOnce(1.0);
    } catch (...) {
      _exit(4);
    }
  }
  close(listening);
  std::vector<int> clients;
  std::string answers;
  for (int i = 0; i < 20; ++i) {
    const int client = Connect(address);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    answers += Answer(client);
  }
  // Once a held client goes, its descriptor serves a newcomer.
  const size_t held = answers.find('A');
  std::string later;
  if (held != std::string::npos) {
    close(clients[held]);
    clients[held] = -1;
    for (int attempt = 0; attempt < 50 && later != "A"; ++attempt) {
      usleep(20000);
      const int client = Connect(address);
      ASSERT_GE(client, 0);
      later = std::string(1, Answer(client));
      close(client);
    }
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  for (int client : clients)
    if (client >= 0) close(client);
  unlink(address.sun_path);
  // The first clients take the descriptors there are (about kHeld); every later one is closed.
  const size_t served = answers.find_first_not_of('A');
  EXPECT_GE(served, 2u) << answers;
  EXPECT_LE(served, static_cast<size_t>(kHeld)) << answers;
  EXPECT_EQ(std::string(served, 'A') + std::string(20 - served, 'E'), answers)
      << "each newcomer is served or closed at once, none left hanging";
  EXPECT_EQ("A", later);
}

}  // namespace
}  // namespace oxcore::ncomm::detail
