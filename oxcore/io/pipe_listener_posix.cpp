// The pipe listener on POSIX: a listening Unix-domain stream socket with mode 0600, and a
// self-pipe that wakes a blocked Accept when the listener is stopped.
//
// The socket's folder is opened once and checked (a real directory, owned by root or by this
// process's user, sticky where others may write to it); every file of the listener is then made,
// looked at and removed through that descriptor, never through a path that somebody could point
// elsewhere meanwhile, and no file of another user is ever used, replaced or removed.
//
// Who serves a name is decided by an exclusive flock on the lock file beside the socket
// (posix::LockFileName, mode 0600), which the listener holds from before it looks at the socket
// path until after it has removed its socket. Of two servers started together on one name exactly
// one gets the lock; the other is told the name is served. Without it, the second could find the
// first's socket bound but not yet listening, take it for stale, remove it and put its own in its
// place, and the first would go on listening on a socket nobody can reach. The system drops the
// lock of a process that dies, so a socket left behind by a crash is replaced as stale. The lock
// file is removed, while still locked, when the listener closes; a server that got the lock of a
// file removed meanwhile sees that the name no longer is its file and locks anew.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

// Which file a name refers to (inode 0: none), so that a name is removed only while it is still
// the file made here.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;

  static FileId Of(const struct stat& info) noexcept { return {info.st_dev, info.st_ino}; }
};

// Whether `file` in `folder` is still the file `id` (a link there is not followed).
bool StillNames(int folder, const std::string& file, const FileId& id) noexcept {
  struct stat info;
  return id.inode != 0 && fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         info.st_dev == id.device && info.st_ino == id.inode;
}

// Closes a descriptor on every way out unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// What a listener has made: its folder, lock, socket and wake-up pipe.
struct Files {
  std::string path;        // the socket's path, for probing a socket found there
  std::string folderPath;  // its folder
  std::string file;        // its name in the folder
  std::string lockFile;    // posix::LockFileName(file), beside it
  std::string shown;       // the name as messages show it: "'NAME' (PATH)", or "'PATH'"
  int folder = -1;         // the checked folder: every file below is made and removed through it
  int lock = -1;           // the lock file, flocked while this listener owns the name
  int socket = -1;         // listening, non-blocking
  int wakeRead = -1;       // readable once the listener is stopped
  int wakeWrite = -1;
  FileId socketId;  // the socket file made here
  FileId lockId;    // the lock file locked here

  // Removes the socket and the lock file while they are still the ones made here, then gives the
  // name up.
  ~Files() {
    if (socket >= 0) close(socket);
    if (folder >= 0) {
      if (StillNames(folder, file, socketId)) unlinkat(folder, file.c_str(), 0);
      if (lock >= 0 && StillNames(folder, lockFile, lockId)) unlinkat(folder, lockFile.c_str(), 0);
    }
    if (lock >= 0) close(lock);  // releases the flock
    if (folder >= 0) close(folder);
    if (wakeRead >= 0) close(wakeRead);
    if (wakeWrite >= 0) close(wakeWrite);
  }
};

}  // namespace

struct PipeListener::State : Files {
  std::atomic<bool> stopped{false};
};

void PipeListener::StateDeleter::operator()(State* state) const noexcept { delete state; }

