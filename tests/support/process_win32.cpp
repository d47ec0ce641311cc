// The child-process helper on Win32: CreateProcessW with inherited handles of two temporary files
// and the null device as the standard streams, WaitForSingleObject for the time limit,
// TerminateProcess to kill.
#include <windows.h>

#include <mutex>
#include <stdexcept>

#include "tests/support/process.h"

namespace oxcore::proctest {

namespace {

// Spawning with inherited handles must not overlap: a second child would inherit the first
// one's capture files.
std::mutex gSpawnMutex;

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], units);
  return wide;
}

std::string Failure(const char* what) {
  return std::string(what) + " failed <" + std::to_string(GetLastError()) + ">";
}

// One argument as the C runtime splits it back out of a command line: bare when it has no blank,
// tab, line end or quote; otherwise in quotes, with the backslashes before a quote (and before the
// closing quote) doubled and the quote escaped.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    if (unit == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += unit;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring MakeCapturePath() {
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error(Failure("GetTempPathW"));
  wchar_t path[MAX_PATH + 1];
  if (GetTempFileNameW(directory, L"oxc", 0, path) == 0)
    throw std::runtime_error(Failure("GetTempFileNameW"));
  return path;
}

std::string ReadWhole(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

}  // namespace

struct ChildProcess::State {
  HANDLE process = nullptr;
  std::wstring outPath;
  std::wstring errPath;

  ~State() {
    if (process != nullptr) CloseHandle(process);
    if (!outPath.empty()) DeleteFileW(outPath.c_str());
    if (!errPath.empty()) DeleteFileW(errPath.c_str());
  }
};

ChildProcess::ChildProcess() : state_(new State()) {}

bool CanGive(StdError mode) { return mode != StdError::kFull; }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  StdError stdError) {
  if (!CanGive(stdError)) throw std::runtime_error("no such standard error on Win32");
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  State& state = *child->state_;
  state.outPath = MakeCapturePath();
  if (stdError == StdError::kCaptured) state.errPath = MakeCapturePath();

  const std::wstring wideProgram = Widen(program);
  std::wstring line;
  AppendQuoted(line, wideProgram);
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, Widen(argument));
  }

  std::lock_guard<std::mutex> lock(gSpawnMutex);
  const HANDLE in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = OpenInheritable(state.outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = nullptr;  // kClosed: the child has no standard-error handle
  if (stdError == StdError::kCaptured) {
    err = OpenInheritable(state.errPath, GENERIC_WRITE, CREATE_ALWAYS);
  } else if (stdError == StdError::kBrokenPipe) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    if (CreatePipe(&readEnd, &err, &inherit, 0)) {
      CloseHandle(readEnd);  // nobody reads: the child's writes fail
    } else {
      err = INVALID_HANDLE_VALUE;
    }
  }
  auto closeAll = [&] {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE && err != nullptr) CloseHandle(err);
  };
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    std::string message = Failure("CreateFileW");
    closeAll();
    throw std::runtime_error(message);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // Wine under heavy load now and then fails a process start with ERROR_INTERNAL_ERROR before the
  // child runs at all; such a start is tried again, a few times at most.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    std::wstring mutableLine = line;
    started = CreateProcessW(wideProgram.c_str(), &mutableLine[0], nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &info);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  std::string message = started ? std::string() : Failure("CreateProcessW");
  closeAll();
  if (!started) throw std::runtime_error(message + " for '" + program + "'");
  CloseHandle(info.hThread);
  state.process = info.hProcess;
  child->pid_ = static_cast<int64_t>(info.dwProcessId);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!ended_) Kill();
}

bool ChildProcess::Wait(double seconds) {
  if (ended_) return true;
  DWORD wait = INFINITE;
  if (seconds >= 0) wait = static_cast<DWORD>(seconds * 1000.0 + 0.5);
  if (WaitForSingleObject(state_->process, wait) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(state_->process, &code);
  exitCode_ = static_cast<int>(code);
  ended_ = true;
  return true;
}

void ChildProcess::Kill() {
  if (ended_) return;
  TerminateProcess(state_->process, 137);
  Wait(-1);
  signalled_ = true;
}

std::string ChildProcess::Stdout() const { return ReadWhole(state_->outPath); }

std::string ChildProcess::Stderr() const { return ReadWhole(state_->errPath); }

MachineLock::MachineLock(const char* name) {
  const std::wstring wide = L"Local\\oxcore-test-" + Widen(name);
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (mutex == nullptr) throw std::runtime_error(Failure("CreateMutexW"));
  const DWORD result = WaitForSingleObject(mutex, INFINITE);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    std::string message = Failure("WaitForSingleObject");
    CloseHandle(mutex);
    throw std::runtime_error(message);
  }
  handle_ = reinterpret_cast<intptr_t>(mutex);
}

MachineLock::~MachineLock() {
  const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace oxcore::proctest
