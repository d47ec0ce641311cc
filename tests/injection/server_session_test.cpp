// Every allocation of a whole fileop-server session fails in turn, one per run: the program's
// start, a few calls and "QuitServer" (or a stop signal when that call cannot be answered), and
// its end. Each run is a child process of its own, forked from this one so that it costs no
// program start, and several run at once. Every run must end by itself with status 0 or 1: never
// by a signal (an abort, a crash, or the alarm that ends a run that hangs), never by a report of
// the sanitizers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/channel.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/util/encoding.h"
#include "tests/injection/allocation_failures.h"
#include "tests/support/sanitizers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>

// A run that fails an allocation may leak what it held; the sweep looks for ends, not leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int FileopServerMain(int argc, char** argv);  // fileop-server's main (fileop_server_entry.cpp)

namespace oxcore {
namespace {

// A run that has not ended by then hangs; the alarm ends it with a signal.
constexpr unsigned kRunSeconds = 30;
// The status of a run that a sanitizer ended.
constexpr int kSanitizerStatus = 70;

// What a run tells the sweep, in memory shared across the fork.
struct RunReport {
  std::atomic<uint64_t> counted;
  std::atomic<bool> injected;
};

data::IOXString* StringOf(const std::string& text) {
  return AutoRelease(data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()),
                                           util::UTF8::Instance()));
}

// The client of a session, on a thread that the injection spares: it waits until the server
// listens, makes a few calls and then "QuitServer"; when that gets no answer, a stop signal ends
// the server instead. When the server ends before it listens, the client does nothing.
void RunClient(const std::string& pipe, const std::atomic<bool>& serverEnded) {
  injection::ExemptThisThread();
  base::AutoReleaseScope pool;
  ncomm::PipeFactory* factory = ncomm::PipeFactory::Create(StringOf(pipe));
  bool listening = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds / 2);
  while (!listening && !serverEnded.load() && std::chrono::steady_clock::now() < giveUp) {
    try {
      base::AutoReleaseScope probe;
      factory->CreateChannel()->Close();
      listening = true;
    } catch (const base::IOXException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!listening) return;
  ncomm::NCService* service = ncomm::NCService::Create(factory, 2, 0);
  auto call = [service](const char* name) {
    base::AutoReleaseScope callPool;
    ncomm::NCRequest* request = ncomm::NCRequest::Create(
        data::Literal(name, static_cast<int32_t>(std::char_traits<char>::length(name))));
    request->SetTimeout(kRunSeconds / 4);
    try {
      service->Execute(request);
      return true;
    } catch (const base::IOXException&) {
      return false;
    }
  };
  call("GetServerInfo");
  call("NoSuchCall");
  call("GetServerInfo");
  if (!call("QuitServer")) kill(getpid(), SIGTERM);
  service->Dispose(false);
}

// One run in the forked child: fileop-server with its client, the allocation numbered `failAt`
// failing (0: none). Ends the process with the program's status.
[[noreturn]] void RunSession(uint64_t failAt, const std::string& pipe, const std::string& logPath,
                             RunReport* report) {
  alarm(kRunSeconds);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback([] { _exit(kSanitizerStatus); });
#endif
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log >= 0) {
    dup2(log, STDERR_FILENO);
    close(log);
  }
  std::string program = "fileop-server";
  std::string option = "--pipe";
  std::string name = pipe;
  char* argv[] = {&program[0], &option[0], &name[0], nullptr};
  std::atomic<bool> serverEnded{false};
  std::thread client(RunClient, pipe, std::cref(serverEnded));
  injection::Arm(failAt);  // from here on, only the program and its threads allocate
  const int status = FileopServerMain(3, argv);
  serverEnded.store(true);
  client.join();
  report->counted.store(injection::Counted());
  report->injected.store(injection::Injected());
  std::exit(status);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a run ended, in words, or "" when it ended as it must (status 0 or 1).
std::string Fault(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0 || code == 1) return "";
    if (code == kSanitizerStatus) return "a sanitizer report";
    return "status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM) return "a hang (no end within the alarm)";
    return std::string("signal ") + strsignal(WTERMSIG(status));
  }
  return "an unknown end";
}

class Sweep {
 public:
  explicit Sweep(uint64_t runs)
      : runs_(runs),
        reports_(static_cast<RunReport*>(mmap(nullptr, sizeof(RunReport) * (runs + 1),
                                              PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                              -1, 0))) {}
  ~Sweep() {
    if (reports_ != MAP_FAILED) munmap(reports_, sizeof(RunReport) * (runs_ + 1));
  }

  bool Ready() const { return reports_ != MAP_FAILED; }
  RunReport& Report(uint64_t failAt) { return reports_[failAt]; }

