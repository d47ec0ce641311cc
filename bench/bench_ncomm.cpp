// The whole remote call: NCService::Execute of "QuitServer" requests against an NCServer in this
// process, on a pipe of its own. The server's handler answers an empty result and keeps running,
// so every iteration is one full round trip: over one pooled connection, or for comparison over
// a new connection per call.
#include <cstdint>

#include "bench/loop.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/util/log.h"

namespace {

using namespace oxcore;

// The server all remote-call benchmarks talk to: started on first use and kept for the rest of
// the process (never stopped, so no measurement pays for a server's start or stop, and the
// process ends its threads when it exits). One fixed pipe name: the socket file a POSIX run
// leaves behind is replaced by the next run's listener, so nothing piles up. Its log is quieted to warnings: it logs every call at
// INFO, which would measure the log rather than the call.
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
    service_ = ncomm::NCService::Create(ncomm::PipeFactory::Create(server->GetPipeName()), 4,
                                        maxRequests);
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
  if (SharedServer()->ConnectionsServed() != connections) loop.Fail("the connection was not reused");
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

}  // namespace
