// The pipe listener on POSIX: a listening Unix-domain stream socket with mode 0600, and a
// self-pipe that wakes a blocked Accept when the listener is stopped.
//
// Who serves a name is decided by an exclusive flock on the lock file beside the socket
// ("<socket>.lock", mode 0600), which the listener holds from before it looks at the socket path
// until after it has removed its socket. Of two servers started together on one name exactly one
// gets the lock; the other is told the name is served. Without it, the second could find the
// first's socket bound but not yet listening, take it for stale, remove it and put its own in its
// place, and the first would go on listening on a socket nobody can reach. The system drops the
// lock of a process that dies, so a socket left behind by a crash is replaced as stale. The lock
// file is removed, while still locked, when the listener closes; a server that got the lock of a
// file removed meanwhile sees that the path no longer names its file and locks anew.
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

struct PipeListener::State {
  std::string path;
  std::string lockPath;
  int lock = -1;        // the lock file, flocked while this listener owns the name
  int socket = -1;      // listening, non-blocking
  int wakeRead = -1;    // readable once the listener is stopped
  int wakeWrite = -1;
  dev_t device = 0;     // identity of the socket file this listener made
  ino_t inode = 0;
  std::atomic<bool> stopped{false};

  // Removes the socket file while it is still the one made here, then gives the name up.
  ~State() {
    if (socket >= 0) close(socket);
    struct stat info;
    if (inode != 0 && lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == device && info.st_ino == inode)
      unlink(path.c_str());
    if (lock >= 0) {
      unlink(lockPath.c_str());
      close(lock);  // releases the flock
    }
    if (wakeRead >= 0) close(wakeRead);
    if (wakeWrite >= 0) close(wakeWrite);
  }
};

void PipeListener::StateDeleter::operator()(State* state) const noexcept { delete state; }

namespace {

int64_t MonotonicMilliseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Makes sure the pipe directory exists and is safe to place sockets in: a real directory (not a
// symbolic link) that others cannot write to, unless it has the sticky bit (as made here: 1777).
void PreparePipeDirectory() {
  const char* directory = posix::PipeDirectory();
  if (mkdir(directory, 01777) == 0) {
    // mkdir applies the umask; the directory is shared by every user's pipes.
    if (chmod(directory, 01777) != 0)
      system::ThrowPosixError(errno, "chmod('%s') failed", directory);
  } else if (errno != EEXIST) {
    system::ThrowPosixError(errno, "mkdir('%s') failed", directory);
  }
  struct stat info;
  if (lstat(directory, &info) != 0) system::ThrowPosixError(errno, "lstat('%s') failed", directory);
  if (!S_ISDIR(info.st_mode))
    system::ThrowPosixError(ENOTDIR, "Pipe directory '%s' is not a directory", directory);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
    system::ThrowPosixError(EACCES, "Pipe directory '%s' is writable by others", directory);
}

// The most times a lock is taken anew because its file was removed meanwhile (by the listeners
// that closed in between).
constexpr int kLockAttempts = 64;

// Takes the name: an exclusive lock on the file `lockPath`, refused at once when another listener
// holds it. Returns the lock file's descriptor.
int LockName(const std::string& lockPath, data::IOXString* name) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Not following a link, and not blocking on a FIFO somebody put there.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        0600);
    if (fd < 0) system::ThrowPosixError(errno, "open('%@.lock') failed", name);
    struct stat locked;
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
      close(fd);
      system::ThrowPosixError(EEXIST, "Pipe '%@' has a lock file that is not a regular file",
                              name);
    }
    int error = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      if (error != EINTR) break;
      error = 0;
    }
    if (error != 0) {
      close(fd);
      if (error == EWOULDBLOCK) system::ThrowPosixError(EEXIST, "Pipe '%@' is already served", name);
      system::ThrowPosixError(error, "flock('%@.lock') failed", name);
    }
    // The lock counts only while the path still names the locked file: a listener that closed
    // meanwhile removed it, and another one may lock the file now at the path.
    struct stat current;
    if (lstat(lockPath.c_str(), &current) == 0 && current.st_dev == locked.st_dev &&
        current.st_ino == locked.st_ino)
      return fd;
    close(fd);
  }
  system::ThrowPosixError(EEXIST, "Pipe '%@' is already served", name);
}

// A socket file already at the path (the name's lock is held): replaced only when nobody listens
// on it, which a server that does not take the lock might still do.
void RemoveStaleSocket(const std::string& path, data::IOXString* name) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    system::ThrowPosixError(errno, "lstat('%@') failed", name);
  }
  if (!S_ISSOCK(info.st_mode))
    system::ThrowPosixError(EEXIST, "Pipe '%@' exists and is not a socket", name);
  const int probe = posix::ConnectSocket(path);
  if (probe >= 0) {
    close(probe);
    system::ThrowPosixError(EEXIST, "Pipe '%@' is already served", name);
  }
  const int error = -probe;
  if (error == EAGAIN) system::ThrowPosixError(EEXIST, "Pipe '%@' is already served", name);
  if (error == ENOENT) return;  // removed meanwhile
  if (error != ECONNREFUSED) system::ThrowPosixError(error, "connect('%@') failed", name);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    system::ThrowPosixError(errno, "unlink('%@') failed", name);
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    system::ThrowPosixError(errno, "fcntl() failed");
}

}  // namespace

PipeListener* PipeListener::Create(data::IOXString* name, int32_t) {
  if (name == nullptr) base::ThrowNullPtr();
  Ref<PipeListener> listener = Ref<PipeListener>::Adopt(new PipeListener(name));
  data::IOXString* ownName = listener->GetName();
  bool mapped = false;
  std::string path = posix::SocketPath(ownName, &mapped);
  if (mapped) PreparePipeDirectory();

  listener->state_.reset(new State());  // from here on the destructor cleans up
  State* state = listener->state_.get();
  state->path = path;
  state->lockPath = path + ".lock";
  state->lock = LockName(state->lockPath, ownName);

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) system::ThrowPosixError(errno, "pipe2() failed");
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];

  state->socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->socket < 0) system::ThrowPosixError(errno, "socket() failed");

  RemoveStaleSocket(path, ownName);

  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());  // SocketPath checked the length
  if (bind(state->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) system::ThrowPosixError(EEXIST, "Pipe '%@' is already served", ownName);
    system::ThrowPosixError(error, "bind('%@') failed", ownName);
  }
  // Nobody can connect before listen(), so the mode is right before the first client comes.
  struct stat info;
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    unlink(path.c_str());
    system::ThrowPosixError(error, "chmod('%@') failed", ownName);
  }
  state->device = info.st_dev;
  state->inode = info.st_ino;
  if (listen(state->socket, SOMAXCONN) != 0) {
    const int error = errno;
    unlink(path.c_str());
    state->inode = 0;
    system::ThrowPosixError(error, "listen('%@') failed", ownName);
  }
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
