#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "oxcore/system/sys_error.h"
#include "tools/common/platform.h"

namespace oxtools {

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void SetBinaryMode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

bool IsInvalidPipeName(const oxcore::system::OXSysError& error) {
  return error.Code() == ERROR_INVALID_NAME &&
         std::string(error.Category()) == oxcore::system::kCategoryWin32;
}

}  // namespace oxtools