namespace {

int64_t MonotonicMilliseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Fills in where the socket of `path` lives: the pipe directory for a `\\.\pipe\` name, else the
// directory part of the path ("." when it has none).
void PlaceSocket(Files* state, const std::string& path, bool mapped, data::IOXString* name) {
  state->path = path;
  if (mapped) {
    state->folderPath = posix::PipeDirectory();
    state->file = path.substr(state->folderPath.size() + 1);
  } else {
    const std::size_t slash = path.rfind('/');
    state->folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    state->file = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  if (state->file.empty() || state->file == "." || state->file == "..")
    base::ThrowIllegalArgument("Invalid pipe name '%@'", name);
  state->lockFile = posix::LockFileName(state->file);
  const std::string own = name->UTF8String();
  state->shown = "'" + own + "'" + (own == path ? std::string() : " (" + path + ")");
}

// Opens the folder of the socket and checks that it is safe to place a socket in: a directory
// itself, not a symbolic link to one (whoever owns the link could point it elsewhere between a
// check and a use), owned by root or by this process's user, and sticky where others may write to
// it, so that nobody can remove or rename what another user made there. The pipe directory is
// made when missing, with mode 1777. A refused folder raises OXAccessDenied naming it.
int OpenFolder(const std::string& folder, bool shared) {
  const char* path = folder.c_str();
  bool made = false;
  if (shared) {
    if (mkdir(path, 01777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      system::ThrowPosixError(errno, "mkdir('%s') failed", path);
    }
  }
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      // The system says only that it is no directory to open; the text tells which case.
      struct stat link;
      if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode))
        system::ThrowPosixError(EACCES, "Pipe folder '%s' is a symbolic link", path);
      system::ThrowPosixError(EACCES, "Pipe folder '%s' is not a directory", path);
    }
    system::ThrowPosixError(error, "open('%s') failed", path);
  }
  Descriptor guard(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) system::ThrowPosixError(errno, "fstat('%s') failed", path);
  const uid_t own = geteuid();
  if (info.st_uid != 0 && info.st_uid != own) {
    system::ThrowPosixError(EACCES, "Pipe folder '%s' belongs to %s, not to root or %s", path,
                            posix::UserText(info.st_uid).c_str(), posix::UserText(own).c_str());
  }
  if (made) {
    // mkdir applied the umask; the directory is shared by every user's pipes.
    if (fchmod(fd, 01777) != 0) system::ThrowPosixError(errno, "chmod('%s') failed", path);
    info.st_mode = (info.st_mode & ~07777u) | 01777u;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
    system::ThrowPosixError(EACCES, "Pipe folder '%s' is writable by others and not sticky", path);
  return guard.Release();
}

// The most times a lock is taken anew because its file was removed meanwhile (by the listeners
// that closed in between).
constexpr int kLockAttempts = 64;

// Takes the name: an exclusive lock on the lock file, refused at once when another listener holds
// it. The file is this process's user's own regular file: a link there is not followed, and
// another user's file is neither locked nor, later, removed.
void LockName(Files* state) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Not blocking on a FIFO somebody put there.
    const int fd = openat(state->folder, state->lockFile.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const char* shown = state->shown.c_str();
    const std::string lockPath = state->folderPath + "/" + state->lockFile;
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENXIO) {
        system::ThrowPosixError(EEXIST, "Pipe %s has a lock file that is not a regular file: '%s'",
                                shown, lockPath.c_str());
      }
      system::ThrowPosixError(error, "Pipe %s cannot be locked: open('%s') failed", shown,
                              lockPath.c_str());
    }
    Descriptor guard(fd);
    struct stat locked;
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      system::ThrowPosixError(EEXIST, "Pipe %s has a lock file that is not a regular file: '%s'",
                              shown, lockPath.c_str());
    }
    if (locked.st_uid != geteuid()) {
      system::ThrowPosixError(EACCES,
                              "Pipe %s has a lock file of %s, not of this process's %s: '%s'",
                              shown, posix::UserText(locked.st_uid).c_str(),
                              posix::UserText(geteuid()).c_str(), lockPath.c_str());
    }
    int error = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      if (error != EINTR) break;
      error = 0;
    }
    if (error == EWOULDBLOCK) system::ThrowPosixError(EEXIST, "Pipe %s is already served", shown);
    if (error != 0) {
      system::ThrowPosixError(error, "Pipe %s cannot be locked: flock('%s') failed", shown,
                              lockPath.c_str());
    }
    // The lock counts only while the name still is the locked file: a listener that closed
    // meanwhile removed it, and another one may lock the file now at the name.
    const FileId id = FileId::Of(locked);
    if (StillNames(state->folder, state->lockFile, id)) {
      state->lockId = id;
      state->lock = guard.Release();
      return;
    }
  }
  system::ThrowPosixError(EEXIST, "Pipe %s is already served", state->shown.c_str());
}

// A socket already at the name (the name's lock is held): replaced only when it is this user's
// and nobody listens on it, which a server that does not take the lock might still do. Another
// user's socket is never removed.
void RemoveStaleSocket(const Files& state) {
  const char* shown = state.shown.c_str();
  struct stat info;
  if (fstatat(state.folder, state.file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    system::ThrowPosixError(errno, "Pipe %s cannot be looked at: lstat() failed", shown);
  }
  if (!S_ISSOCK(info.st_mode))
    system::ThrowPosixError(EEXIST, "Pipe %s exists and is not a socket", shown);
  if (info.st_uid != geteuid()) {
    system::ThrowPosixError(EACCES, "Pipe %s is a socket of %s, not of this process's %s", shown,
                            posix::UserText(info.st_uid).c_str(),
                            posix::UserText(geteuid()).c_str());
  }
  const int probe = posix::ConnectSocket(state.path);
  if (probe >= 0) {
    close(probe);
    system::ThrowPosixError(EEXIST, "Pipe %s is already served", shown);
  }
  const int error = -probe;
  if (error == EAGAIN) system::ThrowPosixError(EEXIST, "Pipe %s is already served", shown);
  if (error == ENOENT) return;  // removed meanwhile
  if (error != ECONNREFUSED)
    system::ThrowPosixError(error, "Pipe %s cannot be probed: connect() failed", shown);
  if (unlinkat(state.folder, state.file.c_str(), 0) != 0 && errno != ENOENT)
    system::ThrowPosixError(errno, "Pipe %s: its stale socket cannot be removed: unlink() failed",
                            shown);
}

// A directory of this listener's own inside the folder, mode 0700, where the socket is bound and
// given its final mode before it gets its name: nobody else can enter the directory or swap what
// is in it, so the mode is set on the socket made here whatever happens at the name meanwhile.
// Removed again, with the socket's name in it, when the object goes.
class BindDirectory {
 public:
  // The most names tried: a name is taken only by a directory that a process of the same id left
  // behind.
  static constexpr int kAttempts = 64;

  BindDirectory(const Files& state, data::IOXString* name) : folder_(state.folder) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0;; ++attempt) {
      name_ = "." + std::to_string(getpid()) + "." +
              std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
      socketPath_ = state.folderPath + "/" + name_ + "/" + kSocket;
      if (socketPath_.size() >= sizeof(sockaddr_un::sun_path))
        base::ThrowIllegalArgument("Pipe name too long '%@'", name);
      if (mkdirat(folder_, name_.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt == kAttempts)
        system::ThrowPosixError(errno, "mkdir('%@') failed", name);
    }
    fd_ = openat(folder_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      unlinkat(folder_, name_.c_str(), AT_REMOVEDIR);
      system::ThrowPosixError(error, "open('%@') failed", name);
    }
  }
  ~BindDirectory() {
    unlinkat(fd_, kSocket, 0);
    close(fd_);
    unlinkat(folder_, name_.c_str(), AT_REMOVEDIR);
  }
  BindDirectory(const BindDirectory&) = delete;
  BindDirectory& operator=(const BindDirectory&) = delete;

  static constexpr const char* kSocket = "s";  // the socket's name in the directory
  int Fd() const noexcept { return fd_; }
  const std::string& SocketPath() const noexcept { return socketPath_; }

 private:
  int folder_;
  int fd_ = -1;
  std::string name_;
  std::string socketPath_;
};

// Makes the listening socket and gives it its name: bound in a BindDirectory, mode 0600 (only its
// user and root may connect) and listening there, then linked to its name, which never replaces
// what is there (a socket of another user that appeared meanwhile stays; so does anything else).
void MakeSocket(Files* state, data::IOXString* name) {
  BindDirectory scratch(*state, name);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, scratch.SocketPath().data(), scratch.SocketPath().size());
  if (bind(state->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    system::ThrowPosixError(errno, "bind('%@') failed", name);
  struct stat info;
  if (fchmodat(scratch.Fd(), BindDirectory::kSocket, 0600, 0) != 0 ||
      fstatat(scratch.Fd(), BindDirectory::kSocket, &info, AT_SYMLINK_NOFOLLOW) != 0)
    system::ThrowPosixError(errno, "chmod('%@') failed", name);
  if (listen(state->socket, SOMAXCONN) != 0)
    system::ThrowPosixError(errno, "listen('%@') failed", name);
  for (int attempt = 0;; ++attempt) {
    RemoveStaleSocket(*state);
    if (linkat(scratch.Fd(), BindDirectory::kSocket, state->folder, state->file.c_str(), 0) == 0)
      break;
    // Something was put at the name since it was looked at: looked at once more, never replaced.
    if (errno != EEXIST) system::ThrowPosixError(errno, "link('%@') failed", name);
    if (attempt == 1)
      system::ThrowPosixError(EEXIST, "Pipe %s is already served", state->shown.c_str());
  }
  state->socketId = FileId::Of(info);
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    system::ThrowPosixError(errno, "fcntl() failed");
}

}  // namespace

namespace posix {

std::string LockFileName(const std::string& file) {
  // "." + file + "." + dashes + "lock": the dashes make it at least kMinLength long; the last "."
  // before them ends the file's name, so two names never share a lock file.
  constexpr std::size_t kMinLength = sizeof(sockaddr_un::sun_path);
  std::string name = "." + file + ".";
  const std::size_t filled = name.size() + 4;
  if (filled < kMinLength) name.append(kMinLength - filled, '-');
  return name + "lock";
}

}  // namespace posix

PipeListener* PipeListener::Create(data::IOXString* name, int32_t) {
  if (name == nullptr) base::ThrowNullPtr();
  Ref<PipeListener> listener = Ref<PipeListener>::Adopt(new PipeListener(name));
  data::IOXString* ownName = listener->GetName();
  bool mapped = false;
  const std::string path = posix::SocketPath(ownName, &mapped);

  listener->state_.reset(new State());  // from here on the destructor cleans up
  State* state = listener->state_.get();
  PlaceSocket(state, path, mapped, ownName);
  state->folder = OpenFolder(state->folderPath, mapped);
  LockName(state);

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) system::ThrowPosixError(errno, "pipe2() failed");
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];

  state->socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->socket < 0) system::ThrowPosixError(errno, "socket() failed");
  MakeSocket(state, ownName);
  SetNonBlocking(state->socket);  // accept() must not block when a client left after poll()
  return AutoRelease(listener.Detach());
}

IOXNamedPipe* PipeListener::Accept(double timeoutSeconds) {
  if (timeoutSeconds < 0.0) base::ThrowIllegalArgument("timeout < 0");
  State* state = state_.get();
  if (state == nullptr || state->stopped.load(std::memory_order_acquire)) return nullptr;
  const uint32_t limit = PipeWaitMilliseconds(timeoutSeconds);
  const bool limited = limit != system::kInfiniteWait;
  const int64_t deadline = limited ? MonotonicMilliseconds() + limit : 0;
  for (;;) {
    int wait = -1;
    if (limited) {
      const int64_t left = deadline - MonotonicMilliseconds();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entries[2] = {{state->wakeRead, POLLIN, 0}, {state->socket, POLLIN, 0}};
    int ready;
    {
      const ScopedCount waiting(waiting_);
      ready = poll(entries, 2, wait);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      system::ThrowPosixError(errno, "poll() failed");
    }
    if (state->stopped.load(std::memory_order_acquire) || entries[0].revents != 0) return nullptr;
    if (ready == 0) return nullptr;  // time passed
    const int client = accept4(state->socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      const int error = errno;
      // The client may have gone between poll and accept.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
          error == EPROTO)
        continue;
      system::ThrowPosixError(error, "accept('%@') failed", name_.get());
    }
    return AutoRelease(PipeServerChannel::New(name_.get(), static_cast<Handle>(client)));
  }
}

void PipeListener::Stop() noexcept {
  State* state = state_.get();
  if (state == nullptr) return;
  state->stopped.store(true, std::memory_order_release);
  const char wake = 1;
  ssize_t ignored = write(state->wakeWrite, &wake, 1);  // a full pipe is awake already
  (void)ignored;
}

void PipeListener::Close() noexcept {
  if (!state_) return;
  Stop();
  state_.reset();  // closes the socket, removes it and gives the name up
}

}  // namespace oxcore::io
