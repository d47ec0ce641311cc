// The hook's client of the file-operation server: one NCService over a PipeFactory for the
// server's pipe, with at most four connections and no limit of requests per connection.
#pragma once

#include "hook/pipe_name.h"
#include "oxcore/base/object.h"

namespace oxcore::ncomm {
class INCRequest;
class INCResult;
class INCService;
}  // namespace oxcore::ncomm

namespace fileop {

class FileOperationClient {
 public:
  // Builds the factory and the service; opens nothing.
  FileOperationClient();
  ~FileOperationClient();
  FileOperationClient(const FileOperationClient&) = delete;
  FileOperationClient& operator=(const FileOperationClient&) = delete;

  // The result of the call (autoreleased in the caller's pool), or null when it failed with an
  // exception of the library's family, which is discarded.
  oxcore::ncomm::INCResult* Call(oxcore::ncomm::INCRequest* request);

 private:
  oxcore::Ref<oxcore::ncomm::INCService> service_;
};

}  // namespace fileop
