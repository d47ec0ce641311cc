// nccall with its standard error on a pseudo-terminal: progress is a bar redrawn in place, cut
// to the terminal's width, and erased before the result is printed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tools/common/scalar_forms.h"

namespace oxcore {
namespace {

struct TerminalRun {
  int status = -1;
  std::string terminal;  // everything written to the terminal (standard error)
  std::string out;       // standard output (a pipe)
};

// Drains `fd` into `text` until it reports the end or fails (a pseudo-terminal's master reports
// EIO once the last holder of the slave closed it); false when nothing came for `seconds`.
bool Drain(int fd, std::string* text, double seconds) {
  char buffer[4096];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(seconds * 1000));
    if (ready == 0) return false;
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return true;
    text->append(buffer, static_cast<size_t>(got));
  }
}

// Runs the program with standard error (and its controlling terminal) on a new pseudo-terminal
// of `columns` columns and standard output on a pipe.
TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, int columns) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << errno;
    return run;
  }
  const std::string slaveName = ptsname(master);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master, TIOCSWINSZ, &size);
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(OXCORE_NCCALL_EXE));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe after fork in a threaded process, up to exec.
    setsid();
    const int slave = open(slaveName.c_str(), O_RDWR);
    const int null = open("/dev/null", O_RDONLY);
    if (slave < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(slave, 2);
    close(master);
    close(out[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  EXPECT_TRUE(Drain(master, &run.terminal, 60)) << "no end on the terminal";
  EXPECT_TRUE(Drain(out[0], &run.out, 60)) << "no end on standard output";
  close(master);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(NccallTerminal, ProgressIsABarRedrawnInPlaceCutToTheWidthAndErased) {
  base::AutoReleaseScope pool;
  nctest::ScriptedPeer peer(nctest::UniquePipeName("tools-terminal"));
  peer.Start(
      {nctest::PeerScript()
           .OpenStream()
           .ReadValue()
           .SendValue(nctest::ProgressRecord(data::NewMap(
               kAutoRelease, oxtools::StringOfUtf8("taskname"),
               oxtools::StringOfUtf8("copying a file with a rather long name"),
               oxtools::StringOfUtf8("progress"), data::NewDouble(kAutoRelease, 0.25), nullptr)))
           .SendValue(nctest::ProgressRecord(data::NewMap(
               kAutoRelease, oxtools::StringOfUtf8("taskname"), oxtools::StringOfUtf8("t"),
               oxtools::StringOfUtf8("progress"), data::NewDouble(kAutoRelease, 0.5), nullptr)))
           .SendValue(
               nctest::ResultRecord(data::NewMap(kAutoRelease, oxtools::StringOfUtf8("n"),
                                                 data::NewInt(kAutoRelease, int32_t{1}), nullptr)))
           .WaitForEnd()});
  const TerminalRun run = RunOnTerminal({"--pipe", oxtools::Utf8Of(peer.PipeName()), "Copy"}, 50);
  peer.Join();
  EXPECT_EQ(peer.Problems(), "");

  EXPECT_EQ(run.status, 0) << run.terminal;
  EXPECT_EQ(run.out, "n = 1\n");
  // 50 columns: the bar takes 31, one blank before it, one column stays free: 17 for the name.
  const std::string first = "copying a file... [######------------------]  25%";
  const std::string second = "t [############------------]  50%";
  ASSERT_EQ(first.size(), 49u);
  EXPECT_EQ(run.terminal, "\r" + first + "\r" + second +
                              std::string(first.size() - second.size(), ' ') + "\r" +
                              std::string(second.size(), ' ') + "\r");
}

}  // namespace
}  // namespace oxcore
