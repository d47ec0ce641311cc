// The whole remote call: NCService::Execute of "QuitServer" requests against an NCServer in this
// process, on a pipe of its own. The server's handler answers an empty result and keeps running,
// so every iteration is one full round trip: over one pooled connection, or for comparison over
// a new connection per call. Beside them: a raw C client doing the same exchange with the same
// server (the system's calls and the wire bytes, nothing of the library), a raw ping-pong of the
// same byte counts between two threads (the floor of the transport), several threads sharing one
// pool of four connections beside four raw C clients called from four threads (the server's own
// ceiling), and fileop-server (a separate process, started by scripts/bench.sh,
// found through OXBENCH_FILEOP_PIPE) called by one and by four clients.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/loop.h"
#include "bench/programs/min_wire.h"
#include "bench/raw_link.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"

namespace {

using namespace oxcore;

// The server all remote-call benchmarks talk to: started on first use and kept for the rest of
// the process (never stopped, so no measurement pays for a server's start or stop, and the
// process ends its threads when it exits). One fixed pipe name: the socket file a POSIX run
// leaves behind is replaced by the next run's listener, so nothing piles up. Its log is quieted to
// warnings: it logs every call at INFO, which would measure the log rather than the call.
ncomm::NCServer* SharedServer() {
  static ncomm::NCServer* const server = [] {
    base::AutoReleaseScope pool;
    util::StdStreamLog::Instance()->SetLevel(util::kLogWarn);
    ncomm::NCServer* created =
        Retain(ncomm::NCServer::Create(data::Literal("\\\\.\\pipe\\oxcore-bench-server"), 64));
    created->Register(data::Literal("QuitServer"),
                      [](ncomm::NCCall&) -> data::IOXMap* { return nullptr; });
    created->Start();
    return created;
  }();
  return server;
}

// A client service over the shared server's pipe, disposed when it goes.
class Client {
 public:
  // `maxRequests` 0 reuses one connection for every call, 1 opens one per call.
  explicit Client(int32_t maxRequests) {
    base::AutoReleaseScope pool;
    ncomm::NCServer* server = SharedServer();
    service_ =
        ncomm::NCService::Create(ncomm::PipeFactory::Create(server->GetPipeName()), 4, maxRequests);
  }
  ~Client() {
    base::AutoReleaseScope pool;
    service_->Dispose(false);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ncomm::NCService* Service() const noexcept { return service_.get(); }

 private:
  Ref<ncomm::NCService> service_;
};

// One call as the hook makes it: a pool, a request from a literal, Execute.
inline void Call(ncomm::NCService* service) {
  base::AutoReleaseScope pool;
  ncomm::INCResult* result =
      service->Execute(ncomm::NCRequest::Create(data::Literal("QuitServer")));
  oxbench::DoNotOptimize(result);
}

OXBENCH(ExecuteReused, "NCService/Execute QuitServer, one connection", 2500) {
  Client client(0);
  ncomm::NCService* service = client.Service();
  Call(service);  // opens the connection: stream tags and handshakes
  const int64_t connections = SharedServer()->ConnectionsServed();
  loop.SetItemsPerOp(1, "calls");
  loop.SetNote("client allocs");
  loop.Run([service] { Call(service); });
  if (SharedServer()->ConnectionsServed() != connections)
    loop.Fail("the connection was not reused");
}

// For comparison: a new connection per call (pipe open, stream tags, handshakes, closing).
OXBENCH(ExecuteFresh, "NCService/Execute QuitServer, new connection each", 300) {
  Client client(1);
  ncomm::NCService* service = client.Service();
  Call(service);
  loop.SetItemsPerOp(1, "calls");
  loop.SetNote("client allocs");
  loop.Run([service] { Call(service); });
}

// The server's answer to a "QuitServer" request: the bytes of one whole value.
class RawClient {
 public:
  // Connects to `pipe` and makes the stream tag and handshake exchange.
  bool Open(const std::string& pipe, std::string* error) {
    link_ = oxbench::ConnectRawLink(pipe, error);
    if (link_ == nullptr) return false;
    unsigned char handshake[512];
    if (!link_->WriteAll(kMinTag, sizeof kMinTag) || ReadValue(8) == 0) {
      *error = "no stream tag from the server";
      return false;
    }
    Consume(8);
    const std::size_t length = MinHandshake(handshake, "oxbench-raw-client", 1);
    if (!link_->WriteAll(handshake, length) || (answer_ = ReadValue(0)) == 0) {
      *error = "no handshake from the server";
      return false;
    }
    Consume(answer_);
    return true;
  }