  // Runs `failAt` in a child; at most `parallel` children at a time. With `showLog` the run's log
  // is printed when it ends.
  void Start(uint64_t failAt, unsigned parallel, bool showLog = false) {
    while (running_.size() >= parallel) Reap();
    const std::string pipe =
        "\\\\.\\pipe\\oxcore-inject-" + std::to_string(getpid()) + "-" + std::to_string(failAt);
    const std::string log =
        "/tmp/oxcore-inject-" + std::to_string(getpid()) + "-" + std::to_string(failAt) + ".log";
    new (&reports_[failAt]) RunReport{{0}, {false}};
    std::fflush(stdout);  // the child's exit must not write the parent's buffers again
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) RunSession(failAt, pipe, log, &reports_[failAt]);
    if (pid < 0) {
      faults_.push_back("run " + std::to_string(failAt) + ": fork failed");
      return;
    }
    running_[pid] = {failAt, log, showLog};
  }

  void Finish() {
    while (!running_.empty()) Reap();
  }

  int Exited(int code) const { return code == 0 ? exitedZero_ : exitedOne_; }
  const std::vector<std::string>& Faults() const { return faults_; }

 private:
  struct Running {
    uint64_t failAt;
    std::string log;
    bool show;
  };

  void Reap() {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      faults_.push_back(std::string("waitpid failed: ") + strerror(errno));
      running_.clear();
      return;
    }
    auto found = running_.find(pid);
    if (found == running_.end()) return;
    const std::string fault = Fault(status);
    if (found->second.show) std::printf("%s", ReadWhole(found->second.log).c_str());
    if (fault.empty()) {
      ++(WEXITSTATUS(status) == 0 ? exitedZero_ : exitedOne_);
    } else {
      std::string log = ReadWhole(found->second.log);
      if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
      faults_.push_back("run failing allocation " + std::to_string(found->second.failAt) +
                        " ended by " + fault + "; its log:\n" + log);
    }
    unlink(found->second.log.c_str());
    running_.erase(found);
  }

  uint64_t runs_;
  RunReport* reports_;
  std::map<pid_t, Running> running_;
  std::vector<std::string> faults_;
  int exitedZero_ = 0;
  int exitedOne_ = 0;
};

TEST(AllocationFailureSweep, EveryRunOfAWholeSessionEndsByItselfWithZeroOrOne) {
  const unsigned parallel = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  // OXCORE_INJECTION_RUN=N runs only the run failing allocation N and shows its log.
  if (const char* only = std::getenv("OXCORE_INJECTION_RUN")) {
    const uint64_t failAt = std::strtoull(only, nullptr, 10);
    Sweep one(failAt);
    ASSERT_TRUE(one.Ready());
    one.Start(failAt, 1, true);
    one.Finish();
    EXPECT_TRUE(one.Faults().empty()) << one.Faults().front();
    std::printf("run %llu: %llu allocations, injected: %d\n",
                static_cast<unsigned long long>(failAt),
                static_cast<unsigned long long>(one.Report(failAt).counted.load()),
                one.Report(failAt).injected.load() ? 1 : 0);
    return;
  }

  // The session without a failure, a few times: it must stop with 0, and it numbers the
  // allocations; the most of them sets how far the sweep goes.
  uint64_t counted = 0;
  for (int round = 0; round < 3; ++round) {
    Sweep count(0);
    ASSERT_TRUE(count.Ready());
    count.Start(0, 1);
    count.Finish();
    ASSERT_TRUE(count.Faults().empty()) << count.Faults().front();
    ASSERT_EQ(count.Exited(0), 1) << "the session without a failure did not stop with 0";
    counted = std::max<uint64_t>(counted, count.Report(0).counted.load());
  }
  ASSERT_GT(counted, 100u);

  // The numbering varies from run to run: the worker that takes a call allocates its thread's
  // own state on its first one, so a session whose calls meet more workers allocates more. The
  // sweep goes some way beyond.
  const uint64_t last = counted + counted / 8 + 16;
  Sweep sweep(last);
  ASSERT_TRUE(sweep.Ready());
  for (uint64_t failAt = 1; failAt <= last; ++failAt) sweep.Start(failAt, parallel);
  sweep.Finish();
  uint64_t injected = 0;
  uint64_t whole = counted;  // the fewest allocations of a session that met no failure
  for (uint64_t failAt = 1; failAt <= last; ++failAt) {
    const RunReport& report = sweep.Report(failAt);
    if (report.injected)
      ++injected;
    else if (report.counted > 0)
      whole = std::min<uint64_t>(whole, report.counted);
  }

  std::string faults;
  for (size_t i = 0; i < sweep.Faults().size() && i < 5; ++i) faults += sweep.Faults()[i] + "\n";
  EXPECT_TRUE(sweep.Faults().empty())
      << sweep.Faults().size() << " of " << last << " runs ended badly; the first:\n"
      << faults;
  // Nearly every run met its failure (the last ones may not, by the margin), measured against
  // the shortest whole session of the sweep itself: the runs at once may share their calls among
  // fewer workers than the lone count did.
  EXPECT_GE(injected, whole * 9 / 10) << "the shortest whole session: " << whole << " allocations";
  std::printf(
      "%llu allocations in a lone session at most; %llu runs, %llu with an injected "
      "failure; %d ended with 0, %d with 1\n",
      static_cast<unsigned long long>(counted), static_cast<unsigned long long>(last),
      static_cast<unsigned long long>(injected), sweep.Exited(0), sweep.Exited(1));
}

}  // namespace
}  // namespace oxcore
