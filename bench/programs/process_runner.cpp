// The whole-program rows of the comparison table: runs a library program and its comparator
// program (the minimal C programs beside this file) in interleaved rounds, each run a new
// process, and reports the medians and spreads of wall time (from just before the fork to the
// end of the wait) and of peak resident memory (the child's ru_maxrss), with their ratios and
// the row's goal. Native only; Win32 programs are measured by running Wine's loader as the
// command, with a persistent wineserver started by the caller.
//
//   oxbench_process --backend=NAME --row=TEXT --goal=RATIO [--rounds=N] [--csv=FILE]
//                   [--server CMD... --] --library CMD... -- --comparator CMD... --
//
// With --server, every run first starts the server, waits for a line containing "listening" on
// its standard error, times the program, then waits for the server to end by itself (the
// program's "QuitServer" stops it); a run after which the server did not stop is an error.
// SIGINT, SIGTERM and SIGHUP end a running server and program before the runner exits.
// Exit status: 0 when both rows (time, memory) met the goal, 1 otherwise, 2 for bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/table.h"

namespace {

using Command = std::vector<char*>;

volatile sig_atomic_t gServer = 0;
volatile sig_atomic_t gProgram = 0;

void OnSignal(int signal) {
  if (gProgram > 0) kill(static_cast<pid_t>(gProgram), SIGKILL);
  if (gServer > 0) kill(static_cast<pid_t>(gServer), SIGKILL);
  _exit(128 + signal);
}

// The program's own name: the command's first word, or the Windows program that Wine runs.
std::string ProgramName(const Command& command) {
  const char* word = command[0];
  if (command.size() > 1 && std::strstr(word, "wine") != nullptr) word = command[1];
  const char* slash = std::strrchr(word, '/');
  const char* backslash = std::strrchr(word, '\\');
  if (backslash != nullptr && (slash == nullptr || backslash > slash)) slash = backslash;
  return slash != nullptr ? slash + 1 : word;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Starts `command` with standard input and output on /dev/null and standard error on
// `stderrFd` (or /dev/null when it is -1).
pid_t Start(const Command& command, int stderrFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(stderrFd >= 0 ? stderrFd : null, 2);
  std::vector<char*> argv(command);
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

struct Sample {
  double milliseconds = 0;
  double kilobytes = 0;
};

// Reads the server's standard error until `marker` appears (true) or it ends or `seconds` pass.
bool WaitForLine(int fd, const char* marker, double seconds, std::string* seen) {
  const double deadline = Now() + seconds;
  char buffer[4096];
  while (seen->find(marker) == std::string::npos) {
    const double left = deadline - Now();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Waits up to `seconds` for `pid` to end; false (and the process killed) when it did not.
bool WaitEnd(pid_t pid, int drainFd, double seconds) {
  const double deadline = Now() + seconds;
  char buffer[4096];
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (Now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    pollfd p{drainFd, POLLIN, 0};
    if (drainFd >= 0 && poll(&p, 1, 10) > 0) {
      if (read(drainFd, buffer, sizeof buffer) <= 0) drainFd = -1;
    } else if (drainFd < 0) {
      usleep(2000);
    }
  }
}

bool RunOnce(const Command& program, const Command* server, Sample* sample, std::string* error) {
  int serverPipe[2] = {-1, -1};
  pid_t serverPid = 0;
  if (server != nullptr) {
    if (pipe(serverPipe) != 0) {
      *error = "pipe failed";
      return false;
    }
    serverPid = Start(*server, serverPipe[1]);
    gServer = serverPid;
    close(serverPipe[1]);
    std::string seen;
    if (!WaitForLine(serverPipe[0], "listening", 60, &seen)) {
      kill(serverPid, SIGKILL);
      waitpid(serverPid, nullptr, 0);
      gServer = 0;
      close(serverPipe[0]);
      *error = "the server did not start: " + seen.substr(0, 200);
      return false;
    }
  }
  const double start = Now();
  const pid_t pid = Start(program, -1);
  gProgram = pid;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double end = Now();
  gProgram = 0;
  sample->milliseconds = (end - start) * 1000.0;
  sample->kilobytes = static_cast<double>(usage.ru_maxrss);
  bool ok = true;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "the program failed: " + std::string(program[0]);
    ok = false;
  }
  if (server != nullptr) {
    if (!WaitEnd(serverPid, serverPipe[0], 30)) {
      if (ok) *error = "the server did not stop after the program's call";
      ok = false;
    }
    gServer = 0;
    close(serverPipe[0]);
  }
  return ok;
}

// Takes the words up to "--" as one command.
bool TakeCommand(int argc, char** argv, int* i, Command* command) {
  while (*i < argc && std::strcmp(argv[*i], "--") != 0) command->push_back(argv[(*i)++]);
  if (*i >= argc || command->empty()) return false;
  ++*i;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: oxbench_process --backend=NAME --row=TEXT --goal=RATIO [--rounds=N] "
               "[--csv=FILE] [--server CMD... --] --library CMD... -- --comparator CMD... --\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend = "posix", row, csvPath;
  double goal = 0;
  int rounds = 15;
  Command server, library, comparator;
  for (int i = 1; i < argc;) {
    const char* a = argv[i];
    if (std::strncmp(a, "--backend=", 10) == 0) {
      backend = a + 10;
      ++i;
    } else if (std::strncmp(a, "--row=", 6) == 0) {
      row = a + 6;
      ++i;
    } else if (std::strncmp(a, "--goal=", 7) == 0) {
      goal = std::strtod(a + 7, nullptr);
      ++i;
    } else if (std::strncmp(a, "--rounds=", 9) == 0) {
      rounds = std::atoi(a + 9);
      ++i;
    } else if (std::strncmp(a, "--csv=", 6) == 0) {
      csvPath = a + 6;
      ++i;
    } else if (std::strcmp(a, "--server") == 0) {
      ++i;
      if (!TakeCommand(argc, argv, &i, &server)) return Usage();
    } else if (std::strcmp(a, "--library") == 0) {
      ++i;
      if (!TakeCommand(argc, argv, &i, &library)) return Usage();
    } else if (std::strcmp(a, "--comparator") == 0) {
      ++i;
      if (!TakeCommand(argc, argv, &i, &comparator)) return Usage();
    } else {
      return Usage();
    }
  }
  if (row.empty() || !(goal > 0) || rounds < 1 || library.empty() || comparator.empty()) {
    return Usage();
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  const Command* withServer = server.empty() ? nullptr : &server;
  std::vector<double> mineMs, theirsMs, mineKb, theirsKb;
  std::string error;
  Sample sample;
  // One untimed run of each (page cache, Wine's own files), then the rounds, every other one
  // starting with the comparator.
  bool ok = RunOnce(library, withServer, &sample, &error) &&
            RunOnce(comparator, withServer, &sample, &error);
  for (int round = 0; ok && round < rounds; ++round) {
    for (int side = 0; ok && side < 2; ++side) {
      const bool libraryTurn = (side == 0) == (round % 2 == 0);
      ok = RunOnce(libraryTurn ? library : comparator, withServer, &sample, &error);
      (libraryTurn ? mineMs : theirsMs).push_back(sample.milliseconds);
      (libraryTurn ? mineKb : theirsKb).push_back(sample.kilobytes);
    }
  }

  auto make = [&](const char* what, const char* unit, const std::vector<double>& mine,
                  const std::vector<double>& theirs) {
    oxbench::table::Row r;
    r.backend = backend;
    r.row = row + ", " + what;
    r.library = ProgramName(library);
    r.comparator = ProgramName(comparator);
    r.unit = unit;
    r.goal = goal;
    if (!ok) {
      r.result = "error: " + error;
      return r;
    }
    r.libraryMedian = oxbench::table::Median(mine);
    r.librarySpread = oxbench::table::SpreadPercent(mine);
    r.comparatorMedian = oxbench::table::Median(theirs);
    r.comparatorSpread = oxbench::table::SpreadPercent(theirs);
    r.ratio = r.comparatorMedian > 0 ? r.libraryMedian / r.comparatorMedian : 0;
    r.result = oxbench::table::Verdict(r.ratio, goal);
    return r;
  };
  const oxbench::table::Row rows[] = {make("wall time", "ms", mineMs, theirsMs),
                                      make("peak memory", "KiB", mineKb, theirsKb)};
  std::FILE* csv = csvPath.empty() ? nullptr : std::fopen(csvPath.c_str(), "a");
  int status = 0;
  for (const oxbench::table::Row& r : rows) {
    oxbench::table::PrintRow(r, stdout);
    if (csv != nullptr) std::fprintf(csv, "%s\n", oxbench::table::ToCsv(r).c_str());
    if (r.result != "ok") status = 1;
  }
  if (csv != nullptr) std::fclose(csv);
  return status;
}
