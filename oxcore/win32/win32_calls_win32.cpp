#include "oxcore/win32/win32_calls.h"

#include <atomic>

#include "oxcore/system/sys_error.h"

namespace oxcore::win32 {

using system::ThrowFailedCall;
using system::ThrowWin32Error;

namespace {
// The wide text for a %S conversion (a UTF-16 pointer).
const unichar* Arg(LPCWSTR text) noexcept { return Units(text); }

// A function of a system library that few programs call (SHELL32, ADVAPI32), looked up on first
// use, so that a program that never calls it never loads the library: a process then starts with
// KERNEL32 and the C runtime only. `loaded`, when given, is a library that exports the function
// as well on newer systems and is looked in first, but only when the process has it already
// (KERNELBASE, which every process of such a system has), so that nothing more gets loaded. The
// library stays loaded; two threads racing the first call both look it up and store the same
// address.
template <class Function>
Function LateBound(std::atomic<Function>& slot, LPCWSTR library, LPCSTR name,
                   LPCWSTR loaded = nullptr) {
  Function function = slot.load(std::memory_order_acquire);
  if (function == nullptr) {
    FARPROC address = nullptr;
    if (loaded != nullptr) {
      if (HMODULE present = ::GetModuleHandleW(loaded)) address = ::GetProcAddress(present, name);
    }
    if (address == nullptr) {
      HMODULE module = ::GetModuleHandleW(library);
      if (module == nullptr) module = OxLoadLibraryEx(library, 0);
      address = OxGetProcAddress(module, name);
    }
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    slot.store(function, std::memory_order_release);
  }
  return function;
}
}  // namespace

BOOL OxCloseHandle(HANDLE handle) {
  BOOL result = ::CloseHandle(handle);
  if (!result) ThrowFailedCall("CloseHandle", ::GetLastError());
  return result;
}

LPWSTR* OxCommandLineToArgvW(LPCWSTR commandLine, int* argc) {
  using Function = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static std::atomic<Function> function{nullptr};
  LPWSTR* result = LateBound(function, L"shell32.dll", "CommandLineToArgvW")(commandLine, argc);
  if (result == nullptr) ThrowFailedCall("CommandLineToArgvW", ::GetLastError());
  return result;
}

HANDLE OxCreateEvent(BOOL manualReset, BOOL initialState, LPSECURITY_ATTRIBUTES security,
                     LPCWSTR name) {
  HANDLE result = ::CreateEventW(security, manualReset, initialState, name);
  if (result == nullptr) ThrowFailedCall("CreateEvent", ::GetLastError());
  return result;
}

HANDLE OxCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                    LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                    DWORD flagsAndAttributes, HANDLE templateFile) {
  HANDLE result = ::CreateFileW(fileName, desiredAccess, shareMode, security, creationDisposition,
                                flagsAndAttributes, templateFile);
  if (result == INVALID_HANDLE_VALUE)
    ThrowWin32Error(::GetLastError(), "CreateFile('%S') failed", Arg(fileName));
  return result;
}

DWORD OxGetCurrentDirectory(DWORD bufferLength, LPWSTR buffer) {
  DWORD result = ::GetCurrentDirectoryW(bufferLength, buffer);
  if (result == 0) ThrowFailedCall("GetCurrentDirectory", ::GetLastError());
  return result;
}

LPWCH OxGetEnvironmentStrings() {
  LPWCH result = ::GetEnvironmentStringsW();
  if (result == nullptr) ThrowFailedCall("GetEnvironmentStrings", ::GetLastError());
  return result;
}

DWORD OxGetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) {
  // A variable set to the empty text returns 0 without touching the last error.
  ::SetLastError(0);
  DWORD result = ::GetEnvironmentVariableW(name, buffer, size);
  if (result == 0) {
    DWORD error = ::GetLastError();
    if (error != 0) ThrowWin32Error(error, "GetEnvironmentVariable('%S') failed", Arg(name));
  }
  return result;
}

DWORD OxGetModuleFileName(HMODULE module, LPWSTR fileName, DWORD size) {
  DWORD result = ::GetModuleFileNameW(module, fileName, size);
  if (result == 0) ThrowFailedCall("GetModuleFileName", ::GetLastError());
  return result;
}

BOOL OxGetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outBufferSize, LPDWORD inBufferSize,
                        LPDWORD maxInstances) {
  BOOL result = ::GetNamedPipeInfo(pipe, flags, outBufferSize, inBufferSize, maxInstances);
  if (!result) ThrowFailedCall("GetNamedPipeInfo", ::GetLastError());
  return result;
}

FARPROC OxGetProcAddress(HMODULE module, LPCSTR procName) {
  FARPROC result = ::GetProcAddress(module, procName);
  if (result == nullptr) {
    DWORD error = ::GetLastError();
    // An ordinal (a value below 0x10000 in place of the name) is not text.
    if (reinterpret_cast<ULONG_PTR>(procName) >> 16 == 0)
      ThrowWin32Error(error, "GetProcAddress('#%u') failed",
                      static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(procName)));
    ThrowWin32Error(error, "GetProcAddress('%s') failed", procName);
  }
  return result;
}

HANDLE OxGetStdHandle(DWORD stdHandle) {
  HANDLE result = ::GetStdHandle(stdHandle);
  if (result == INVALID_HANDLE_VALUE)
    ThrowWin32Error(::GetLastError(), "GetStdHandle(%d) failed", static_cast<int>(stdHandle));
  return result;
}

DWORD OxGetTempPath(DWORD bufferLength, LPWSTR buffer) {
  DWORD result = ::GetTempPathW(bufferLength, buffer);
  if (result == 0) ThrowFailedCall("GetTempPath", ::GetLastError());
  return result;
}

