// The POSIX pipe sockets: where they live, their mode, stale and live sockets, and removal; the
// folders they may live in, other users' files at their names, and the user of the server a
// client reaches.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/io/pipe_listener.h"
#include "oxcore/system/sys_error.h"
#include "pipe_test_support.h"
#include "tests/support/other_user.h"

namespace oxcore::io {
namespace {

using pipetest::Text;

constexpr int32_t kReadWrite = WinNamedPipe::kModeRead | WinNamedPipe::kModeWrite;

// The socket path of a `\\.\pipe\NAME` name.
std::string SocketPathOf(const data::IOXString* name) {
  const std::string text = Text(name);
  return std::string(OXCORE_PIPE_DIR) + "/" + text.substr(9);
}

// The lock file beside the socket `file` of a folder.
const std::string kLock = posix::LockFileName("server");

// A socket bound at `path`; listening (with `backlog`) when `listen` is set. Returns the
// descriptor.
int BindRawSocket(const std::string& path, bool listening, int backlog = 4) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  if (listening) {
    EXPECT_EQ(listen(fd, backlog), 0);
  }
  return fd;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class PipeSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = pipetest::UniquePipeName("socket");
    path_ = SocketPathOf(name_.get());
  }
  void TearDown() override { unlink(path_.c_str()); }

  base::AutoReleaseScope pool_;
  Ref<data::IOXString> name_;
  std::string path_;
};

TEST_F(PipeSocketTest, SocketLivesInThePipeDirectoryWithMode0600) {
  Ref<PipeListener> listener(PipeListener::Create(name_.get()));
  struct stat info;
  ASSERT_EQ(lstat(path_.c_str(), &info), 0) << path_;
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  struct stat directory;
  ASSERT_EQ(lstat(OXCORE_PIPE_DIR, &directory), 0);
  EXPECT_TRUE(S_ISDIR(directory.st_mode));
  EXPECT_TRUE((directory.st_mode & S_ISVTX) != 0 || (directory.st_mode & 022) == 0);
}

TEST_F(PipeSocketTest, CloseRemovesOnlyItsOwnSocket) {
  {
    Ref<PipeListener> listener(PipeListener::Create(name_.get()));
    listener->Close();
    EXPECT_FALSE(Exists(path_));
  }
  {
    // Someone else's file at the path by the time of the close stays.
    Ref<PipeListener> listener(PipeListener::Create(name_.get()));
    ASSERT_EQ(unlink(path_.c_str()), 0);
    const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    listener->Close();
    EXPECT_TRUE(Exists(path_));
  }
}

