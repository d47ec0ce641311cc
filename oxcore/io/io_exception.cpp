#include "oxcore/io/io_exception.h"

#include "oxcore/base/exception_internal.h"

namespace oxcore::io {

OXCORE_DEFINE_FORMATTED_THROW(ThrowEndOfFile, OXEndOfFile)
OXCORE_DEFINE_FORMATTED_THROW(ThrowTimeOut, OXTimeOut)

}  // namespace oxcore::io
