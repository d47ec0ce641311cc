// The scaling rows under Wine (scripts/bench.sh, Win32 part): a client of fileop-server, built
// with the library for the backend being measured, that holds idle handshaken connections and
// still calls, or connects, calls and closes from several threads at once. Prints one line of
// key=value figures.
//
//   oxbench_scale_pipe_client PIPE --hold N [--calls C]
//       held=N calls_answered=C calls_per_s=R hold_s=S
//   oxbench_scale_pipe_client PIPE --cycles N --threads T
//       cycles=N answered=A failed=F busy=B cycles_per_s=R
//
// A cycle opens a connection, handshakes, calls "GetServerInfo" and closes it; "busy" counts the
// cycles the server refused (the stream ended before the handshake's answer).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/util/encoding.h"

using namespace oxcore;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

data::IOXString* StringOf(const std::string& text) {
  return AutoRelease(data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()),
                                           util::UTF8::Instance()));
}

// One handshaken connection, kept open.
struct Held {
  Ref<io::IOXNamedPipe> pipe;
  Ref<io::IOXSerializer> serializer;
};

// Opens and handshakes; false when the server ended the stream first (it was refused).
bool OpenHandshaken(data::IOXString* name, Held* held) {
  for (int attempt = 0;; ++attempt) {
    try {
      held->pipe =
          io::WinNamedPipe::Open(name, io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite);
      break;
    } catch (const base::IOXException&) {  // every instance taken for a moment
      if (attempt == 2000) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  held->pipe->SetTimeout(30);
  io::Serializer* serializer =
      ncomm::OpenStream(io::BufferedReader::Create(held->pipe.get(), 4096),
                        io::BufferedWriter::Create(held->pipe.get(), 4096));
  held->serializer = serializer;
  try {
    ncomm::Handshake(serializer, ncomm::MakeHandshakeMap());
  } catch (const io::OXEndOfFile&) {
    return false;
  }
  return true;
}

int Hold(data::IOXString* name, int32_t count, int32_t calls) {
  std::vector<Held> held(static_cast<size_t>(count));
  const Clock::time_point start = Clock::now();
  int32_t open = 0;
  for (Held& one : held) {
    base::AutoReleaseScope pool;
    try {
      if (OpenHandshaken(name, &one)) ++open;
    } catch (const base::IOXException&) {
    }
  }
  const double holdSeconds = SecondsSince(start);
  int32_t answered = 0;
  const Clock::time_point callStart = Clock::now();
  {
    base::AutoReleaseScope pool;
    ncomm::NCService* service = ncomm::NCService::Create(ncomm::PipeFactory::Create(name), 1, 0);
    for (int32_t i = 0; i < calls; ++i) {
      base::AutoReleaseScope callPool;
      try {
        service->Execute(ncomm::NCRequest::Create(data::Literal("GetServerInfo")));
        ++answered;
      } catch (const base::IOXException&) {
      }
    }
    service->Dispose(false);
  }
  const double callSeconds = SecondsSince(callStart);
  std::printf("held=%d calls_answered=%d calls_per_s=%.0f hold_s=%.3f\n", open, answered,
              answered / (callSeconds > 0 ? callSeconds : 1e-9), holdSeconds);
  return open == count && answered == calls ? 0 : 1;
}

int Cycles(data::IOXString* name, int32_t cycles, int32_t threads) {
  std::atomic<int32_t> next{0};
  std::atomic<int32_t> answered{0};
  std::atomic<int32_t> failed{0};
  std::atomic<int32_t> busy{0};
  Ref<data::IOXString> pipe(name);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int32_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      base::AutoReleaseScope threadPool;
      while (next.fetch_add(1) < cycles) {
        base::AutoReleaseScope pool;
        try {
          Held one;
          if (!OpenHandshaken(pipe.get(), &one)) {
            ++busy;
            continue;
          }
          IOXType* request[] = {data::Literal("GetServerInfo"),
                                data::NewMap(kAutoRelease, nullptr)};
          one.serializer->Serialize(data::NewList(kAutoRelease, 2, request));
          one.serializer->Flush();
          one.serializer->Deserialize();
          ++answered;
        } catch (const base::IOXException&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = SecondsSince(start);
  std::printf("cycles=%d answered=%d failed=%d busy=%d cycles_per_s=%.0f\n", cycles,
              answered.load(), failed.load(), busy.load(), cycles / (seconds > 0 ? seconds : 1e-9));
  return answered.load() == cycles ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: oxbench_scale_pipe_client PIPE --hold N [--calls C] | "
                 "--cycles N --threads T\n");
    return 2;
  }
  base::AutoReleaseScope pool;
  data::IOXString* name = StringOf(argv[1]);
  int32_t hold = 0, calls = 100, cycles = 0, threads = 8;
  for (int i = 2; i + 1 < argc; i += 2) {
    const int32_t value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hold") == 0) hold = value;
    if (std::strcmp(argv[i], "--calls") == 0) calls = value;
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = value;
    if (std::strcmp(argv[i], "--threads") == 0) threads = value;
  }
  try {
    return hold > 0 ? Hold(name, hold, calls) : Cycles(name, cycles, threads);
  } catch (const base::IOXException& failure) {
    std::fprintf(stderr, "oxbench_scale_pipe_client: %s\n", failure.Message()->UTF8String());
    return 1;
  }
}
