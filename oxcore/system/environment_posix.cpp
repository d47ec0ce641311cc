#include "oxcore/system/environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/system/posix_calls.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/util/encoding.h"

// See GetCurrentUserName.
#pragma weak getpwuid_r

extern char** environ;

namespace oxcore::system {

using data::IOXString;

namespace {

// A heap array for system buffers; running out of memory raises OXOutOfMemory.
template <class T>
class HeapArray {
 public:
  explicit HeapArray(std::size_t count)
      : items_(static_cast<T*>(base::AllocateUninitializedOrThrow(count * sizeof(T)))) {}
  ~HeapArray() { base::FreeMemory(items_); }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;

  T* get() const noexcept { return items_; }
  T& operator[](std::size_t index) const noexcept { return items_[index]; }

 private:
  T* items_;
};

// System text to a string: UTF-8, where a byte that cannot be decoded becomes U+FFFD, so that a
// name or path in another encoding still reads (lossily) instead of failing. Owned.
data::UTF16String* FromNative(const char* bytes, std::size_t count) {
  if (count > INT32_MAX / 2) base::ThrowOutOfMemory();
  const int32_t total = static_cast<int32_t>(count);
  // Decoding never yields more code units than bytes.
  HeapArray<unichar> units(count + 1);
  const util::UTF8* utf8 = util::UTF8::Instance();
  int32_t consumed = 0;
  int32_t produced = 0;
  while (consumed < total) {
    int32_t written = 0;
    consumed += utf8->Decode(reinterpret_cast<const uint8_t*>(bytes) + consumed, total - consumed,
                             units.get() + produced, total - produced, &written);
    produced += written;
    if (consumed < total) {
      units[produced++] = 0xFFFD;
      ++consumed;
    }
  }
  return data::NewString(units.get(), produced);
}

IOXString* FromNative(AutoReleaseTag, const char* text) {
  return AutoRelease(FromNative(text, std::strlen(text)));
}

// The string as the NUL-terminated UTF-8 text the system takes (temporary, valid until the pool
// drains). False when the string holds a NUL unit, which the system text cannot carry.
bool ToNative(const IOXString* string, const char** text) {
  const int32_t length = string->Length();
  for (int32_t i = 0; i < length; ++i) {
    if (string->CharAt(i) == 0) return false;
  }
  *text = string->UTF8String();
  return true;
}

// A variable name that the system could hold: not empty, without "=" and without NUL.
bool IsVariableName(const IOXString* name, const char** text) {
  if (!ToNative(name, text)) return false;
  return **text != 0 && std::strchr(*text, '=') == nullptr;
}

}  // namespace

uint32_t WinEnvironment::GetProcessId() { return static_cast<uint32_t>(::getpid()); }

std::FILE* WinEnvironment::Reopen(int stream, const IOXString* path, const IOXString* mode) {
  static const char* const kMessages[] = {
      "freopen('%@', '%@', stdin) failed",
      "freopen('%@', '%@', stdout) failed",
      "freopen('%@', '%@', stderr) failed",
  };
  std::FILE* const streams[] = {stdin, stdout, stderr};
  const char* nativePath = nullptr;
  const char* nativeMode = nullptr;
  if (!ToNative(path, &nativePath) || !ToNative(mode, &nativeMode))
    ThrowPosixError(EINVAL, kMessages[stream], path, mode);
  std::FILE* reopened = std::freopen(nativePath, nativeMode, streams[stream]);
  if (reopened == nullptr) ThrowPosixError(errno, kMessages[stream], path, mode);
  return reopened;
}

// The arguments as the kernel keeps them: NUL-terminated, one after the other.
data::IOXMutableList* WinEnvironment::ReadArguments() {
  static const char kPath[] = "/proc/self/cmdline";
  const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowPosixError(errno, "open('%s') failed", kPath);
  impl::UTF8BuilderT<1023> bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ThrowPosixError(error, "read('%s') failed", kPath);
    }
    try {
      bytes.AppendBytes(chunk, static_cast<int32_t>(got), util::UTF8::Instance());
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  ::close(fd);

  const char* text = reinterpret_cast<const char*>(bytes.Data());
  const int32_t total = bytes.Count();
  int32_t count = 0;
  for (int32_t i = 0; i < total; ++i) count += text[i] == 0 ? 1 : 0;
  if (total > 0 && text[total - 1] != 0) ++count;  // a last argument without its terminator

  data::MutableList* list = data::NewMutableList(kAutoRelease, count);
  for (int32_t start = 0; start < total;) {
    int32_t end = start;
    while (end < total && text[end] != 0) ++end;
    IOXType* argument =
        AutoRelease(FromNative(text + start, static_cast<std::size_t>(end - start)));
    list->AddValues(1, &argument);
    start = end + 1;
  }
  return list;
}

IOXString* WinEnvironment::GetExecutablePath() {
  static const char kPath[] = "/proc/self/exe";
  for (std::size_t size = 256;; size *= 2) {
    HeapArray<char> buffer(size);
    const ssize_t length = ::readlink(kPath, buffer.get(), size);
    if (length < 0) ThrowPosixError(errno, "readlink('%s') failed", kPath);
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < size)
      return AutoRelease(FromNative(buffer.get(), static_cast<std::size_t>(length)));
  }
}

