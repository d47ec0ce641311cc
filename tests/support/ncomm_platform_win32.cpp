// Facts about the running test program on Win32, from the system directly.
#include <windows.h>

#include <string>

#include "tests/support/ncomm_scripted_peer.h"

namespace oxcore::nctest {

std::string ExecutableFileName() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string name;
  for (DWORD i = 0; i < length; ++i) {
    if (path[i] == L'\\' || path[i] == L'/') {
      name.clear();
    } else {
      name += static_cast<char>(path[i]);  // the test programs have ASCII names
    }
  }
  return name;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

}  // namespace oxcore::nctest
