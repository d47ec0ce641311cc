// The log writing to a regular file from 16 threads beside 16 threads writing the same line with
// WriteFile themselves. Standard error is the file for the library's side, opened as a shell's
// `2>file` opens it (at its start, not for appending); the comparator writes through a handle of
// the same kind. An operation is one line from every thread (items: lines). The comparator keeps
// the POSIX body's name, so that one row of the table pairs them on both backends.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "bench/log_lines.h"

namespace {

using oxbench::log_lines::kThreads;

// A new empty file in the temporary directory, deleted with the scope.
class ScratchFile {
 public:
  ScratchFile() {
    wchar_t directory[MAX_PATH];
    wchar_t path[MAX_PATH];
    if (::GetTempPathW(MAX_PATH, directory) == 0 ||
        ::GetTempFileNameW(directory, L"oxb", 0, path) == 0) {
      return;
    }
    path_ = path;
    handle_ = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~ScratchFile() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(handle_);
    ::DeleteFileW(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  HANDLE Handle() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
};

// Standard error on the file for the scope.
class StdErrorTo {
 public:
  explicit StdErrorTo(HANDLE file) : saved_(::GetStdHandle(STD_ERROR_HANDLE)) {
    ::SetStdHandle(STD_ERROR_HANDLE, file);
  }
  ~StdErrorTo() { ::SetStdHandle(STD_ERROR_HANDLE, saved_); }
  StdErrorTo(const StdErrorTo&) = delete;
  StdErrorTo& operator=(const StdErrorTo&) = delete;

 private:
  HANDLE saved_;
};

OXBENCH(LogFile16, "Log/one line to a file, 16 threads", 4000) {
  ScratchFile file;
  if (file.Handle() == INVALID_HANDLE_VALUE) return loop.Fail("no scratch file");
  StdErrorTo redirect(file.Handle());
  oxbench::log_lines::LogFromThreads(loop);
}

OXBENCH(WriteFile16, "C/write(2) one line to a file, 16 threads", 4000) {
  ScratchFile file;
  if (file.Handle() == INVALID_HANDLE_VALUE) return loop.Fail("no scratch file");
  const std::string line = oxbench::log_lines::Line();
  HANDLE handle = file.Handle();
  const char* bytes = line.data();
  const DWORD size = static_cast<DWORD>(line.size());
  loop.SetItemsPerOp(kThreads, "lines");
  loop.RunThreads(kThreads, [handle, bytes, size] {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes, size, &written, nullptr) || written != size) std::abort();
  });
}

}  // namespace
