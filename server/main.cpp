// fileop-server: the file-operation server. Listens on its named pipe and answers remote calls
// until a client calls "QuitServer" or a stop signal arrives.
//
//   fileop-server [--pipe NAME] [--verbose] [--max-connections N] [--idle-timeout S]
//                 [--handshake-timeout S] [--read-timeout S] [--record-budget BYTES]
//   fileop-server --help | --version     (--help also lists the settings and their defaults)
//
// Settings (kOptions below): the clients served at once, and the limits that keep a slot for
// clients that work (times in seconds, 0 for no limit; the record budget in bytes, 0 for none).
//
// Exit status: 0 after a stop, 1 when the server cannot start (for instance when a live server
// already serves the pipe) or fails, 2 for bad arguments. Log lines go to standard error; the
// server starts and serves also when standard error is closed, full or broken.
//
// Calls:
//   "QuitServer"     answers an empty result, then the server stops.
//   "GetServerInfo"  {"version": text, "pid": number, "started": date, "connections": number,
//                     "calls": number}: connections and calls served so far.
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "hook/pipe_name.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/system/environment.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"
#include "server/signals.h"
#include "server/std_streams.h"

#ifndef FILEOP_SERVER_VERSION
#define FILEOP_SERVER_VERSION "0.0.0"
#endif

namespace {

using namespace oxcore;
using ncomm::NCServer;

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
// How often the main thread looks at the stop signal while it waits for a stop request.
constexpr double kSignalPollSeconds = 0.2;
// The bounds of the settings: every wait the pipes bound exactly, and threads the system can give.
constexpr double kMostSeconds = 2147483.0;
constexpr long kMostConnections = 1024;

struct Options {
  std::string pipe = fileop::kServerPipeName;
  bool verbose = false;
  bool help = false;
  bool version = false;
  long maxConnections = 16;
  double idleTimeout = NCServer::kDefaultIdleTimeout;
  double handshakeTimeout = NCServer::kDefaultHandshakeTimeout;
  double readTimeout = NCServer::kDefaultReadTimeout;
  long recordBudget = static_cast<long>(NCServer::kDefaultRecordBudget);
};

bool TakeSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0.0 && value <= kMostSeconds)) return false;
  *seconds = value;
  return true;
}

bool TakeWhole(const char* text, long least, long most, long* number) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < least || value > most) return false;
  *number = value;
  return true;
}