IOXString* WinEnvironment::ReadVariable(const IOXString* name, IOXString* defaultValue) {
  const char* nativeName = nullptr;
  // A name the system cannot hold is never set.
  if (!IsVariableName(name, &nativeName)) return defaultValue;
  const char* value = ::getenv(nativeName);
  if (value == nullptr) return defaultValue;
  return FromNative(kAutoRelease, value);
}

void WinEnvironment::WriteVariable(const IOXString* name, const IOXString* value) {
  const char* nativeName = nullptr;
  if (value == nullptr) {
    if (!IsVariableName(name, &nativeName)) ThrowPosixError(EINVAL, "unsetenv('%@') failed", name);
    if (::unsetenv(nativeName) != 0) ThrowPosixError(errno, "unsetenv('%@') failed", name);
    return;
  }
  const char* nativeValue = nullptr;
  if (!IsVariableName(name, &nativeName) || !ToNative(value, &nativeValue))
    ThrowPosixError(EINVAL, "setenv('%@') failed", name);
  if (::setenv(nativeName, nativeValue, 1) != 0)
    ThrowPosixError(errno, "setenv('%@') failed", name);
}

void WinEnvironment::ReadVariables(data::IOXMutableMap* map) {
  if (environ == nullptr) return;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    Ref<data::UTF16String> text =
        Ref<data::UTF16String>::Adopt(FromNative(*entry, std::strlen(*entry)));
    PutVariableEntry(map, text->Chars(), text->Length());
  }
}

IOXString* WinEnvironment::ReadWorkingDirectory() {
  for (std::size_t size = 256;; size *= 2) {
    HeapArray<char> buffer(size);
    if (::getcwd(buffer.get(), size) != nullptr) return FromNative(kAutoRelease, buffer.get());
    if (errno != ERANGE) ThrowPosixError(errno, "getcwd() failed");
  }
}

void WinEnvironment::ChangeWorkingDirectory(const IOXString* path) {
  const char* nativePath = nullptr;
  if (!ToNative(path, &nativePath)) ThrowPosixError(EINVAL, "chdir('%@') failed", path);
  if (::chdir(nativePath) != 0) ThrowPosixError(errno, "chdir('%@') failed", path);
}

// TMPDIR when it is set and not empty, else "/tmp/"; always with a trailing "/".
IOXString* WinEnvironment::GetTempFolder() {
  IOXString* folder = GetVariable(data::Literal("TMPDIR"), nullptr);
  if (folder == nullptr || folder->Length() == 0) return data::Literal("/tmp/");
  if (folder->EndsWith(data::Literal("/"))) return folder;
  return data::Format(kAutoRelease, "%@/", folder);
}

IOXString* WinEnvironment::GetNullDevice() { return data::Literal("/dev/null"); }

// The password database's name for the effective user, or the user id in decimal when the
// database has no entry.
IOXString* WinEnvironment::GetCurrentUserName() {
  const uid_t uid = ::geteuid();
  // A statically linked program (the hook and the server are linked so) has no getpwuid_r: the
  // reference is weak, so it does not pull the C library's NSS into such a program, where it
  // would have to load shared libraries into a static process. There the name is the numeric id.
  if (&::getpwuid_r == nullptr) return data::Format(kAutoRelease, "%u", static_cast<unsigned>(uid));
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (;;) {
    HeapArray<char> buffer(size);
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.get(), size, &found);
    if (error == ERANGE && size < (std::size_t{1} << 20)) {
      size *= 2;
      continue;
    }
    if (error == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != 0)
      return FromNative(kAutoRelease, found->pw_name);
    return data::Format(kAutoRelease, "%u", static_cast<unsigned>(uid));
  }
}

