// The serving core on loops and workers alone, for the scaling rows: it answers the handshake with
// the server's map and "GetServerInfo" with a result built per call (calls, connections, pid,
// started, version), as the file-operation server does, so the rows show what the core costs
// beside the epoll reference before the server runs on it.
//
//   oxbench_core_server SOCKET_PATH [MAX_CONNECTIONS]    serves until SIGTERM or SIGINT
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/ncomm/loop_server.h"
#include "oxcore/util/date.h"

using namespace oxcore;

namespace {

struct Host final : ncomm::detail::LoopServerHost {
  std::atomic<int64_t> calls{0};
  ncomm::detail::LoopServer* server = nullptr;
  double started = 0;

  void OnHandshake(ncomm::detail::LoopCall& call, IOXType*) override {
    call.Answer(data::NewMap(
        kAutoRelease, data::Literal("version"), data::NewInt(kAutoRelease, int32_t{300}),
        data::Literal("protocol"), data::NewInt(kAutoRelease, int32_t{300}),
        data::Literal("server-id"),
        data::Format(kAutoRelease, "oxbench_core_server-%d", static_cast<int>(getpid())), nullptr));
  }
  void OnRequest(ncomm::detail::LoopCall& call, IOXType*) override {
    const int64_t n = ++calls;
    data::IOXMap* results =
        data::NewMap(kAutoRelease, data::Literal("calls"), data::NewInt(kAutoRelease, n),
                     data::Literal("connections"),
                     data::NewInt(kAutoRelease, int64_t{server->ConnectionsServed()}),
                     data::Literal("pid"), data::NewInt(kAutoRelease, int32_t{getpid()}),
                     data::Literal("started"), util::NewDate(kAutoRelease, started),
                     data::Literal("version"), data::Literal("0.1.0"), nullptr);
    IOXType* record[] = {data::NewInt(kAutoRelease, int32_t{0}), results};
    call.Answer(data::NewList(kAutoRelease, 2, record));
  }
  void OnBadRecord(ncomm::detail::LoopCall&, const base::IOXException&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: oxbench_core_server SOCKET_PATH [MAX_CONNECTIONS]\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread made from here on inherits it
  base::AutoReleaseScope pool;
  Host host;
  ncomm::detail::LoopServerLimits limits;
  limits.maxConnections = argc > 2 ? std::atoi(argv[2]) : 100000;
  limits.idleTimeout = 0;
  ncomm::detail::LoopServer server(host, limits);
  host.server = &server;
  host.started = 1798711200.0;
  try {
    server.Start(data::Format(kAutoRelease, "%s", argv[1]));
  } catch (const base::IOXException& failure) {
    std::fprintf(stderr, "oxbench_core_server: %s\n", failure.Message()->UTF8String());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