TEST_F(PipeSocketTest, StaleSocketIsReplaced) {
  close(BindRawSocket(path_, false));  // bound, never listened on, left behind
  ASSERT_TRUE(Exists(path_));
  // Nobody listening counts as no pipe for a client.
  try {
    WinNamedPipe::Open(name_.get(), kReadWrite);
    FAIL() << "connected to a stale socket";
  } catch (const OXFileNotFound& error) {
    EXPECT_STREQ(error.Category(), system::kCategoryPosix);
    EXPECT_EQ(error.Code(), ECONNREFUSED);
  }
  Ref<PipeListener> listener(PipeListener::Create(name_.get()));
  Ref<WinNamedPipe> client(WinNamedPipe::Open(name_.get(), kReadWrite));
  Ref<IOXNamedPipe> server(listener->Accept(10.0));
  ASSERT_NE(server.get(), nullptr);
  EXPECT_EQ(client->Write("x", 1), 1);
  char byte = 0;
  EXPECT_EQ(server->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(PipeSocketTest, LiveSocketIsNotReplaced) {
  const int live = BindRawSocket(path_, true);
  struct stat before;
  ASSERT_EQ(lstat(path_.c_str(), &before), 0);
  try {
    PipeListener::Create(name_.get());
    FAIL() << "replaced a live socket";
  } catch (const OXFileExists& error) {
    EXPECT_NE(Text(error.Message()).find("is already served"), std::string::npos)
        << Text(error.Message());
  }
  struct stat after;
  ASSERT_EQ(lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  close(live);
}

TEST_F(PipeSocketTest, OpenOnAFullBacklogFailsAtOnce) {
  // A server that accepts nobody: with backlog 0 the first client fills the queue. A pipe whose
  // instances are all busy fails the open at once; it must not wait for room.
  const int live = BindRawSocket(path_, true, 0);
  const int first = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);

  std::atomic<bool> done{false};
  int code = 0;
  bool sysError = false;
  std::thread opener([&] {
    base::AutoReleaseScope pool;
    try {
      WinNamedPipe::Open(name_.get(), kReadWrite);
    } catch (const system::OXSysError& error) {
      sysError = true;
      code = error.Code();
    } catch (...) {
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool returned = done;
  close(first);
  close(live);  // wakes an open that is still waiting
  opener.join();
  EXPECT_TRUE(returned) << "the open waited for room in the backlog";
  EXPECT_TRUE(sysError);
  EXPECT_EQ(code, EAGAIN);
}

TEST_F(PipeSocketTest, NonSocketAtThePathIsRefused) {
  const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_THROW(PipeListener::Create(name_.get()), OXFileExists);
  EXPECT_TRUE(Exists(path_));
}

TEST_F(PipeSocketTest, OtherNamesAreSocketPaths) {
  const std::string path = "/tmp/oxcore-test-" + std::to_string(pipetest::ProcessId()) + ".sock";
  unlink(path.c_str());
  Ref<data::IOXString> name = Ref<data::IOXString>::Adopt(data::Format("%s", path.c_str()));
  {
    Ref<PipeListener> listener(PipeListener::Create(name.get()));
    EXPECT_TRUE(Exists(path));
    Ref<WinNamedPipe> client(WinNamedPipe::Open(name.get(), kReadWrite));
    EXPECT_NE(listener->Accept(10.0), nullptr);
    listener->Close();
  }
  EXPECT_FALSE(Exists(path));
}

TEST_F(PipeSocketTest, BadNamesAreRefused) {
  // The last name is longer than any socket path may be.
  const std::string kNames[] = {
      "\\\\.\\pipe\\",
      "\\\\.\\pipe\\..",
      "\\\\.\\pipe\\.",
      "\\\\.\\pipe\\a/../../etc",
      "",
      "\\\\.\\pipe\\" + std::string(130, 'n'),
  };
  for (const std::string& text : kNames) {
    Ref<data::IOXString> name = Ref<data::IOXString>::Adopt(data::Format("%s", text.c_str()));
    EXPECT_THROW(PipeListener::Create(name.get()), base::OXIllegalArgument) << text;
    EXPECT_THROW(WinNamedPipe::Open(name.get(), kReadWrite), base::OXIllegalArgument) << text;
  }
}

// No pipe name resolves to a lock file: names that look like one are served beside the name
// whose lock they seem to be, in either order, and a refusal names the pipe and its socket.
TEST_F(PipeSocketTest, NamesLikeLockFilesAreServedBesideTheirNames) {
  const std::string text = Text(name_.get());
  const std::string file = text.substr(9);
  for (const char* form : {"%s.lock", ".%s.lock", ".%s.----lock"}) {
    SCOPED_TRACE(form);
    char other[256];
    std::snprintf(other, sizeof other, form, file.c_str());
    Ref<data::IOXString> lookalike =
        Ref<data::IOXString>::Adopt(data::Format("\\\\.\\pipe\\%s", other));
    for (bool lookalikeFirst : {false, true}) {
      base::AutoReleaseScope pool;  // both listeners go at its end
      Ref<PipeListener> first(PipeListener::Create(lookalikeFirst ? lookalike.get() : name_.get()));
      Ref<PipeListener> second(
          PipeListener::Create(lookalikeFirst ? name_.get() : lookalike.get()));
      for (data::IOXString* name : {name_.get(), lookalike.get()}) {
        Ref<WinNamedPipe> client(WinNamedPipe::Open(name, kReadWrite));
        PipeListener* listener =
            (name == name_.get()) == lookalikeFirst ? second.get() : first.get();
        EXPECT_NE(listener->Accept(10.0), nullptr) << Text(name);
      }
      try {
        PipeListener::Create(lookalike.get());
        ADD_FAILURE() << "served twice";
      } catch (const OXFileExists& error) {
        EXPECT_EQ(Text(error.Message())
                      .rfind("Pipe '" + Text(lookalike.get()) + "' (" +
                                 std::string(OXCORE_PIPE_DIR) + "/" + other + ") is already served",
                             0),
                  0u)
            << Text(error.Message());
      }
    }
  }
  const std::string lock = posix::LockFileName(file);
  EXPECT_GE(lock.size(), sizeof(sockaddr_un::sun_path));
  EXPECT_NE(lock, posix::LockFileName(file + "."));
  EXPECT_NE(lock, posix::LockFileName(file + ".-"));
}

// The environment names the pipe folder at run time; the folder checks are those of the built-in
// one. Clients and listeners both follow it, and PipeLocation shows where a name leads.
TEST_F(PipeSocketTest, TheEnvironmentMovesThePipeFolder) {
  const std::string folder = "/tmp/oxcore-env-pipes-" + std::to_string(pipetest::ProcessId());
  rmdir(folder.c_str());
  struct Restore {
    ~Restore() { unsetenv("OXCORE_PIPE_DIR"); }
  } restore;
  ASSERT_EQ(setenv("OXCORE_PIPE_DIR", (folder + "//").c_str(), 1), 0);
  const std::string file = Text(name_.get()).substr(9);
  EXPECT_EQ(Text(PipeLocation(name_.get())), folder + "/" + file);
  EXPECT_EQ(Text(PipeDisplayName(name_.get())),
            Text(name_.get()) + " (" + folder + "/" + file + ")");
  {
    base::AutoReleaseScope pool;  // the listener goes at its end
    Ref<PipeListener> listener(PipeListener::Create(name_.get()));
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);  // made as the built-in folder is
    EXPECT_TRUE(Exists(folder + "/" + file));
    EXPECT_FALSE(Exists(path_));
    Ref<WinNamedPipe> client(WinNamedPipe::Open(name_.get(), kReadWrite));
    EXPECT_NE(listener->Accept(10.0), nullptr);
  }
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "left something behind";
  // A folder that fails the checks is refused as the built-in one would be.
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_THROW(PipeListener::Create(name_.get()), system::OXAccessDenied);
  rmdir(folder.c_str());
  ASSERT_EQ(setenv("OXCORE_PIPE_DIR", "relative/pipes", 1), 0);
  EXPECT_THROW(PipeLocation(name_.get()), base::OXIllegalArgument);
  EXPECT_THROW(WinNamedPipe::Open(name_.get(), kReadWrite), base::OXIllegalArgument);
  ASSERT_EQ(setenv("OXCORE_PIPE_DIR", "", 1), 0);  // empty: the built-in folder
  EXPECT_EQ(Text(PipeLocation(name_.get())), path_);
}

TEST_F(PipeSocketTest, PipePrefixIgnoresCase) {
  Ref<PipeListener> listener(PipeListener::Create(name_.get()));
  const std::string text = Text(name_.get());
  Ref<data::IOXString> upper =
      Ref<data::IOXString>::Adopt(data::Format("\\\\.\\PIPE\\%s", text.substr(9).c_str()));
  Ref<WinNamedPipe> client(WinNamedPipe::Open(upper.get(), kReadWrite));
  EXPECT_NE(listener->Accept(10.0), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Folders, other users' files, and the server's user

using usertest::ScratchFolder;

Ref<data::IOXString> NameOf(const std::string& path) {
  return Ref<data::IOXString>::Adopt(data::Format("%s", path.c_str()));
}

// The names in a folder (without "." and "..").
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void MakeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  fchmod(fd, mode);
  close(fd);
}

std::string Content(const std::string& path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buffer[256];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, got);
  close(fd);
  return content;
}

// What creating a listener on `path` raised: the class and the message ("" and null when it
// made one, which is then closed).
struct Outcome {
  const std::type_info* type = nullptr;
  std::string message;
};

Outcome CreateListener(const std::string& path) {
  base::AutoReleaseScope pool;
  Outcome outcome;
  try {
    PipeListener::Create(NameOf(path).get())->Close();
  } catch (const base::OXException& error) {
    outcome.type = &typeid(error);
    outcome.message = Text(error.Message());
  }
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A folder is taken only when it is a directory itself, of root or of the server's user, and
// sticky where others may write to it; else Create refuses it, naming it, and leaves nothing there.
TEST(PipeFolderTest, OnlySafeFoldersOfThisUserAreTaken) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& target)> make;
    const char* refusal;  // nullptr: taken
  };
  const Case kCases[] = {
      {"this user's private folder",
       [](const std::string& f, const std::string&) { MakeFolder(f, 0700); }, nullptr},
      {"this user's sticky folder open to all",
       [](const std::string& f, const std::string&) { MakeFolder(f, 01777); }, nullptr},
      {"a symbolic link to this user's folder",
       [](const std::string& f, const std::string& target) {
         MakeFolder(target, 0700);
         ASSERT_EQ(symlink(target.c_str(), f.c_str()), 0);
       },
       "is a symbolic link"},
      {"a folder everybody may write to, not sticky",
       [](const std::string& f, const std::string&) { MakeFolder(f, 0777); },
       "is writable by others and not sticky"},
      {"a folder its group may write to, not sticky",
       [](const std::string& f, const std::string&) { MakeFolder(f, 0770); },
       "is writable by others and not sticky"},
      {"a file", [](const std::string& f, const std::string&) { MakeFile(f, "", 0600); },
       "is not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const std::string folder = scratch / "pipes";
    const std::string target = scratch / "target";
    c.make(folder, target);
    const Outcome outcome = CreateListener(folder + "/server");
    if (c.refusal == nullptr) {
      EXPECT_EQ(outcome.type, nullptr) << outcome.message;
    } else {
      ASSERT_NE(outcome.type, nullptr) << "the folder was taken";
      EXPECT_EQ(*outcome.type, typeid(system::OXAccessDenied)) << outcome.message;
      EXPECT_TRUE(Contains(outcome.message, "Pipe folder '" + folder + "' " + c.refusal))
          << outcome.message;
    }
    // Nothing is left, refused or taken and closed.
    struct stat info;
    if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      EXPECT_EQ(Joined(Entries(folder)), "");
    }
    EXPECT_EQ(Joined(Entries(scratch.Path())),
              lstat(target.c_str(), &info) == 0 ? "pipes, target" : "pipes");
  }
}

TEST(PipeFolderTest, FolderOfAnotherUserIsRefused) {
  const std::string reason = usertest::CannotPlayOtherUser();
  if (!reason.empty()) GTEST_SKIP() << reason;
  for (const mode_t mode : {mode_t{0755}, mode_t{01777}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ScratchFolder scratch;
    const std::string folder = scratch / "pipes";
    MakeFolder(folder, mode);
    ASSERT_TRUE(usertest::GiveToOtherUser(folder));
    const Outcome outcome = CreateListener(folder + "/server");
    ASSERT_NE(outcome.type, nullptr) << "another user's folder was taken";
    EXPECT_EQ(*outcome.type, typeid(system::OXAccessDenied)) << outcome.message;
    const std::string other = "uid " + std::to_string(usertest::OtherUid());
    EXPECT_TRUE(Contains(outcome.message, "Pipe folder '" + folder + "' belongs to " + other))
        << outcome.message;
    EXPECT_TRUE(Contains(outcome.message, "not to root or uid 0")) << outcome.message;
    EXPECT_EQ(Joined(Entries(folder)), "");
  }
}

// A socket or a lock file of another user at the name is never used, replaced or removed.
TEST(PipeFolderTest, OtherUsersFilesAtTheNameStay) {
  const std::string reason = usertest::CannotPlayOtherUser();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string other = "uid " + std::to_string(usertest::OtherUid());
  struct Case {
    const char* name;
    std::string file;  // which one is the other user's: "server" or its lock file
    std::string refusal;
  };
  const Case kCases[] = {
      {"a stale socket", "server", "is a socket of " + other},
      {"a live socket", "server", "is a socket of " + other},
      {"a lock file", kLock, "has a lock file of " + other},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const std::string folder = scratch.SharedFolder("pipes");
    const std::string path = folder + "/server";
    std::unique_ptr<usertest::OtherUsersListener> live;
    if (std::string(c.name) == "a stale socket") {
      ASSERT_TRUE(usertest::LeaveOtherUsersSocket(path));
    } else if (std::string(c.name) == "a live socket") {
      live.reset(new usertest::OtherUsersListener(path));
      ASSERT_EQ(live->Failure(), "");
    } else {
      MakeFile(folder + "/" + kLock, "theirs", 0644);
      ASSERT_TRUE(usertest::GiveToOtherUser(folder + "/" + kLock));
    }
    const std::string theirs = folder + "/" + c.file;
    struct stat before;
    ASSERT_EQ(lstat(theirs.c_str(), &before), 0);
    const Outcome outcome = CreateListener(path);
    ASSERT_NE(outcome.type, nullptr) << "took the name over";
    EXPECT_EQ(*outcome.type, typeid(system::OXAccessDenied)) << outcome.message;
    EXPECT_TRUE(Contains(outcome.message, c.refusal)) << outcome.message;
    struct stat after;
    ASSERT_EQ(lstat(theirs.c_str(), &after), 0) << "removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, usertest::OtherUid());
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Joined(Entries(folder)), c.file);
    if (c.file == kLock) {
      EXPECT_EQ(Content(theirs), "theirs");
    }
  }
}

TEST(PipeFolderTest, LockFileThatIsALinkIsNotFollowed) {
  ScratchFolder scratch;
  const std::string victim = scratch / "victim";
  MakeFile(victim, "keep", 0644);
  const std::string path = scratch / "server";
  ASSERT_EQ(symlink(victim.c_str(), (scratch / kLock).c_str()), 0);
  const Outcome outcome = CreateListener(path);
  ASSERT_NE(outcome.type, nullptr) << "locked through a link";
  EXPECT_TRUE(Contains(outcome.message, "has a lock file that is not a regular file"))
      << outcome.message;
  struct stat info;
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(Content(victim), "keep");
  EXPECT_EQ(Joined(Entries(scratch.Path())), kLock + ", victim");
}

// While listeners are made on a name, another thread puts a link to a file of the server's user
// in the place of every socket that appears at the name, and removes it again. The socket gets its
// mode where nobody can swap it, so whatever is at the name: the file keeps its mode, and every
// socket seen at the name has mode 0600 (also with an umask that lets the system create it open to
// all).
TEST(PipeFolderTest, SocketHasItsFinalModeWhateverIsSwappedIn) {
  constexpr int kRounds = 1000;
  ScratchFolder scratch;
  const std::string victim = scratch / "victim";
  MakeFile(victim, "keep", 0644);
  const std::string path = scratch / "server";
  const std::string link = scratch / "link";
  const mode_t umaskBefore = umask(0);
  std::atomic<bool> creating{false};
  std::atomic<bool> done{false};
  std::atomic<int> sockets{0};
  std::atomic<int> badModes{0};
  std::thread swapper([&] {
    while (!done.load()) {
      if (!creating.load()) {
        std::this_thread::yield();
        continue;
      }
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) continue;  // nothing there yet: look again at once
      if (S_ISSOCK(info.st_mode)) {
        // A socket has appeared: a link takes its place, which a change of mode through the
        // name would follow.
        ++sockets;
        if ((info.st_mode & 07777) != 0600) ++badModes;
        if (symlink(victim.c_str(), link.c_str()) == 0) rename(link.c_str(), path.c_str());
      } else {
        unlink(path.c_str());  // the link of the last round: the next listener may try
      }
    }
  });
  int created = 0;
  std::string unexpected;
  for (int round = 0; round < kRounds; ++round) {
    creating = true;
    const Outcome outcome = CreateListener(path);
    creating = false;
    if (outcome.type == nullptr) {
      ++created;
    } else if (*outcome.type != typeid(OXFileExists) &&
               *outcome.type != typeid(system::OXAccessDenied)) {
      unexpected = outcome.message;
    }
  }
  done = true;
  swapper.join();
  umask(umaskBefore);
  EXPECT_EQ(unexpected, "");
  EXPECT_GT(created, 0);
  EXPECT_EQ(badModes.load(), 0) << "of " << sockets.load() << " sockets seen";
  struct stat info;
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(Content(victim), "keep");
  unlink(path.c_str());
  EXPECT_EQ(Joined(Entries(scratch.Path())), "victim");
}

// The client checks who listens before it sends anything: root, its own user, or the user its
// caller names.
TEST(PipePeerTest, ServerOfAnotherUserIsRefusedUnlessNamed) {
  const std::string reason = usertest::CannotPlayOtherUser();
  if (!reason.empty()) GTEST_SKIP() << reason;
  ScratchFolder scratch;
  const std::string path = scratch.SharedFolder("pipes") + "/server";
  usertest::OtherUsersListener other(path);
  ASSERT_EQ(other.Failure(), "");
  const std::string otherUid = std::to_string(usertest::OtherUid());
  struct Case {
    const char* serverUser;  // nullptr: none named
    bool accepted;
  };
  const Case kCases[] = {
      {nullptr, false}, {"nobody", true}, {otherUid.c_str(), true}, {"daemon", false}, {"", false},
  };
  base::AutoReleaseScope pool;
  Ref<data::IOXString> name = NameOf(path);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.serverUser != nullptr ? c.serverUser : "(none)");
    base::AutoReleaseScope casePool;
    Ref<data::IOXString> user = c.serverUser != nullptr ? NameOf(c.serverUser) : nullptr;
    try {
      Ref<WinNamedPipe> client(WinNamedPipe::Open(name.get(), kReadWrite, user.get()));
      EXPECT_TRUE(c.accepted) << "a server of another user was accepted";
      client->Close();
    } catch (const system::OXAccessDenied& error) {
      EXPECT_FALSE(c.accepted) << Text(error.Message());
      const std::string message = Text(error.Message());
      EXPECT_TRUE(Contains(message, "Pipe '" + path + "' is served by uid " + otherUid)) << message;
      EXPECT_TRUE(Contains(message, "this process's user uid 0")) << message;
      if (c.serverUser != nullptr) {
        EXPECT_TRUE(Contains(message, std::string("the server user '") + c.serverUser + "'"))
            << message;
      }
    }
    // Refused or not, the other user's server got nothing from the open.
    EXPECT_EQ(other.BytesOfNextClient(), 0);
  }
}

}  // namespace
}  // namespace oxcore::io
