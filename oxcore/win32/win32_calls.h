// Thin wrappers over the Win32 calls of the library. Each takes the Win32 function's parameters,
// returns its result on success and never returns on failure: the last error, read right after
// the failing call, selects the system-error class (see oxcore/system/sys_error.h).
//
// Include only from *_win32.cpp files: this header brings in <windows.h>.
#pragma once

#include <windows.h>

namespace oxcore::win32 {

// Raises "CloseHandle" when the result is false.
BOOL OxCloseHandle(HANDLE handle);
// Raises "CommandLineToArgvW" when the result is null. Free the result with LocalFree.
LPWSTR* OxCommandLineToArgvW(LPCWSTR commandLine, int* argc);
// CreateEventW with the parameters in the library's order. Raises "CreateEvent".
HANDLE OxCreateEvent(BOOL manualReset, BOOL initialState, LPSECURITY_ATTRIBUTES security,
                     LPCWSTR name);
// Raises "CreateFile('%S') failed" with the file name when the result is INVALID_HANDLE_VALUE.
HANDLE OxCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                    LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                    DWORD flagsAndAttributes, HANDLE templateFile);
// Raises "GetCurrentDirectory" when the result is 0.
DWORD OxGetCurrentDirectory(DWORD bufferLength, LPWSTR buffer);
// Raises "GetEnvironmentStrings" when the result is null. Free with FreeEnvironmentStringsW.
LPWCH OxGetEnvironmentStrings();
// Raises "GetEnvironmentVariable('%S') failed" when the result is 0 and the last error is not 0;
// 0 with a clean last error (an empty value) is returned as 0.
DWORD OxGetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size);
// Raises "GetModuleFileName" when the result is 0.
DWORD OxGetModuleFileName(HMODULE module, LPWSTR fileName, DWORD size);
// Raises "GetNamedPipeInfo" when the result is false.
BOOL OxGetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outBufferSize, LPDWORD inBufferSize,
                        LPDWORD maxInstances);
// Raises "GetProcAddress('%s') failed" with the procedure name when the result is null.
FARPROC OxGetProcAddress(HMODULE module, LPCSTR procName);
// Raises "GetStdHandle(%d) failed" when the result is INVALID_HANDLE_VALUE; a null handle (no
// such stream) is returned unchanged.
HANDLE OxGetStdHandle(DWORD stdHandle);
// Raises "GetTempPath" when the result is 0.
DWORD OxGetTempPath(DWORD bufferLength, LPWSTR buffer);
// Raises "GetTokenInformation" when the result is false, unless the buffer was too small
// (ERROR_INSUFFICIENT_BUFFER): then it returns FALSE with the size needed in `needed`.
BOOL OxGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer, DWORD size,
                           PDWORD needed);
// Raises "GetUserName" when the result is false.
BOOL OxGetUserName(LPWSTR buffer, LPDWORD size);
// LookupAccountSidW on the local system. Raises "LookupAccountSid" when the result is false.
BOOL OxLookupAccountSid(PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain, LPDWORD domainSize);
// LoadLibraryExW with the reserved file handle null. Raises "LoadLibraryEx('%S', %x) failed".
HMODULE OxLoadLibraryEx(LPCWSTR fileName, DWORD flags);
// OpenProcess without handle inheritance. Raises "OpenProcess" when the result is null.
HANDLE OxOpenProcess(DWORD access, DWORD processId);
// Raises "OpenProcessToken" when the result is false.
BOOL OxOpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Returns the number of bytes read. Raises "ReadFile" when the result is false, which includes an
// overlapped transfer still pending: overlapped callers test the result themselves.
DWORD OxReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped);
// Raises "ResetEvent" when the result is false.
BOOL OxResetEvent(HANDLE event);
// Raises "SetCurrentDirectory('%S') failed" with the path when the result is false.
BOOL OxSetCurrentDirectory(LPCWSTR path);
// Raises "SetEnvironmentVariable('%S', '%S') failed" when the result is false.
BOOL OxSetEnvironmentVariable(LPCWSTR name, LPCWSTR value);
// Raises "SetEvent" when the result is false.
BOOL OxSetEvent(HANDLE event);
// Raises "TlsAlloc" when no index is left (TLS_OUT_OF_INDEXES).
DWORD OxTlsAlloc();
// Raises "TlsGetValue" when the result is null and the last error is not 0; a stored null is
// returned as null.
LPVOID OxTlsGetValue(DWORD index);
// Raises "TlsSetValue" when the result is false.
BOOL OxTlsSetValue(DWORD index, LPVOID value);
// VirtualAlloc with the parameters in the library's order. Raises "VirtualAlloc(size = %x) failed"
// with the whole size in hex.
LPVOID OxVirtualAlloc(SIZE_T size, LPVOID address, DWORD allocationType, DWORD protection);
// Raises "VirtualFree" when the result is false.
BOOL OxVirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
// Returns the wait result. Raises "WaitForSingleObject" when it is WAIT_FAILED.
DWORD OxWaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Returns the number of bytes written. Raises "WriteFile" when the result is false (as ReadFile).
DWORD OxWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped);

// The library's UTF-16 text as the wide text the W functions take, and back.
inline const wchar_t* Wide(const char16_t* text) noexcept {
  return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* Wide(char16_t* text) noexcept { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* Units(const wchar_t* text) noexcept {
  return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* Units(wchar_t* text) noexcept { return reinterpret_cast<char16_t*>(text); }

}  // namespace oxcore::win32
