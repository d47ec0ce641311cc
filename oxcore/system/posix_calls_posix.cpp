#include "oxcore/system/posix_calls.h"

#include "oxcore/system/sys_error.h"

namespace oxcore::system::posix {

void Fail(const char* call) {
  int error = errno;
  Fail(call, error);
}

void Fail(const char* call, int error) { ThrowPosixError(error, "%s() failed", call); }

int Check(int result, const char* call) {
  if (result < 0) Fail(call);
  return result;
}

long Check(long result, const char* call) {
  if (result < 0) Fail(call);
  return result;
}

long long Check(long long result, const char* call) {
  if (result < 0) Fail(call);
  return result;
}

void CheckCode(int code, const char* call) {
  if (code != 0) Fail(call, code);
}

}  // namespace oxcore::system::posix
