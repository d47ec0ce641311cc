#include <errno.h>
#include <signal.h>

#include <atomic>

#include "oxcore/system/sys_error.h"
#include "server/signals.h"

namespace fileop {

namespace {

std::atomic<bool> gStopSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void OnStopSignal(int) { gStopSignal.store(true, std::memory_order_relaxed); }

void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(signal, &action, nullptr) != 0) {
    oxcore::system::ThrowPosixError(errno, "sigaction(%d) failed", signal);
  }
}

}  // namespace

void InstallStopSignals() {
  Install(SIGINT, OnStopSignal);
  Install(SIGTERM, OnStopSignal);
  // A client that goes away must not end the server; the pipes report it as an error.
  Install(SIGPIPE, SIG_IGN);
}

bool StopSignalReceived() noexcept { return gStopSignal.load(std::memory_order_relaxed); }

void NotifyStopped() noexcept {}

}  // namespace fileop
