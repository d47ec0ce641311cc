// Process start-up. Before main runs, the one static initializer of this unit performs, in this
// order: the thread-local index and the main thread's static record, the shared small numbers,
// the monitor table, and the registration of the exit-time clean-up. The literal keys of progress
// records are made by the remote-call unit that uses them, also before main
// (ncomm/service.cpp).
//
// The order is guaranteed because all four steps run from one constructor in one translation
// unit, and this unit is always linked with the thread records (it defines their static main
// record). Nothing else depends on initialization order: the literal cache is constant
// (zero-)initialized, every other process-wide object is built on first use, and each step here
// is idempotent and also runs on first use, so a static initializer elsewhere that needs one of
// them early still finds it ready.
#include <cstdlib>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/number.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/thread/tls.h"

namespace oxcore {
namespace thread {
TLS::ThreadState TLS::mainState_;
}  // namespace thread

namespace base {
namespace {

// At exit: the main thread's pools are disposed, the monitor table is freed (registered by the
// table itself), the shared objects stay until the process is gone.
void CleanUpAtExit() noexcept { thread::TLS::DisposeMainThreadState(); }

struct Startup {
  Startup() {
    thread::TLS::Initialize();
    data::BuildNumberCaches();
    thread::PrepareMonitorTable();
    std::atexit(&CleanUpAtExit);
  }
};

const Startup gStartup;

}  // namespace
}  // namespace base
}  // namespace oxcore