IOXString* WinEnvironment::HomeVariableName() { return data::Literal("HOME"); }

// The XDG data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
IOXString* WinEnvironment::AppDataFolder() {
  WinEnvironment* environment = Instance();
  IOXString* slash = data::Literal("/");
  IOXString* xdg = environment->GetVariable(data::Literal("XDG_DATA_HOME"), nullptr);
  if (xdg != nullptr && xdg->StartsWith(slash)) return xdg;
  IOXString* home = environment->GetVariable(data::Literal("HOME"), nullptr);
  if (home == nullptr || home->Length() == 0) base::ThrowException("GetAppDataDirectory() failed");
  return CombinePath(home, data::Literal(".local/share"));
}

IOXString* WinEnvironment::NativeSeparator() { return data::Literal("/"); }

// Joins, then canonicalizes: empty and "." segments go, ".." removes the segment before it (at
// the root it is dropped, at the start of a relative path it stays), a trailing "/" stays.
IOXString* WinEnvironment::JoinPaths(const IOXString* first, const IOXString* second) {
  impl::UTF16BuilderT<255> joined;
  const bool secondAbsolute = second->Length() > 0 && second->CharAt(0) == u'/';
  if (first->Length() > 0 && !secondAbsolute) {
    joined.AppendString(first);
    if (second->Length() > 0) joined.AppendChars(u"/", 1);
  }
  joined.AppendString(second);

  const unichar* text = joined.Data();
  const int32_t length = joined.Count();
  if (length == 0) return data::EmptyString();
  const bool absolute = text[0] == u'/';
  const bool trailing = text[length - 1] == u'/';

  // Kept segments as (start, length) pairs into `text`.
  HeapArray<int32_t> segments(2 * static_cast<std::size_t>(length) + 2);
  int32_t kept = 0;
  for (int32_t start = 0; start < length;) {
    int32_t end = start;
    while (end < length && text[end] != u'/') ++end;
    const int32_t size = end - start;
    const unichar* segment = text + start;
    const bool isDot = size == 1 && segment[0] == u'.';
    const bool isDotDot = size == 2 && segment[0] == u'.' && segment[1] == u'.';
    if (size == 0 || isDot) {
      // dropped
    } else if (isDotDot) {
      const bool lastIsDotDot = kept > 0 && segments[2 * kept - 1] == 2 &&
                                text[segments[2 * kept - 2]] == u'.' &&
                                text[segments[2 * kept - 2] + 1] == u'.';
      if (kept > 0 && !lastIsDotDot) {
        --kept;
      } else if (!absolute) {
        segments[2 * kept] = start;
        segments[2 * kept + 1] = size;
        ++kept;
      }
    } else {
      segments[2 * kept] = start;
      segments[2 * kept + 1] = size;
      ++kept;
    }
    start = end + 1;
  }

  impl::UTF16BuilderT<255> result;
  if (absolute) result.AppendChars(u"/", 1);
  for (int32_t i = 0; i < kept; ++i) {
    if (i > 0) result.AppendChars(u"/", 1);
    result.AppendChars(text + segments[2 * i], segments[2 * i + 1]);
  }
  if (kept > 0 && trailing) result.AppendChars(u"/", 1);
  if (result.Count() == 0) result.AppendChars(u".", 1);  // a relative path that cancelled out
  return result.ToString(kAutoRelease);
}

// The text after the last "/", trailing "/"s ignored; a path of only "/"s gives "/".
IOXString* WinEnvironment::LastComponent(const IOXString* path) {
  int32_t end = path->Length();
  while (end > 0 && path->CharAt(end - 1) == u'/') --end;
  if (end == 0 && path->Length() > 0) return data::Literal("/");
  int32_t start = end;
  while (start > 0 && path->CharAt(start - 1) != u'/') --start;
  return AutoRelease(data::NewString(path, start, end - start));
}

}  // namespace oxcore::system
