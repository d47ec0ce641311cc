// errno-based checks for the POSIX backend: a failing call raises the system-error class that
// errno selects (category "Posix"), with the message "%s() failed <%d: %s>".
//
// Include only from *_posix.cpp files.
#pragma once

#include <sys/types.h>
#include <cerrno>

namespace oxcore::system::posix {

// Raises for `call` with the current errno. errno is read first, before anything can change it.
[[noreturn]] void Fail(const char* call);
// Raises for `call` with the given errno value.
[[noreturn]] void Fail(const char* call, int error);

// Calls that return -1 (any negative result) and set errno: returns the result, raises otherwise.
int Check(int result, const char* call);
long Check(long result, const char* call);
long long Check(long long result, const char* call);

// Calls that return an errno value directly (pthread_*): 0 passes, anything else raises.
void CheckCode(int code, const char* call);

// Retries a call that returns -1 with errno EINTR; raises on any other failure.
template <class Call>
auto CheckRetry(const char* call, Call&& body) -> decltype(body()) {
  for (;;) {
    auto result = body();
    if (result >= 0) return result;
    if (errno != EINTR) Fail(call);
  }
}

}  // namespace oxcore::system::posix
