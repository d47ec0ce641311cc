#include "oxcore/system/environment.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/thread/monitor.h"
#include "oxcore/win32/win32_calls.h"

namespace oxcore::system {

using data::IOXString;
using win32::Units;
using win32::Wide;

namespace {

constexpr DWORD kMaxPath = 260;
constexpr DWORD kUserNameUnits = 257;  // the longest user name plus the terminator
constexpr int kAppDataFolder = 26;     // CSIDL_APPDATA: the roaming application data

// A shell library, loaded on first use and kept for the rest of the run. The object itself is the
// monitor that serializes the loading.
struct ShellLibrary {
  const wchar_t* name;
  std::atomic<HMODULE> module;
};

ShellLibrary shell32{L"shell32.dll", {nullptr}};
ShellLibrary shlwapi{L"shlwapi.dll", {nullptr}};

HMODULE LoadShellLibrary(ShellLibrary& library) {
  HMODULE module = library.module.load(std::memory_order_acquire);
  if (module != nullptr) return module;
  thread::OXSynchronized sync(&library);
  module = library.module.load(std::memory_order_relaxed);
  if (module == nullptr) {
    module = win32::OxLoadLibraryEx(library.name, 0);
    library.module.store(module, std::memory_order_release);
  }
  return module;
}

// The address of `name` in `library`, looked up once and kept in `slot`. Two threads racing the
// first lookup both look it up and store the same address.
template <class Function>
Function ShellFunction(std::atomic<Function>& slot, ShellLibrary& library, const char* name) {
  Function function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    FARPROC address = win32::OxGetProcAddress(LoadShellLibrary(library), name);
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    slot.store(function, std::memory_order_release);
  }
  return function;
}

using SHGetSpecialFolderPathWFunction = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
using PathCombineWFunction = LPWSTR(WINAPI*)(LPWSTR, LPCWSTR, LPCWSTR);

std::atomic<SHGetSpecialFolderPathWFunction> shGetSpecialFolderPath{nullptr};
std::atomic<PathCombineWFunction> pathCombine{nullptr};

// Reads a text whose size the system reported as `size` (including the terminator): `call(size,
// buffer)` gives the length without the terminator or, when the text grew in between, the larger
// size, and then the read is repeated. Returns an autoreleased string.
template <class Call>
IOXString* ReadSizedText(DWORD size, Call&& call) {
  for (;;) {
    const int32_t capacity = size > 0 ? static_cast<int32_t>(size - 1) : 0;
    Ref<data::UTF16String> text =
        Ref<data::UTF16String>::Adopt(data::UTF16String::Allocate(capacity));
    const DWORD length = call(size, Wide(text->MutableText()));
    if (length < size) {
      if (static_cast<int32_t>(length) == capacity) return AutoRelease(text.Detach());
      return data::NewString(kAutoRelease, text->Chars(), static_cast<int32_t>(length));
    }
    size = length;
  }
}

// The same for calls whose size query is the call with an empty buffer.
template <class Call>
IOXString* ReadSizedText(Call&& call) {
  return ReadSizedText(call(0, nullptr), call);
}

}  // namespace

uint32_t WinEnvironment::GetProcessId() { return ::GetCurrentProcessId(); }

std::FILE* WinEnvironment::Reopen(int stream, const IOXString* path, const IOXString* mode) {
  static const char* const kMessages[] = {
      "_wfreopen('%@', '%@', stdin) failed",
      "_wfreopen('%@', '%@', stdout) failed",
      "_wfreopen('%@', '%@', stderr) failed",
  };
  std::FILE* const streams[] = {stdin, stdout, stderr};
  std::FILE* reopened =
      ::_wfreopen(Wide(path->WCString()), Wide(mode->WCString()), streams[stream]);
  if (reopened == nullptr) ThrowPosixError(errno, kMessages[stream], path, mode);
  return reopened;
}

data::IOXMutableList* WinEnvironment::ReadArguments() {
  int count = 0;
  LPWSTR* arguments = win32::OxCommandLineToArgvW(::GetCommandLineW(), &count);
  // The block goes back to the local heap when the current pool drains.
  const int32_t bytes = static_cast<int32_t>(sizeof(LPWSTR)) * (count > 0 ? count : 1);
  try {
    data::NewDataWrapper(kAutoRelease, arguments, bytes, win32::LocalAllocator::Instance());
  } catch (...) {
    ::LocalFree(arguments);
    throw;
  }
  data::MutableList* list = data::NewMutableList(kAutoRelease, count);
  for (int i = 0; i < count; ++i) {
    IOXType* argument = data::NewString(kAutoRelease, Units(arguments[i]));
    list->AddValues(1, &argument);
  }
  return list;
}

