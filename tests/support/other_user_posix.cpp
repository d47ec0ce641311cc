#include "tests/support/other_user.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace oxcore::usertest {

namespace {

const passwd* OtherUser() {
  static const passwd* user = getpwnam("nobody");
  return user;
}

// In a forked child: only system calls from here on (the parent may have had threads). Becomes
// the user `uid` of group `gid`, binds a socket at `path` and, with `listening`, listens. Returns
// the descriptor, or exits with 100 + the failing step.
int BecomeAndBind(uid_t uid, gid_t gid, const std::string& path, bool listening) {
  if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(101);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) _exit(102);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(103);
  if (listening && listen(fd, 16) != 0) _exit(104);
  return fd;
}

// The child's exit status as a text for a failure message.
std::string ChildFailure(int status) {
  if (WIFEXITED(status))
    return "the other user's child exited with " + std::to_string(WEXITSTATUS(status));
  return "the other user's child was killed";
}

int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

}  // namespace

uid_t OtherUid() { return OtherUser() != nullptr ? OtherUser()->pw_uid : 65534; }
gid_t OtherGid() { return OtherUser() != nullptr ? OtherUser()->pw_gid : 65534; }

std::string CannotPlayOtherUser() {
  if (geteuid() != 0) return "plays another user, which needs root (CI runs as root)";
  if (OtherUser() == nullptr) return "no user 'nobody' to play another user with";
  return "";
}

bool GiveToOtherUser(const std::string& path) {
  return lchown(path.c_str(), OtherUid(), OtherGid()) == 0;
}

bool LeaveOtherUsersSocket(const std::string& path) {
  const uid_t uid = OtherUid();
  const gid_t gid = OtherGid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    BecomeAndBind(uid, gid, path, false);
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

OtherUsersListener::OtherUsersListener(const std::string& path) : path_(path) {
  const uid_t uid = OtherUid();
  const gid_t gid = OtherGid();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(report[0]);
    const int fd = BecomeAndBind(uid, gid, path, true);
    const int ready = 0;
    if (write(report[1], &ready, sizeof ready) != sizeof ready) _exit(105);
    for (;;) {
      const int client = accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      int total = 0;
      char buffer[256];
      for (ssize_t got; (got = read(client, buffer, sizeof buffer)) > 0;)
        total += static_cast<int>(got);
      close(client);
      if (write(report[1], &total, sizeof total) != sizeof total) _exit(106);
    }
  }
  close(report[1]);
  report_ = report[0];
  if (BytesOfNextClient() != 0) {  // the child's first report says that it listens
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    failure_ = ChildFailure(status);
  }
}

OtherUsersListener::~OtherUsersListener() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (report_ >= 0) close(report_);
  unlink(path_.c_str());
}

int OtherUsersListener::BytesOfNextClient() {
  pollfd entry{report_, POLLIN, 0};
  if (poll(&entry, 1, 30000) != 1) return -1;
  int value = -1;
  if (read(report_, &value, sizeof value) != sizeof value) return -1;
  return value;
}

ScratchFolder::ScratchFolder() {
  char pattern[] = "/tmp/oxcore-scratch-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  chmod(path_.c_str(), 0755);
}

std::string ScratchFolder::SharedFolder(const std::string& name) const {
  const std::string folder = *this / name;
  if (mkdir(folder.c_str(), 0700) != 0 || chmod(folder.c_str(), 01777) != 0) return "";
  return folder;
}

ScratchFolder::~ScratchFolder() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace oxcore::usertest