std::string Shown(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string Shown(long number) { return std::to_string(number); }

// One option: its name, the word for its value in the usage line (null for a flag), how its text
// is taken (false for a value the program does not take) and how --help shows its default. Each
// option may come once.
struct Option {
  const char* name;
  const char* value;
  bool (*take)(const char* text, Options* options);
  std::string (*shown)(const Options& options);
};

const Option kOptions[] = {
    {"--pipe", "NAME",
     [](const char* text, Options* options) {
       options->pipe = text;
       return !options->pipe.empty();
     },
     [](const Options& options) { return options.pipe; }},
    {"--verbose", nullptr,
     [](const char*, Options* options) {
       options->verbose = true;
       return true;
     },
     [](const Options&) { return std::string("off (log level INFO; on: DEBUG)"); }},
    {"--max-connections", "N",
     [](const char* text, Options* options) {
       return TakeWhole(text, 1, kMostConnections, &options->maxConnections);
     },
     [](const Options& options) { return Shown(options.maxConnections); }},
    {"--idle-timeout", "S",
     [](const char* text, Options* options) { return TakeSeconds(text, &options->idleTimeout); },
     [](const Options& options) { return Shown(options.idleTimeout); }},
    {"--handshake-timeout", "S",
     [](const char* text, Options* options) {
       return TakeSeconds(text, &options->handshakeTimeout);
     },
     [](const Options& options) { return Shown(options.handshakeTimeout); }},
    {"--read-timeout", "S",
     [](const char* text, Options* options) { return TakeSeconds(text, &options->readTimeout); },
     [](const Options& options) { return Shown(options.readTimeout); }},
    {"--record-budget", "BYTES",
     [](const char* text, Options* options) {
       return TakeWhole(text, 0, 0x7FFFFFFF, &options->recordBudget);
     },
     [](const Options& options) { return Shown(options.recordBudget) + " bytes"; }},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

std::string UsageLine() {
  std::string line = "usage: fileop-server";
  for (const Option& option : kOptions) {
    line += std::string(" [") + option.name;
    if (option.value != nullptr) line += std::string(" ") + option.value;
    line += "]";
  }
  return line + "\n";
}

// The usage line, then every setting with its default: what --help prints.
std::string HelpText() {
  const Options defaults;
  std::string text = UsageLine() + "       fileop-server --help | --version\n\nSettings (default):\n";
  for (const Option& option : kOptions) {
    std::string left = std::string("  ") + option.name;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    left.resize(std::max<std::size_t>(left.size() + 1, 28), ' ');
    text += left + option.shown(defaults) + "\n";
  }
  text += "  (stop grace)              " + Shown(NCServer::kDefaultStopGrace) + "\n";
  text += "Times are in seconds, 0 for no limit; a record budget of 0 is no budget.\n";
  return text;
}

// False for a form the program does not take.
bool ParseArguments(int argc, char** argv, Options* options) {
  bool given[kOptionCount] = {};
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
      options->help = true;
      continue;
    }
    if (std::strcmp(argument, "--version") == 0) {
      options->version = true;
      continue;
    }
    std::size_t index = 0;
    const char* value = nullptr;
    for (; index < kOptionCount; ++index) {
      const std::size_t length = std::strlen(kOptions[index].name);
      if (std::strncmp(argument, kOptions[index].name, length) != 0) continue;
      if (argument[length] == '\0') break;
      if (argument[length] == '=' && kOptions[index].value != nullptr) {
        value = argument + length + 1;
        break;
      }
    }
    if (index == kOptionCount || given[index]) return false;
    given[index] = true;
    const Option& option = kOptions[index];
    if (option.value != nullptr && value == nullptr) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    if (!option.take(value, options)) return false;
  }
  return true;
}

// One line on standard error: the text with its line breaks turned into blanks.
void PrintError(const char* text) noexcept {
  std::string line;
  try {
    line = text;
    for (char& c : line) {
      if (c == '\r' || c == '\n') c = ' ';
    }
  } catch (...) {
    line.clear();
  }
  std::fprintf(stderr, "fileop-server: %s\n", line.empty() ? "failed" : line.c_str());
  std::fflush(stderr);
}

void PrintError(const base::IOXException& exception) noexcept {
  std::string text;
  try {
    if (data::IOXString* message = exception.Message()) text = message->UTF8String();
  } catch (...) {
    text.clear();
  }
  PrintError(text.c_str());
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
  Ref<NCServer> server =
      NCServer::Create(pipeName.get(), static_cast<int32_t>(options.maxConnections));
  server->SetIdleTimeout(options.idleTimeout);
  server->SetHandshakeTimeout(options.handshakeTimeout);
  server->SetReadTimeout(options.readTimeout);
  server->SetRecordBudget(static_cast<uint32_t>(options.recordBudget));
  NCServer* self = server.get();  // the handlers run only while `server` is held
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
  fileop::ReserveStandardStreams();
  // Whatever fails, the program ends with one line and status 1, never by an escaped exception.
  try {
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
      std::fputs(UsageLine().c_str(), stderr);
      return kExitUsage;
    }
    if (options.help) {
      std::fputs(HelpText().c_str(), stdout);
      return kExitStopped;
    }
    if (options.version) {
      std::fputs("fileop-server " FILEOP_SERVER_VERSION "\n", stdout);
      return kExitStopped;
    }
    return Run(options);
  } catch (const base::IOXException& exception) {
    PrintError(exception);
  } catch (const std::exception& exception) {
    PrintError(exception.what());
  } catch (...) {
    PrintError("unknown exception");
  }
  return kExitCannotStart;
}
