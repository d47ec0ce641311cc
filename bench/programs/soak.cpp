// The soak rows of the comparison table: fileop-server under load it must survive, each row a
// figure against its goal. Native only.
//
//   oxbench_soak --server=PATH [--csv=FILE] [--rounds=N] [--threads=N] [--calls=N]
//                [--seconds=S] [--hostile=N] [--kinds=1|2] [--no-churn]
//
// (--hostile: only that many hostile clients; --kinds: only the map (1) or the list (2);
// --no-churn: no pooled churn row.)
//
// Rows:
// - pooled churn: THREADS threads x CALLS calls of "GetServerInfo" through one NCService of 32
//   connections against fileop-server --max-connections 16, beside the same load over 16
//   connections (the comparator), in interleaved rounds; ns per call, goal <= 1.25 (throughput
//   >= 0.8x). A round in which the server's count of calls served differs from the client's
//   successes (an answer lost) makes the row MISSED; the counts are printed.
// - hostile memory: 16 and 64 clients sending, again and again, the most memory-hungry requests
//   the record budget lets through on the wire (a map of a million distinct 4-byte keys; a list of
//   two million distinct integers, 15.3 MiB each), while one client calls "GetServerInfo" without
//   pause, for SECONDS; the server's peak resident memory against 320 MiB, and the share of the
//   good client's calls not answered against 5%. Every hostile request must end in an error
//   record or a closed stream within 60 s (a longer one counts as a hang: MISSED).
// Exit status: 0 when every row met its goal, 1 otherwise, 2 for bad arguments.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/table.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/util/encoding.h"

extern char** environ;

namespace {

using namespace oxcore;
namespace table = oxbench::table;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

data::IOXString* StringOf(const std::string& text) {
  return AutoRelease(data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()),
                                           util::UTF8::Instance()));
}

