// Fuzz target: the client's response path against a fuzzed server. The input is everything the
// server sends on one connection (its stream tag, its handshake, then records); the client opens
// the connection through a channel factory of its public API, sends one call and reads until its
// result, an error or the stream's end. Any failure must be an exception of the library's family.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"

using namespace oxcore;

namespace {

// Every connection it opens serves the same scripted server bytes.
class ScriptedServer final : public ncomm::INCChannelFactory {
 public:
  ScriptedServer(const uint8_t* bytes, std::size_t size) noexcept : bytes_(bytes), size_(size) {}
  io::IOXTimeoutChannel* CreateChannel() override {
    return AutoRelease(fuzz::MemoryChannel::New(bytes_, size_));
  }

 private:
  const uint8_t* bytes_;
  std::size_t size_;
};

// Counts progress records; the first input byte decides whether it abandons the call at the
// third one.
struct Listener final : ncomm::INCListener {
  explicit Listener(bool abandons) : abandons(abandons) {}
  void OnProgress(ncomm::INCRequest*, data::IOXString*, double) override {
    if (++records == 3 && abandons) throw base::OXAbort(data::Literal("abandoned"));
  }
  bool abandons;
  int records = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  base::AutoReleaseScope pool;
  ncomm::NCService* service =
      ncomm::NCService::Create(AutoRelease(new ScriptedServer(data, size)), 1, 0);
  ncomm::NCRequest* request = ncomm::NCRequest::Create(data::Literal("GetServerInfo"));
  request->GetParams()->Put(data::Literal("detail"), data::Literal("all"));
  Listener listener(size > 0 && (data[0] & 1) != 0);
  try {
    ncomm::INCResult* result = service->Execute(request, &listener);
    (void)result;
  } catch (const base::OXException&) {
  }
  service->Dispose(true);
  return 0;
}
