// Who serves a pipe on POSIX: the user the listening process ran as when it called listen(), as
// the kernel reports it for a connected Unix-domain socket (SO_PEERCRED).
#include <errno.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/system/sys_error.h"

// A statically linked program (the hook and the server are linked so) has no user database: the
// references are weak, so they do not pull the C library's NSS into such a program, which would
// have to load shared libraries into a static process. There users are known by number only.
#pragma weak getpwuid_r
#pragma weak getpwnam_r

namespace oxcore::io {

namespace {

// Runs `lookup` (getpwuid_r or getpwnam_r with its key bound) with a buffer that grows while the
// database asks for more; the entry found, or null.
template <class Lookup>
const passwd* FindUser(Lookup lookup, passwd* entry, std::string* buffer) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer->resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd* found = nullptr;
    const int error = lookup(entry, &(*buffer)[0], buffer->size(), &found);
    if (error == ERANGE && buffer->size() < (std::size_t{1} << 20)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    return error == 0 ? found : nullptr;
  }
}

// Whether `text` names the user `uid`: its decimal id, or its name in the user database.
bool NamesUser(const std::string& text, uid_t uid) {
  if (text.empty()) return false;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && number == static_cast<unsigned long long>(uid);
  }
  if (&::getpwnam_r == nullptr) return false;
  passwd entry;
  std::string buffer;
  const passwd* found = FindUser(
      [&](passwd* out, char* bytes, std::size_t size, passwd** result) {
        return ::getpwnam_r(text.c_str(), out, bytes, size, result);
      },
      &entry, &buffer);
  return found != nullptr && found->pw_uid == uid;
}

}  // namespace

namespace posix {

std::string UserText(uint32_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (&::getpwuid_r == nullptr) return text;
  passwd entry;
  std::string buffer;
  const passwd* found = FindUser(
      [&](passwd* out, char* bytes, std::size_t size, passwd** result) {
        return ::getpwuid_r(static_cast<uid_t>(uid), out, bytes, size, result);
      },
      &entry, &buffer);
  if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != 0)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

}  // namespace posix

void CheckPipeServer(Handle pipe, data::IOXString* name, data::IOXString* serverUser) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(static_cast<int>(pipe), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    system::ThrowPosixError(errno, "getsockopt('%@', SO_PEERCRED) failed", name);
  const uid_t own = geteuid();
  if (peer.uid == 0 || peer.uid == own) return;
  const std::string named = serverUser != nullptr ? serverUser->UTF8String() : std::string();
  if (serverUser != nullptr && NamesUser(named, peer.uid)) return;
  // Somebody else listens at the name (a socket put there by another user): nothing is sent to
  // it, not even the stream tag.
  std::string accepted = "root, this process's user " + posix::UserText(own);
  if (serverUser != nullptr) accepted += ", the server user '" + named + "'";
  system::ThrowPosixError(EACCES, "Pipe '%@' is served by %s, not by %s", name,
                          posix::UserText(peer.uid).c_str(), accepted.c_str());
}

}  // namespace oxcore::io