  // One "QuitServer" call: the request, then records up to the result. Returns the result
  // record's length (0 on failure).
  std::size_t Call() {
    if (!link_->WriteAll(kMinRequest, sizeof kMinRequest)) return 0;
    for (;;) {
      const std::size_t length = ReadValue(0);
      if (length == 0) return 0;
      const int progress = MinIsProgress(in_.data(), length);
      Consume(length);
      if (!progress) return length;
    }
  }

 private:
  std::size_t ReadValue(std::size_t fixed) {
    for (;;) {
      const std::size_t length =
          fixed != 0 ? (have_ >= fixed ? fixed : 0) : MinValueLength(in_.data(), have_, 0);
      if (length == static_cast<std::size_t>(-1)) return 0;
      if (length != 0) return length;
      if (have_ == in_.size()) return 0;
      const std::size_t got = link_->ReadSome(in_.data() + have_, in_.size() - have_);
      if (got == 0) return 0;
      have_ += got;
    }
  }
  void Consume(std::size_t n) {
    std::memmove(in_.data(), in_.data() + n, have_ - n);
    have_ -= n;
  }

  std::unique_ptr<oxbench::RawLink> link_;
  std::array<unsigned char, 65536> in_{};
  std::size_t have_ = 0;
  std::size_t answer_ = 0;
};

std::string UTF8Name(data::IOXString* name) {
  base::AutoReleaseScope pool;
  return std::string(name->UTF8String());
}

OXBENCH(RawClientCall, "Raw/C client QuitServer round trip", 2500) {
  RawClient client;
  std::string error;
  if (!client.Open(UTF8Name(SharedServer()->GetPipeName()), &error)) {
    loop.Fail(error);
    return;
  }
  const std::size_t answer = client.Call();
  if (answer == 0) {
    loop.Fail("no result from the server");
    return;
  }
  bool failed = false;
  loop.SetItemsPerOp(1, "calls");
  loop.SetNote(std::to_string(sizeof kMinRequest) + " bytes out, " + std::to_string(answer) +
               " back");
  loop.Run([&client, &failed] { failed |= client.Call() == 0; });
  if (failed) loop.Fail("a call failed");
}

// Four raw C clients of the same server called from four threads, each call on a free one: the
// server's own ceiling for the pool rows below.
OXBENCH(RawClientCall4, "Raw/C client QuitServer round trip, 4 threads", 2500) {
  constexpr int kClients = 4;
  std::vector<RawClient> clients(kClients);  // 64 KiB of input buffer each: not on the stack
  std::array<std::atomic<bool>, kClients> busy{};
  for (RawClient& client : clients) {
    std::string error;
    if (!client.Open(UTF8Name(SharedServer()->GetPipeName()), &error)) {
      loop.Fail(error);
      return;
    }
  }
  std::atomic<bool> failed{false};
  loop.SetItemsPerOp(kClients, "calls");
  loop.RunThreads(kClients, [&] {
    for (std::size_t i = 0;; i = (i + 1) % kClients) {
      if (busy[i].exchange(true, std::memory_order_acquire)) continue;
      if (clients[i].Call() == 0) failed.store(true, std::memory_order_relaxed);
      busy[i].store(false, std::memory_order_release);
      return;
    }
  });
  if (failed.load()) loop.Fail("a call failed");
}

// The byte counts of the round trip above between two threads of this process, each end doing
// one write and the reads it needs.
OXBENCH(RawPingPong, "Raw/ping-pong of the same bytes", 5000) {
  RawClient client;
  std::string error;
  if (!client.Open(UTF8Name(SharedServer()->GetPipeName()), &error)) {
    loop.Fail(error);
    return;
  }
  const std::size_t answer = client.Call();
  std::unique_ptr<oxbench::RawLink> link = oxbench::EchoPair(sizeof kMinRequest, answer, &error);
  if (answer == 0 || link == nullptr) {
    loop.Fail(answer == 0 ? "no result from the server" : error);
    return;
  }
  std::vector<unsigned char> in(answer);
  oxbench::RawLink* raw = link.get();
  bool failed = false;
  loop.SetItemsPerOp(1, "calls");
  loop.Run([raw, &in, &failed] {
    failed |=
        !raw->WriteAll(kMinRequest, sizeof kMinRequest) || !raw->ReadAll(in.data(), in.size());
  });
  if (failed) loop.Fail("the ping-pong failed");
}

// `threads` threads calling through one service with a pool of four connections; the time per
// item is the time per call of all of them together.
void PoolThroughput(oxbench::Loop& loop, int threads) {
  Client client(0);
  ncomm::NCService* service = client.Service();
  Call(service);
  loop.SetItemsPerOp(threads, "calls");
  loop.RunThreads(threads, [service] { Call(service); });
}

OXBENCH(Pool1, "NCService/Execute QuitServer, 1 thread over 4 connections", 2500) {
  PoolThroughput(loop, 1);
}
OXBENCH(Pool4, "NCService/Execute QuitServer, 4 threads over 4 connections", 2500) {
  PoolThroughput(loop, 4);
}
OXBENCH(Pool8, "NCService/Execute QuitServer, 8 threads over 4 connections", 2500) {
  PoolThroughput(loop, 8);
}

// `clients` clients of fileop-server, each a service of its own with one connection, called
// from as many threads: each call takes a free client.
void FileopThroughput(oxbench::Loop& loop, int clients) {
  const char* pipe = std::getenv("OXBENCH_FILEOP_PIPE");
  if (pipe == nullptr || *pipe == 0) {
    loop.Fail("no fileop-server: OXBENCH_FILEOP_PIPE is not set (scripts/bench.sh starts one)");
    return;
  }
  constexpr int kMaxClients = 8;
  std::array<Ref<ncomm::NCService>, kMaxClients> services;
  std::array<std::atomic<bool>, kMaxClients> busy{};
  {
    base::AutoReleaseScope pool;
    data::IOXString* name = data::StringFromBytes(pipe, static_cast<int32_t>(std::strlen(pipe)),
                                                  util::UTF8::Instance());
    AutoRelease(name);
    for (int i = 0; i < clients; ++i) {
      services[static_cast<std::size_t>(i)] =
          ncomm::NCService::Create(ncomm::PipeFactory::Create(name), 1, 0);
    }
  }
  const auto call = [](ncomm::NCService* service) {
    base::AutoReleaseScope pool;
    ncomm::INCResult* result =
        service->Execute(ncomm::NCRequest::Create(data::Literal("GetServerInfo")));
    oxbench::DoNotOptimize(result);
  };
  for (int i = 0; i < clients; ++i) call(services[static_cast<std::size_t>(i)].get());
  loop.SetItemsPerOp(clients, "calls");
  loop.RunThreads(clients, [&] {
    for (std::size_t i = 0;; i = (i + 1) % static_cast<std::size_t>(clients)) {
      if (busy[i].exchange(true, std::memory_order_acquire)) continue;
      call(services[i].get());
      busy[i].store(false, std::memory_order_release);
      return;
    }
  });
  base::AutoReleaseScope pool;
  for (int i = 0; i < clients; ++i) services[static_cast<std::size_t>(i)]->Dispose(false);
}

OXBENCH(Fileop1, "fileop-server/GetServerInfo, 1 client", 2500) { FileopThroughput(loop, 1); }
OXBENCH(Fileop4, "fileop-server/GetServerInfo, 4 clients", 2500) { FileopThroughput(loop, 4); }

}  // namespace

bool oxbench::RawLink::ReadAll(void* bytes, std::size_t n) {
  auto* at = static_cast<uint8_t*>(bytes);
  while (n > 0) {
    const std::size_t got = ReadSome(at, n);
    if (got == 0) return false;
    at += got;
    n -= got;
  }
  return true;
}
