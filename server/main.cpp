// fileop-server: the file-operation server. Listens on its named pipe and answers remote calls
// until a client calls "QuitServer" or a stop signal arrives.
//
//   fileop-server [--pipe NAME] [--verbose]
//   fileop-server --help | --version     (--help also lists the settings and their defaults)
//
// Exit status: 0 after a stop, 1 when the server cannot start (for instance when a live server
// already serves the pipe), 2 for bad arguments. Log lines go to standard error.
//
// Calls:
//   "QuitServer"     answers an empty result, then the server stops.
//   "GetServerInfo"  {"version": text, "pid": number, "started": date, "connections": number,
//                     "calls": number}: connections and calls served so far.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "hook/pipe_name.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/system/environment.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"
#include "server/signals.h"

#ifndef FILEOP_SERVER_VERSION
#define FILEOP_SERVER_VERSION "0.0.0"
#endif

namespace {

using namespace oxcore;

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr int32_t kMaxConnections = 16;
// How often the main thread looks at the stop signal while it waits for a stop request.
constexpr double kSignalPollSeconds = 0.2;

constexpr char kUsage[] = "usage: fileop-server [--pipe NAME] [--verbose]\n";

struct Options {
  std::string pipe = fileop::kServerPipeName;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// False for a form the program does not take.
bool ParseArguments(int argc, char** argv, Options* options) {
  bool pipeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--verbose") == 0) {
      options->verbose = true;
    } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
      options->help = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      options->version = true;
    } else if (std::strcmp(argument, "--pipe") == 0 || std::strncmp(argument, "--pipe=", 7) == 0) {
      if (pipeGiven) return false;
      pipeGiven = true;
      if (argument[6] == '=') {
        options->pipe = argument + 7;
      } else {
        if (i + 1 >= argc) return false;
        options->pipe = argv[++i];
      }
      if (options->pipe.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One line on standard error: the message with its line breaks turned into blanks.
void PrintError(const base::IOXException& exception) {
  std::string text;
  if (data::IOXString* message = exception.Message()) text = message->UTF8String();
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::fprintf(stderr, "fileop-server: %s\n", text.c_str());
  std::fflush(stderr);
}

double SecondsSince1970() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int Run(const Options& options) {
  base::AutoReleaseScope pool;
  if (options.verbose) util::StdStreamLog::Instance()->SetLevel(util::kLogDebug);
  fileop::InstallStopSignals();

  Ref<data::IOXString> pipeName = Ref<data::IOXString>::Adopt(data::StringFromBytes(
      options.pipe.data(), static_cast<int32_t>(options.pipe.size()), util::UTF8::Instance()));
  Ref<ncomm::NCServer> server = ncomm::NCServer::Create(pipeName.get(), kMaxConnections);
  ncomm::NCServer* self = server.get();  // the handlers run only while `server` is held
  const double started = SecondsSince1970();
  const int32_t processId =
      static_cast<int32_t>(system::WinEnvironment::Instance()->GetProcessId());

  // The stop is only requested here: Stop waits for this call's answer before it closes the
  // connection, so the client gets its result first.
  server->Register(data::Literal("QuitServer"), [self](ncomm::NCCall&) -> data::IOXMap* {
    self->RequestStop();
    return nullptr;
  });
  server->Register(data::Literal("GetServerInfo"), [self, started,
                                                    processId](ncomm::NCCall&) -> data::IOXMap* {
    return data::NewMap(
        kAutoRelease, data::Literal("version"), data::Literal(FILEOP_SERVER_VERSION),
        data::Literal("pid"), data::NewInt(kAutoRelease, processId), data::Literal("started"),
        util::NewDate(kAutoRelease, started), data::Literal("connections"),
        data::NewInt(kAutoRelease, self->ConnectionsServed()), data::Literal("calls"),
        data::NewInt(kAutoRelease, self->CallsServed()), nullptr);
  });

  try {
    server->Start();
  } catch (const base::IOXException& exception) {
    PrintError(exception);
    return kExitCannotStart;
  }
  while (!server->WaitForStopRequest(kSignalPollSeconds)) {
    if (fileop::StopSignalReceived()) {
      util::LogMessage(util::kLogInfo, "Stop signal received");
      break;
    }
  }
  server->Stop();
  fileop::NotifyStopped();
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::printf("\nSettings (default):\n"
                "  --pipe NAME        %s\n"
                "  --verbose          off (log level INFO; on: DEBUG)\n"
                "  max connections    %d\n"
                "  handshake timeout  %g s\n"
                "  stop grace         %g s\n"
                "--version prints the version.\n",
                fileop::kServerPipeName, static_cast<int>(kMaxConnections), ncomm::kPipeTimeout,
                ncomm::NCServer::kDefaultStopGrace);
    return kExitStopped;
  }
  if (options.version) {
    std::fputs("fileop-server " FILEOP_SERVER_VERSION "\n", stdout);
    return kExitStopped;
  }
  try {
    return Run(options);
  } catch (const base::IOXException& exception) {
    PrintError(exception);
    return kExitCannotStart;
  }
}
