// fileop-hook: run by the installer with "-i" at install time and "-u" at uninstall time, it asks
// the running file-operation server to quit. It prints nothing and exits 0 on every path.
#include <cstring>

#include "hook/file_operation_client.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/string.h"
#include "oxcore/ncomm/request.h"

namespace {

// The argument count (program name included) must be 2 or 3 and the first argument exactly
// "-i" or "-u"; a second argument is ignored.
bool IsHookInvocation(int argc, char** argv) {
  if (argc != 2 && argc != 3) return false;
  return std::strcmp(argv[1], "-i") == 0 || std::strcmp(argv[1], "-u") == 0;
}

// Made once, before the call's pool is opened, and kept for the whole run.
fileop::FileOperationClient* gClient = nullptr;

}  // namespace

int main(int argc, char** argv) {
  if (!IsHookInvocation(argc, argv)) return 0;
  try {
    if (gClient == nullptr) gClient = new fileop::FileOperationClient();
    oxcore::base::AutoReleaseScope pool;
    oxcore::ncomm::NCRequest* request =
        oxcore::ncomm::NCRequest::Create(oxcore::data::Literal("QuitServer"));
    gClient->Call(request);
  } catch (...) {
    // Whatever happens, the hook exits 0 and says nothing.
  }
  return 0;
}