// A fileop-server child on a pipe of its own; stopped with QuitServer (or killed) when it goes.
class Server {
 public:
  Server(const std::string& program, const std::string& pipe, std::vector<std::string> options)
      : pipe_(pipe) {
    std::vector<std::string> words = {program, "--pipe", pipe, "--log-level", "WARN"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Server() {
    if (pid_ <= 0) return;
    try {
      base::AutoReleaseScope pool;
      Call("QuitServer");
    } catch (...) {
      kill(pid_, SIGTERM);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }

  // Waits until the server answers; false when it does not within 30 s.
  bool AwaitReady() {
    for (int i = 0; i < 300; ++i) {
      try {
        base::AutoReleaseScope pool;
        Call("GetServerInfo");
        return true;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }

  // The calls the server has served (GetServerInfo's "calls"; the asking call not counted).
  int64_t CallsServed() {
    base::AutoReleaseScope pool;
    ncomm::INCResult* result = Call("GetServerInfo");
    return Cast<data::IOXNumber>(result->GetResults()->Get(data::Literal("calls")))->Int64Value();
  }

  // The peak resident memory in KiB (VmHWM), or -1.
  long PeakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  data::IOXString* Pipe() const { return StringOf(pipe_); }

 private:
  ncomm::INCResult* Call(const char* name) {
    ncomm::NCService* service = ncomm::NCService::Create(ncomm::PipeFactory::Create(Pipe()), 1, 0);
    ncomm::INCResult* result = service->Execute(
        ncomm::NCRequest::Create(data::Literal(name, static_cast<int32_t>(std::strlen(name)))));
    service->Dispose(false);
    return result;
  }

  std::string pipe_;
  pid_t pid_ = -1;
};

// --- pooled churn -------------------------------------------------------------------------

struct ChurnRound {
  double nsPerCall = 0;
  int64_t successes = 0;
  int64_t failures = 0;
  int64_t served = 0;
};

ChurnRound RunChurn(Server& server, int32_t connections, int threads, int calls) {
  ChurnRound round;
  const int64_t before = server.CallsServed();
  std::atomic<int64_t> successes{0};
  std::atomic<int64_t> failures{0};
  base::AutoReleaseScope pool;
  ncomm::NCService* service =
      ncomm::NCService::Create(ncomm::PipeFactory::Create(server.Pipe()), connections, 0);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      base::AutoReleaseScope threadPool;
      for (int i = 0; i < calls; ++i) {
        base::AutoReleaseScope callPool;
        try {
          service->Execute(ncomm::NCRequest::Create(data::Literal("GetServerInfo")));
          successes.fetch_add(1, std::memory_order_relaxed);
        } catch (const base::IOXException&) {
          failures.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = SecondsSince(start);
  service->Dispose(false);
  round.successes = successes.load();
  round.failures = failures.load();
  round.served = server.CallsServed() - before - 1;  // the GetServerInfo that asked first
  round.nsPerCall = seconds * 1e9 / static_cast<double>(std::max<int64_t>(round.successes, 1));
  return round;
}

table::Row ChurnRow(const std::string& program, int rounds, int threads, int calls, bool* ok) {
  table::Row row;
  row.backend = "posix";
  row.row = "soak: " + std::to_string(threads) + " threads x " + std::to_string(calls) +
            " calls, pool of 32 over a limit of 16";
  row.library = "NCService(32) -> fileop-server --max-connections 16";
  row.comparator = "NCService(16), the same load";
  row.unit = "ns/call";
  row.goal = 1.25;
  Server server(program, "\\\\.\\pipe\\oxbench-soak-churn-" + std::to_string(getpid()),
                {"--max-connections", "16"});
  if (!server.Started() || !server.AwaitReady()) {
    row.result = "error: fileop-server did not start";
    *ok = false;
    return row;
  }
  std::vector<double> library, comparator;
  bool lost = false;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool pooled = (side == 0) == (r % 2 == 0);  // every other round the comparator first
      const ChurnRound result = RunChurn(server, pooled ? 32 : 16, threads, calls);
      (pooled ? library : comparator).push_back(result.nsPerCall);
      std::printf(
          "  round %d, %d connections: %.0f calls/s, %lld answered, %lld failed, "
          "%lld served by the server, %lld answers lost\n",
          r + 1, pooled ? 32 : 16, 1e9 / result.nsPerCall, static_cast<long long>(result.successes),
          static_cast<long long>(result.failures), static_cast<long long>(result.served),
          static_cast<long long>(result.served - result.successes));
      std::fflush(stdout);
      if (result.served != result.successes) lost = true;
    }
  }
  row.libraryMedian = table::Median(library);
  row.librarySpread = table::SpreadPercent(library);
  row.comparatorMedian = table::Median(comparator);
  row.comparatorSpread = table::SpreadPercent(comparator);
  row.ratio = row.libraryMedian / row.comparatorMedian;
  row.result = lost ? "MISSED" : table::Verdict(row.ratio, row.goal);
  if (!table::Passed(row.result)) *ok = false;
  return row;
}

// --- hostile memory -------------------------------------------------------------------------

// The serialized request ["Null", {"x": value}] with `value` written by `writeValue`.
template <class WriteValue>
std::vector<uint8_t> HungryRequest(WriteValue&& writeValue) {
  std::vector<uint8_t> bytes;
  const auto word = [&bytes](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(value >> shift));
  };
  word(io::kTypeList);
  word(2);
  word(io::kTypeString);
  word(4);
  for (char c : {'N', 'u', 'l', 'l'}) bytes.push_back(static_cast<uint8_t>(c));
  word(io::kTypeMap);
  word(1);
  word(io::kTypeString);
  word(1);
  word(0x78000000u);  // "x" and its pad
  writeValue(word);
  return bytes;
}

struct HostileCounts {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> errorRecords{0};
  std::atomic<int64_t> closed{0};
  std::atomic<int64_t> hangs{0};
  std::atomic<int64_t> answered{0};  // a result: the server took the whole request
};

// One hostile request on a connection of its own: its answer, or how the stream ended.
void SendHostile(data::IOXString* pipe, const std::vector<uint8_t>& request,
                 HostileCounts* counts) {
  base::AutoReleaseScope pool;
  const Clock::time_point start = Clock::now();
  try {
    io::IOXTimeoutChannel* channel = ncomm::PipeFactory::Create(pipe)->CreateChannel();
    channel->SetTimeout(60.0);
    io::BufferedReader* reader = io::BufferedReader::Create(channel, 8192);
    io::BufferedWriter* writer = io::BufferedWriter::Create(channel, 8192);
    io::Serializer* serializer = ncomm::OpenStream(reader, writer);
    ncomm::Handshake(serializer, ncomm::MakeHandshakeMap());
    counts->requests.fetch_add(1);
    try {
      channel->Write(request.data(), static_cast<int32_t>(request.size()));
    } catch (const base::IOXException&) {
      // Cut off while writing: the answer, if one was sent, is still there to read.
    }
    auto* answer = dynamic_cast<data::IOXList*>(serializer->Deserialize());
    const bool error = answer != nullptr && answer->Count() == 2 &&
                       Cast<data::IOXNumber>(answer->Get(0))->IntValue() == ncomm::kResponseError;
    (error ? counts->errorRecords : counts->answered).fetch_add(1);
  } catch (const base::IOXException&) {
    (SecondsSince(start) >= 59.0 ? counts->hangs : counts->closed).fetch_add(1);
  }
}

struct MemoryResult {
  long peakKiB = -1;
  int64_t goodCalls = 0;
  int64_t goodAnswered = 0;
};

MemoryResult RunHostile(const std::string& program, int clients, double seconds,
                        const std::vector<std::vector<uint8_t>>& requests, HostileCounts* counts) {
  MemoryResult result;
  Server server(program,
                "\\\\.\\pipe\\oxbench-soak-memory-" + std::to_string(getpid()) + "-" +
                    std::to_string(clients),
                {"--max-connections", std::to_string(clients + 8)});
  if (!server.Started() || !server.AwaitReady()) return result;
  std::atomic<bool> stop{false};
  std::vector<std::thread> hostile;
  for (int c = 0; c < clients; ++c) {
    hostile.emplace_back([&, c] {
      base::AutoReleaseScope pool;
      data::IOXString* pipe = server.Pipe();
      for (size_t n = static_cast<size_t>(c); !stop.load(); ++n)
        SendHostile(pipe, requests[n % requests.size()], counts);
    });
  }
  std::thread good([&] {
    base::AutoReleaseScope pool;
    ncomm::NCService* service =
        ncomm::NCService::Create(ncomm::PipeFactory::Create(server.Pipe()), 1, 0);
    while (!stop.load()) {
      base::AutoReleaseScope callPool;
      ++result.goodCalls;
      try {
        ncomm::NCRequest* request = ncomm::NCRequest::Create(data::Literal("GetServerInfo"));
        request->SetTimeout(10.0);
        service->Execute(request);
        ++result.goodAnswered;
      } catch (const base::IOXException&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    service->Dispose(false);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  good.join();
  for (std::thread& thread : hostile) thread.join();
  result.peakKiB = server.PeakKiB();
  return result;
}

void MemoryRows(const std::string& program, double seconds, const std::vector<int>& hostile,
                int kinds, std::vector<table::Row>* rows, bool* ok) {
  constexpr uint32_t kKeys = 1000000;
  constexpr uint32_t kIntegers = 2000000;
  std::vector<std::vector<uint8_t>> requests = {
      HungryRequest([](auto word) {
        word(io::kTypeMap);
        word(kKeys);
        for (uint32_t i = 0; i < kKeys; ++i) {
          word(io::kTypeString);
          word(4);
          // Four printable characters, distinct for every i below 94^4.
          word(((0x21u + i / 830584u % 94u) << 24) | ((0x21u + i / 8836u % 94u) << 16) |
               ((0x21u + i / 94u % 94u) << 8) | (0x21u + i % 94u));
          word(io::kTypeNull);
        }
      }),
      HungryRequest([](auto word) {
        word(io::kTypeList);
        word(kIntegers);
        for (uint32_t i = 0; i < kIntegers; ++i) {
          word(io::kTypeInt32);
          word(1000000 + i);
        }
      })};
  if (kinds == 1) requests.pop_back();
  if (kinds == 2) requests.erase(requests.begin());
  for (const int clients : hostile) {
    HostileCounts counts;
    const MemoryResult result = RunHostile(program, clients, seconds, requests, &counts);
    const std::string name = "soak: " + std::to_string(clients) + " memory-hungry clients, ";
    const bool hung = counts.hangs.load() > 0;
    std::printf(
        "  %d hostile clients, %.0f s: %lld requests, %lld error records, %lld closed "
        "streams, %lld answered, %lld hangs; good client %lld of %lld answered; server "
        "peak %ld KiB\n",
        clients, seconds, static_cast<long long>(counts.requests.load()),
        static_cast<long long>(counts.errorRecords.load()),
        static_cast<long long>(counts.closed.load()),
        static_cast<long long>(counts.answered.load()), static_cast<long long>(counts.hangs.load()),
        static_cast<long long>(result.goodAnswered), static_cast<long long>(result.goodCalls),
        result.peakKiB);
    std::fflush(stdout);

    table::Row peak;
    peak.backend = "posix";
    peak.row = name + "server peak memory";
    peak.library = "fileop-server peak RSS";
    peak.libraryMedian = static_cast<double>(result.peakKiB);
    peak.comparator = "the goal, 320 MiB";
    peak.comparatorMedian = 320.0 * 1024.0;
    peak.unit = "KiB";
    peak.ratio = peak.libraryMedian / peak.comparatorMedian;
    peak.goal = 1.0;
    peak.result = result.peakKiB < 0 ? "error: fileop-server did not start"
                  : hung             ? "MISSED"
                                     : table::Verdict(peak.ratio, peak.goal);
    table::Row good;
    good.backend = "posix";
    good.row = name + "good client's calls unanswered";
    good.library = "unanswered share";
    good.libraryMedian = result.goodCalls > 0
                             ? 100.0 * static_cast<double>(result.goodCalls - result.goodAnswered) /
                                   static_cast<double>(result.goodCalls)
                             : 100.0;
    good.comparator = "the goal, 5%";
    good.comparatorMedian = 5.0;
    good.unit = "%";
    good.ratio = good.libraryMedian / good.comparatorMedian;
    good.goal = 1.0;
    good.result =
        result.goodCalls == 0 ? "error: no call made" : table::Verdict(good.ratio, good.goal);
    for (const table::Row& row : {peak, good}) {
      if (!table::Passed(row.result)) *ok = false;
      rows->push_back(row);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, csv;
  int rounds = 3, threads = 200, calls = 1000;
  double seconds = 10.0;
  std::vector<int> hostile = {16, 64};
  int kinds = 0;  // both kinds of request; 1: the map only; 2: the list only
  bool churn = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&](const char* name) -> const char* {
      const std::size_t length = std::strlen(name);
      return argument.compare(0, length, name) == 0 ? argv[i] + length : nullptr;
    };
    if (const char* v = value("--server="))
      program = v;
    else if (const char* v = value("--csv="))
      csv = v;
    else if (const char* v = value("--rounds="))
      rounds = std::atoi(v);
    else if (const char* v = value("--threads="))
      threads = std::atoi(v);
    else if (const char* v = value("--calls="))
      calls = std::atoi(v);
    else if (const char* v = value("--seconds="))
      seconds = std::atof(v);
    else if (const char* v = value("--hostile="))
      hostile = {std::atoi(v)};
    else if (const char* v = value("--kinds="))
      kinds = std::atoi(v);
    else if (argument == "--no-churn")
      churn = false;
    else {
      std::fprintf(stderr, "oxbench_soak: %s: unknown argument\n", argv[i]);
      return 2;
    }
  }
  if (program.empty() || rounds < 1 || threads < 1 || calls < 1 || !(seconds > 0.0)) {
    std::fprintf(stderr,
                 "usage: oxbench_soak --server=PATH [--csv=FILE] [--rounds=N] "
                 "[--threads=N] [--calls=N] [--seconds=S]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  base::AutoReleaseScope pool;
  bool ok = true;
  std::vector<table::Row> rows;
  if (churn) rows.push_back(ChurnRow(program, rounds, threads, calls, &ok));
  MemoryRows(program, seconds, hostile, kinds, &rows, &ok);
  std::printf("\n");
  table::PrintHeader(stdout);
  for (const table::Row& row : rows) table::PrintRow(row, stdout);
  if (!csv.empty()) {
    if (std::FILE* out = std::fopen(csv.c_str(), "a")) {
      for (const table::Row& row : rows) std::fprintf(out, "%s\n", table::ToCsv(row).c_str());
      std::fclose(out);
    }
  }
  return ok ? 0 : 1;
}