IOXString* WinEnvironment::GetExecutablePath() {
  unichar buffer[kMaxPath];
  const DWORD length = win32::OxGetModuleFileName(nullptr, Wide(buffer), kMaxPath);
  if (length < kMaxPath) return data::NewString(kAutoRelease, buffer, static_cast<int32_t>(length));
  // A path that filled the buffer was cut short: read it again into larger buffers.
  for (DWORD size = 2 * kMaxPath; size <= 0x8000; size *= 2) {
    Ref<data::UTF16String> text =
        Ref<data::UTF16String>::Adopt(data::UTF16String::Allocate(static_cast<int32_t>(size)));
    const DWORD got = win32::OxGetModuleFileName(nullptr, Wide(text->MutableText()), size);
    if (got < size) return data::NewString(kAutoRelease, text->Chars(), static_cast<int32_t>(got));
  }
  ThrowFailedCall("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER);
}

IOXString* WinEnvironment::ReadVariable(const IOXString* name, IOXString* defaultValue) {
  const wchar_t* wideName = Wide(name->WCString());
  ::SetLastError(0);
  DWORD size = ::GetEnvironmentVariableW(wideName, nullptr, 0);
  if (size == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ENVVAR_NOT_FOUND) return defaultValue;
    if (error == ERROR_MORE_DATA) return data::EmptyString();
    ThrowWin32Error(error, "GetEnvironmentVariable('%@') failed", name);
  }
  return ReadSizedText(size, [wideName](DWORD bufferSize, LPWSTR buffer) {
    return win32::OxGetEnvironmentVariable(wideName, buffer, bufferSize);
  });
}

void WinEnvironment::WriteVariable(const IOXString* name, const IOXString* value) {
  win32::OxSetEnvironmentVariable(Wide(name->WCString()),
                                  value != nullptr ? Wide(value->WCString()) : nullptr);
}

void WinEnvironment::ReadVariables(data::IOXMutableMap* map) {
  LPWCH block = win32::OxGetEnvironmentStrings();
  try {
    for (const wchar_t* entry = block; *entry != 0;) {
      int32_t length = 0;
      while (entry[length] != 0) ++length;
      PutVariableEntry(map, Units(entry), length);
      entry += length + 1;
    }
  } catch (...) {
    ::FreeEnvironmentStringsW(block);
    throw;
  }
  ::FreeEnvironmentStringsW(block);
}

IOXString* WinEnvironment::ReadWorkingDirectory() {
  return ReadSizedText(
      [](DWORD size, LPWSTR buffer) { return win32::OxGetCurrentDirectory(size, buffer); });
}

void WinEnvironment::ChangeWorkingDirectory(const IOXString* path) {
  win32::OxSetCurrentDirectory(Wide(path->WCString()));
}

IOXString* WinEnvironment::GetTempFolder() {
  return ReadSizedText(
      [](DWORD size, LPWSTR buffer) { return win32::OxGetTempPath(size, buffer); });
}

IOXString* WinEnvironment::GetNullDevice() { return data::Literal("NUL"); }

IOXString* WinEnvironment::GetCurrentUserName() {
  unichar buffer[kUserNameUnits] = {};
  DWORD size = kUserNameUnits;
  win32::OxGetUserName(Wide(buffer), &size);
  return data::NewString(kAutoRelease, buffer);
}

IOXString* WinEnvironment::HomeVariableName() { return data::Literal("USERPROFILE"); }

IOXString* WinEnvironment::AppDataFolder() {
  auto function = ShellFunction(shGetSpecialFolderPath, shell32, "SHGetSpecialFolderPathW");
  unichar buffer[kMaxPath] = {};
  if (!function(nullptr, Wide(buffer), kAppDataFolder, FALSE))
    base::ThrowException("GetAppDataDirectory() failed");
  return data::NewString(kAutoRelease, buffer);
}

IOXString* WinEnvironment::NativeSeparator() { return data::Literal("\\"); }

IOXString* WinEnvironment::JoinPaths(const IOXString* first, const IOXString* second) {
  const IOXString* left = ToBackslashes(first);
  const IOXString* right = ToBackslashes(second);
  auto function = ShellFunction(pathCombine, shlwapi, "PathCombineW");
  unichar buffer[kMaxPath] = {};
  if (function(Wide(buffer), Wide(left->WCString()), Wide(right->WCString())) == nullptr)
    base::ThrowException("PathCombine('%@, %@') failed", left, right);
  // Inner forward slashes, which PathCombineW leaves alone, become backslashes as well.
  int32_t length = 0;
  for (; buffer[length] != 0; ++length) {
    if (buffer[length] == u'/') buffer[length] = u'\\';
  }
  return data::NewString(kAutoRelease, buffer, length);
}

// The last component as PathFindFileNameW finds it: what follows the last "\", "/" or ":" that
// is followed by a character other than "\" or "/" (so "c:\dir\" gives "dir\"). Found here
// rather than by the call: loading SHLWAPI for it (and the libraries SHLWAPI imports) cost the
// hook more than the rest of its run.
IOXString* WinEnvironment::LastComponent(const IOXString* path) {
  const unichar* text = path->WCString();
  const unichar* start = text;
  for (const unichar* p = text; *p != 0; ++p) {
    if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] != 0 && p[1] != u'\\' && p[1] != u'/') {
      start = p + 1;
    }
  }
  int32_t length = 0;
  while (start[length] != 0) ++length;
  if (length > 0 && (start[length - 1] == u'\\' || start[length - 1] == u'/')) --length;
  return data::NewString(kAutoRelease, start, length);
}

}  // namespace oxcore::system
