// The I/O exceptions: end of stream, time-outs and the file-related system errors. They are
// exception values of the library family (oxcore/base/exception.h), not counted objects; the
// throw functions format their message as the format engine does (oxcore/impl/format.h).
#pragma once

#include "oxcore/base/exception.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

OXCORE_DECLARE_EXCEPTION(OXEndOfFile, base::OXException);
OXCORE_DECLARE_EXCEPTION(OXTimeOut, base::OXException);

OXCORE_DECLARE_SYSTEM_ERROR(OXFileExists);
OXCORE_DECLARE_SYSTEM_ERROR(OXFileNotFound);
OXCORE_DECLARE_SYSTEM_ERROR(OXDiskFull);

[[noreturn]] void ThrowEndOfFile(const char* format, ...);
[[noreturn]] void ThrowTimeOut(const char* format, ...);

}  // namespace oxcore::io
