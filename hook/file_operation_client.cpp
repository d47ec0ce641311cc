#include "hook/file_operation_client.h"

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/sys_error.h"

namespace fileop {

using namespace oxcore;

FileOperationClient::FileOperationClient() {
  base::AutoReleaseScope pool;
  ncomm::PipeFactory* factory = ncomm::PipeFactory::Create(data::Literal(kServerPipeName));
  service_ = ncomm::NCService::Create(factory, 4, 0);
}

FileOperationClient::~FileOperationClient() = default;

ncomm::INCResult* FileOperationClient::Call(ncomm::INCRequest* request) {
  try {
    return service_->Execute(request);
  } catch (const io::OXFileNotFound&) {
    return nullptr;  // no server listening
  } catch (const system::OXSysError&) {
    return nullptr;  // busy or refused pipe
  } catch (const base::OXException&) {
    return nullptr;  // time-out, end of stream, protocol violation, error record
  }
}

}  // namespace fileop
