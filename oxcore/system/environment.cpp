#include "oxcore/system/environment.h"

#include <cstdlib>

#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/string.h"
#include "oxcore/thread/monitor.h"

namespace oxcore::system {

using data::IOXString;

WinEnvironment* WinEnvironment::Instance() {
  static WinEnvironment* const instance = [] {
    static base::Immortal<WinEnvironment> storage;
    std::atexit(&WinEnvironment::ReleaseArguments);
    return storage.get();
  }();
  return instance;
}

void WinEnvironment::ReleaseArguments() noexcept {
  WinEnvironment* environment = Instance();
  thread::OXSynchronized sync(environment);
  // Released directly: at exit there may be no pool to autorelease into.
  environment->arguments_.Clear();
}

std::FILE* WinEnvironment::RedirectStdin(const IOXString* path, const IOXString* mode) {
  if (path == nullptr || mode == nullptr) base::ThrowNullPtr();
  return Reopen(0, path, mode);
}

std::FILE* WinEnvironment::RedirectStdout(const IOXString* path, const IOXString* mode) {
  if (path == nullptr || mode == nullptr) base::ThrowNullPtr();
  return Reopen(1, path, mode);
}

std::FILE* WinEnvironment::RedirectStderr(const IOXString* path, const IOXString* mode) {
  if (path == nullptr || mode == nullptr) base::ThrowNullPtr();
  return Reopen(2, path, mode);
}

data::IOXList* WinEnvironment::GetArguments() {
  thread::OXSynchronized sync(this);
  if (arguments_) return arguments_.get();
  data::IOXMutableList* arguments = ReadArguments();
  arguments_.Reset(static_cast<data::IOXList*>(arguments->Copy()));
  return arguments_.get();
}

IOXString* WinEnvironment::GetVariable(const IOXString* name, IOXString* defaultValue) {
  thread::OXSynchronized sync(this);
  if (name == nullptr) base::ThrowNullPtr();
  return ReadVariable(name, defaultValue);
}

void WinEnvironment::SetVariable(const IOXString* name, const IOXString* value) {
  thread::OXSynchronized sync(this);
  if (name == nullptr) base::ThrowNullPtr();
  WriteVariable(name, value);
}

data::IOXMutableMap* WinEnvironment::GetVariables() {
  thread::OXSynchronized sync(this);
  data::MutableMap* variables = data::NewMutableMap(kAutoRelease, 0);
  ReadVariables(variables);
  return variables;
}

void WinEnvironment::PutVariableEntry(data::IOXMutableMap* map, const unichar* entry,
                                      int32_t length) {
  int32_t split = 0;
  while (split < length && entry[split] != u'=') ++split;
  // No "=" at all, or a hidden entry such as "=C:=C:\dir" whose name would be empty.
  if (split == 0 || split == length) return;
  Ref<IOXString> name = Ref<IOXString>::Adopt(data::NewString(entry, split));
  Ref<IOXString> value =
      Ref<IOXString>::Adopt(data::NewString(entry + split + 1, length - split - 1));
  map->PutIfAbsent(name, value);
}

IOXString* WinEnvironment::GetWorkingDirectory() {
  thread::OXSynchronized sync(this);
  return ReadWorkingDirectory();
}

void WinEnvironment::SetWorkingDirectory(const IOXString* path) {
  thread::OXSynchronized sync(this);
  if (path == nullptr) base::ThrowNullPtr();
  ChangeWorkingDirectory(path);
}

IOXString* WinEnvironment::GetHomeDirectory() {
  IOXString* home = GetVariable(HomeVariableName(), nullptr);
  return home != nullptr ? home : GetNullDevice();
}

IOXString* WinEnvironment::GetAppDataDirectory(const IOXString* subPath) {
  IOXString* folder = AppDataFolder();
  return subPath != nullptr ? CombinePath(folder, subPath) : folder;
}

IOXString* WinEnvironment::GetTempDirectory(const IOXString* subPath) {
  IOXString* folder = GetTempFolder();
  return subPath != nullptr ? CombinePath(folder, subPath) : folder;
}

const IOXString* WinEnvironment::ToBackslashes(const IOXString* path) {
  if (path == nullptr) base::ThrowNullPtr();
  IOXString* slash = data::Literal("/");
  IOXString* separator = NativeSeparator();
  if (separator->Equals(slash)) return path;
  if (!path->EndsWith(slash) && !path->StartsWith(slash)) return path;
  data::MutableString* converted = path->MutableCopy();
  converted->ReplaceAll(slash, separator);
  return converted;
}

IOXString* WinEnvironment::CombinePath(const IOXString* first, const IOXString* second) {
  if (first == nullptr || second == nullptr) base::ThrowNullPtr();
  return JoinPaths(first, second);
}

IOXString* WinEnvironment::FileNameOf(const IOXString* path) {
  if (path == nullptr) base::ThrowNullPtr();
  return LastComponent(path);
}

}  // namespace oxcore::system
