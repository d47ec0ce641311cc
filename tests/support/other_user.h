// Another local user, for the POSIX tests of pipe folders, sockets and peers (include only from
// *_posix.cpp tests). The tests play that user with `nobody` in forked children, which only root
// can make; such tests skip themselves when the suite does not run as root.
//
// Also here: a scratch folder of the test's own under /tmp, removed with everything in it.
#pragma once

#include <sys/types.h>

#include <string>

namespace oxcore::usertest {

// The user the tests play another user with ("nobody"), and its group.
uid_t OtherUid();
gid_t OtherGid();
// Why a test that plays another user skips itself, or "" when it can run (as root).
std::string CannotPlayOtherUser();

// Makes `path` belong to the other user (root only); false when that failed.
bool GiveToOtherUser(const std::string& path);

// A socket bound at `path` by a child of the other user, who then ends: a stale socket of
// another user. False when the child failed.
bool LeaveOtherUsersSocket(const std::string& path);

// A child of the other user that listens on a Unix-domain socket at `path` and accepts clients
// one at a time, telling for each how many bytes it received before the client closed.
class OtherUsersListener {
 public:
  explicit OtherUsersListener(const std::string& path);
  // Ends the child and removes the socket.
  ~OtherUsersListener();
  OtherUsersListener(const OtherUsersListener&) = delete;
  OtherUsersListener& operator=(const OtherUsersListener&) = delete;

  // Whether the child listens: "" when it does, else what failed.
  const std::string& Failure() const { return failure_; }
  // The bytes the next client sent before it closed, or -1 when no client ended within 30 s.
  int BytesOfNextClient();

 private:
  std::string path_;
  pid_t pid_ = -1;
  int report_ = -1;  // the child's reports: one int per client
  std::string failure_;
};

// A folder of its own under /tmp (mode 0755, so that the other user may pass through), removed
// with its whole content by the destructor.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Makes the folder `name` in it with mode 1777, where the other user may place files too, and
  // returns its path ("" when it could not be made).
  std::string SharedFolder(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace oxcore::usertest