HANDLE OxOpenProcess(DWORD access, DWORD processId) {
  HANDLE result = ::OpenProcess(access, FALSE, processId);
  if (result == nullptr) ThrowFailedCall("OpenProcess", ::GetLastError());
  return result;
}

BOOL OxOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  using Function = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
  static std::atomic<Function> function{nullptr};
  BOOL result = LateBound(function, L"advapi32.dll", "OpenProcessToken", L"kernelbase.dll")(
      process, access, token);
  if (!result) ThrowFailedCall("OpenProcessToken", ::GetLastError());
  return result;
}

BOOL OxGetUserName(LPWSTR buffer, LPDWORD size) {
  using Function = BOOL(WINAPI*)(LPWSTR, LPDWORD);
  static std::atomic<Function> function{nullptr};
  BOOL result = LateBound(function, L"advapi32.dll", "GetUserNameW")(buffer, size);
  if (!result) ThrowFailedCall("GetUserName", ::GetLastError());
  return result;
}

BOOL OxGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer, DWORD size,
                           PDWORD needed) {
  using Function = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  static std::atomic<Function> function{nullptr};
  BOOL result = LateBound(function, L"advapi32.dll", "GetTokenInformation", L"kernelbase.dll")(
      token, type, buffer, size, needed);
  if (!result) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) ThrowFailedCall("GetTokenInformation", code);
  }
  return result;
}

BOOL OxLookupAccountSid(PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                        LPDWORD domainSize) {
  using Function = BOOL(WINAPI*)(LPCWSTR, PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD, PSID_NAME_USE);
  static std::atomic<Function> function{nullptr};
  SID_NAME_USE use;
  BOOL result = LateBound(function, L"advapi32.dll", "LookupAccountSidW")(
      nullptr, sid, name, nameSize, domain, domainSize, &use);
  if (!result) ThrowFailedCall("LookupAccountSid", ::GetLastError());
  return result;
}

HMODULE OxLoadLibraryEx(LPCWSTR fileName, DWORD flags) {
  HMODULE result = ::LoadLibraryExW(fileName, nullptr, flags);
  if (result == nullptr)
    ThrowWin32Error(::GetLastError(), "LoadLibraryEx('%S', %x) failed", Arg(fileName),
                    static_cast<unsigned>(flags));
  return result;
}

DWORD OxReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped) {
  DWORD bytesRead = 0;
  // Without an OVERLAPPED the count parameter is required; with one it is still accepted.
  if (!::ReadFile(file, buffer, bytesToRead, &bytesRead, overlapped))
    ThrowFailedCall("ReadFile", ::GetLastError());
  return bytesRead;
}

BOOL OxResetEvent(HANDLE event) {
  BOOL result = ::ResetEvent(event);
  if (!result) ThrowFailedCall("ResetEvent", ::GetLastError());
  return result;
}

BOOL OxSetCurrentDirectory(LPCWSTR path) {
  BOOL result = ::SetCurrentDirectoryW(path);
  if (!result) ThrowWin32Error(::GetLastError(), "SetCurrentDirectory('%S') failed", Arg(path));
  return result;
}

BOOL OxSetEnvironmentVariable(LPCWSTR name, LPCWSTR value) {
  BOOL result = ::SetEnvironmentVariableW(name, value);
  if (!result) {
    DWORD error = ::GetLastError();
    // A null value deletes the variable; it is shown as empty text.
    static const wchar_t kEmpty[] = L"";
    ThrowWin32Error(error, "SetEnvironmentVariable('%S', '%S') failed", Arg(name),
                    Arg(value != nullptr ? value : kEmpty));
  }
  return result;
}

BOOL OxSetEvent(HANDLE event) {
  BOOL result = ::SetEvent(event);
  if (!result) ThrowFailedCall("SetEvent", ::GetLastError());
  return result;
}

DWORD OxTlsAlloc() {
  DWORD result = ::TlsAlloc();
  if (result == TLS_OUT_OF_INDEXES) ThrowFailedCall("TlsAlloc", ::GetLastError());
  return result;
}

LPVOID OxTlsGetValue(DWORD index) {
  // TlsGetValue clears the last error on success, so a stored null reads as success.
  LPVOID result = ::TlsGetValue(index);
  if (result == nullptr) {
    DWORD error = ::GetLastError();
    if (error != 0) ThrowFailedCall("TlsGetValue", error);
  }
  return result;
}

BOOL OxTlsSetValue(DWORD index, LPVOID value) {
  BOOL result = ::TlsSetValue(index, value);
  if (!result) ThrowFailedCall("TlsSetValue", ::GetLastError());
  return result;
}

LPVOID OxVirtualAlloc(SIZE_T size, LPVOID address, DWORD allocationType, DWORD protection) {
  LPVOID result = ::VirtualAlloc(address, size, allocationType, protection);
  if (result == nullptr)
    // The whole size, also where it is wider than 32 bits: the same text as %x for every size
    // of a 32-bit process.
    ThrowWin32Error(::GetLastError(), "VirtualAlloc(size = %llx) failed",
                    static_cast<unsigned long long>(size));
  return result;
}

BOOL OxVirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  BOOL result = ::VirtualFree(address, size, freeType);
  if (!result) ThrowFailedCall("VirtualFree", ::GetLastError());
  return result;
}

DWORD OxWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  DWORD result = ::WaitForSingleObject(handle, milliseconds);
  if (result == WAIT_FAILED) ThrowFailedCall("WaitForSingleObject", ::GetLastError());
  return result;
}

DWORD OxWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped) {
  DWORD bytesWritten = 0;
  if (!::WriteFile(file, buffer, bytesToWrite, &bytesWritten, overlapped))
    ThrowFailedCall("WriteFile", ::GetLastError());
  return bytesWritten;
}

}  // namespace oxcore::win32
