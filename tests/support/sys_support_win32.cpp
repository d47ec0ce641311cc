#include <windows.h>

#include <cstdlib>

#include "tests/support/sys_support.h"

namespace oxcore::systest {

ScopedNoStdError::ScopedNoStdError()
    : saved_(reinterpret_cast<intptr_t>(::GetStdHandle(STD_ERROR_HANDLE))) {
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

ScopedNoStdError::~ScopedNoStdError() {
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
}

ScopedStdErrorToFile::ScopedStdErrorToFile(const char* path)
    : saved_(reinterpret_cast<intptr_t>(::GetStdHandle(STD_ERROR_HANDLE))),
      file_(reinterpret_cast<intptr_t>(
          ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
  if (reinterpret_cast<HANDLE>(file_) == INVALID_HANDLE_VALUE) std::abort();
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(file_));
}

ScopedStdErrorToFile::~ScopedStdErrorToFile() {
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(reinterpret_cast<HANDLE>(file_));
}

}  // namespace oxcore::systest
