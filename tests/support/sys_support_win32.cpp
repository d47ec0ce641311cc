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

ScopedStdErrorToPipe::ScopedStdErrorToPipe()
    : saved_(reinterpret_cast<intptr_t>(::GetStdHandle(STD_ERROR_HANDLE))) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) std::abort();
  read_ = reinterpret_cast<intptr_t>(readEnd);
  write_ = reinterpret_cast<intptr_t>(writeEnd);
  ::SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  reader_ = std::thread([this] {
    char buffer[8192];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(reinterpret_cast<HANDLE>(read_), buffer, sizeof buffer, &got, nullptr) ||
          got == 0) {
        return;
      }
      text_.append(buffer, got);
    }
  });
}

std::string ScopedStdErrorToPipe::Finish() {
  if (write_ != -1) {
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
    ::CloseHandle(reinterpret_cast<HANDLE>(write_));
    write_ = -1;
    reader_.join();
  }
  return text_;
}

ScopedStdErrorToPipe::~ScopedStdErrorToPipe() {
  Finish();
  ::CloseHandle(reinterpret_cast<HANDLE>(read_));
}

}  // namespace oxcore::systest
