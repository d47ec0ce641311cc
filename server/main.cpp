// fileop-server: the file-operation server. Listens on its named pipe and answers remote calls
// until a client calls "QuitServer" or a stop signal arrives.
//
//   fileop-server [--pipe NAME] [--verbose] [--log-level LEVEL] [--max-connections N]
//                 [--loops N] [--workers N]
//                 [--idle-timeout S] [--handshake-timeout S] [--read-timeout S]
//                 [--record-timeout S] [--record-budget BYTES] [--memory-budget BYTES]
//   fileop-server --help | --version     (--help also lists the settings, defaults and ranges)
//
// Settings (kOptions below): the clients served at once, the event loops that carry them and the
// workers that run their calls, and the limits that keep a slot for clients that work (times in
// seconds, 0 for no limit; the budgets in bytes, 0 for none), and the log level (the log's own
// names; INFO by default).
//
// Exit status: 0 after a stop, 1 when the server cannot start (for instance when a live server
// already serves the pipe) or fails, 2 for bad arguments (one line naming the argument and what
// is wrong with it, then the usage line). Log lines go to standard error; the
// server starts and serves also when standard error is closed, full or broken.
//
// Calls:
//   "QuitServer"     answers an empty result, then the server stops.
//   "GetServerInfo"  {"version": text, "pid": number, "started": date, "connections": number,
//                     "calls": number}: connections and calls served so far.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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
#include "server/limits.h"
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
// The bounds of the settings: every wait the pipes bound exactly, the clients a few loops carry,
// and threads the system can give.
constexpr double kMostSeconds = 2147483.0;
constexpr long long kMostConnections = 100000;
constexpr long long kMostLoops = 64;
constexpr long long kMostWorkers = 1024;
constexpr long long kMostMemory = 1099511627776LL;  // 1 TiB
constexpr const char* kSecondsRange = "0 (no limit) to 2147483 s";

std::string ShownSeconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g s", seconds);
  return text;
}

struct Options {
  std::string pipe = fileop::kServerPipeName;
  int32_t logLevel = util::kLogInfo;  // the log's own default
  bool help = false;
  bool version = false;
  long long maxConnections = 16;
  long long loops = 0;    // 0: the server's default
  long long workers = 0;  // 0: the server's default
  double idleTimeout = NCServer::kDefaultIdleTimeout;
  double handshakeTimeout = NCServer::kDefaultHandshakeTimeout;
  double readTimeout = NCServer::kDefaultReadTimeout;
  double recordTimeout = NCServer::kDefaultRecordTimeout;
  long long recordBudget = static_cast<long long>(NCServer::kDefaultRecordBudget);
  long long memoryBudget = static_cast<long long>(NCServer::kDefaultMemoryBudget);
};

// The log levels by name, as the log names them.
constexpr int32_t kLevels[] = {util::kLogOff,  util::kLogFatal, util::kLogError, util::kLogWarn,
                               util::kLogInfo, util::kLogDebug, util::kLogTrace};

// Why `text` is no count of seconds within [0, kMostSeconds] (empty when it is one).
std::string TakeSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || std::isnan(value)) return "is not a number";
  if (value < 0.0) return "is negative";
  if (value > kMostSeconds) return "is above " + ShownSeconds(kMostSeconds);
  *seconds = value;
  return "";
}

// Why `text` is no whole number within [least, most] (empty when it is one).
std::string TakeWhole(const char* text, long long least, long long most, long long* number) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end != text && *end == '\0' && errno == ERANGE)
    return value < 0 ? "is negative" : "is above " + std::to_string(most);
  if (end == text || *end != '\0') {
    char* real = nullptr;
    const double asReal = std::strtod(text, &real);
    const bool number = real != text && *real == '\0' && !std::isnan(asReal);
    return number ? "is not a whole number" : "is not a number";
  }
  if (value < least) return least == 1 ? "is not a positive number" : "is negative";
  if (value > most) return "is above " + std::to_string(most);
  *number = value;
  return "";
}

std::string ShownBytes(long long bytes) { return std::to_string(bytes) + " bytes"; }

// One option: its name, the word for its value in the usage line (null for a flag), how its text
// is taken (the reason it is refused, empty when taken), how --help shows its default and its
// range. Each option may come once.
struct Option {
  const char* name;
  const char* value;
  std::string (*take)(const char* text, Options* options);
  std::string (*shown)(const Options& options);
  const char* range;
};

const Option kOptions[] = {
    {"--pipe", "NAME",
     [](const char* text, Options* options) -> std::string {
       if (*text == '\0') return "is not a pipe name";
       options->pipe = text;
       return "";
     },
     [](const Options& options) { return options.pipe; }, "any pipe name"},
    {"--verbose", nullptr,
     [](const char*, Options* options) -> std::string {
       options->logLevel = util::kLogDebug;
       return "";
     },
     [](const Options&) { return std::string("off"); }, "the same as --log-level DEBUG"},
    {"--log-level", "LEVEL",
     [](const char* text, Options* options) -> std::string {
       for (const int32_t level : kLevels) {
         if (std::strcmp(text, util::LevelName(level)) == 0) {
           options->logLevel = level;
           return "";
         }
       }
       return "is not a level (OFF, FATAL, ERROR, WARN, INFO, DEBUG or TRACE)";
     },
     [](const Options& options) { return std::string(util::LevelName(options.logLevel)); },
     "OFF, FATAL, ERROR, WARN, INFO, DEBUG or TRACE"},
    {"--max-connections", "N",
     [](const char* text, Options* options) {
       return TakeWhole(text, 1, kMostConnections, &options->maxConnections);
     },
     [](const Options& options) { return std::to_string(options.maxConnections); }, "1 to 100000"},
    {"--loops", "N",
     [](const char* text, Options* options) {
       return TakeWhole(text, 1, kMostLoops, &options->loops);
     },
     [](const Options&) { return std::string("one per processor, at most 4"); }, "1 to 64"},
    {"--workers", "N",
     [](const char* text, Options* options) {
       return TakeWhole(text, 1, kMostWorkers, &options->workers);
     },
     [](const Options&) { return std::string("twice the processors, at least 4"); }, "1 to 1024"},
    {"--idle-timeout", "S",
     [](const char* text, Options* options) { return TakeSeconds(text, &options->idleTimeout); },
     [](const Options& options) { return ShownSeconds(options.idleTimeout); }, kSecondsRange},
    {"--handshake-timeout", "S",
     [](const char* text, Options* options) {
       return TakeSeconds(text, &options->handshakeTimeout);
     },
     [](const Options& options) { return ShownSeconds(options.handshakeTimeout); }, kSecondsRange},
    {"--read-timeout", "S",
     [](const char* text, Options* options) { return TakeSeconds(text, &options->readTimeout); },
     [](const Options& options) { return ShownSeconds(options.readTimeout); }, kSecondsRange},
    {"--record-timeout", "S",
     [](const char* text, Options* options) { return TakeSeconds(text, &options->recordTimeout); },
     [](const Options& options) { return ShownSeconds(options.recordTimeout); }, kSecondsRange},
    {"--record-budget", "BYTES",
     [](const char* text, Options* options) {
       return TakeWhole(text, 0, 0x7FFFFFFF, &options->recordBudget);
     },
     [](const Options& options) { return ShownBytes(options.recordBudget); },
     "0 (none) to 2147483647"},
    {"--memory-budget", "BYTES",
     [](const char* text, Options* options) {
       return TakeWhole(text, 0, kMostMemory, &options->memoryBudget);
     },
     [](const Options& options) { return ShownBytes(options.memoryBudget); },
     "0 (none) to 1099511627776"},
};
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

std::size_t IndexOf(const char* name) noexcept {
  std::size_t index = 0;
  while (index < kOptionCount && std::strcmp(kOptions[index].name, name) != 0) ++index;
  return index;
}

std::string UsageLine() {
  std::string line = "usage: fileop-server";
  for (const Option& option : kOptions) {
    line += std::string(" [") + option.name;
    if (option.value != nullptr) line += std::string(" ") + option.value;
    line += "]";
  }
  return line + "\n";
}

// The usage line, then every setting with its default and range: what --help prints.
std::string HelpText() {
  const Options defaults;
  std::string text =
      UsageLine() + "       fileop-server --help | --version\n\nSettings (default; range):\n";
  for (const Option& option : kOptions) {
    std::string left = std::string("  ") + option.name;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    left.resize(std::max<std::size_t>(left.size() + 1, 28), ' ');
    text += left + option.shown(defaults) + "; " + option.range + "\n";
  }
  text += "  (stop grace)              " + ShownSeconds(NCServer::kDefaultStopGrace) + "\n";
  text += "Times are in seconds, 0 for no limit; a budget of 0 is no budget.\n";
  return text;
}

// Empty when the arguments are a form the program takes; otherwise what is wrong, naming the
// argument ("--max-connections: 0 is not a positive number").
std::string ParseArguments(int argc, char** argv, Options* options) {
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
      if (argument[length] == '=') {
        value = argument + length + 1;
        break;
      }
    }
    if (index == kOptionCount) {
      const std::string shown = *argument == '\0' ? std::string("''") : std::string(argument);
      return shown + (argument[0] == '-' ? ": unknown option" : ": not an option");
    }
    const Option& option = kOptions[index];
    const std::string name = option.name;
    if (given[index]) return name + ": given twice";
    given[index] = true;
    if (option.value == nullptr && value != nullptr) return name + ": takes no value";
    if (option.value != nullptr && value == nullptr) {
      if (i + 1 >= argc) return name + ": needs a value (" + option.value + ")";
      value = argv[++i];
    }
    const std::string why = option.take(value != nullptr ? value : "", options);
    if (!why.empty()) {
      return name + ": " + (*value == '\0' ? std::string("''") : std::string(value)) + " " + why;
    }
  }
  // Two levels at once.
  if (given[IndexOf("--verbose")] && given[IndexOf("--log-level")])
    return "--log-level: not with --verbose";
  return "";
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
  util::StdStreamLog::Instance()->SetLevel(options.logLevel);
  fileop::InstallStopSignals();
  fileop::RaiseProcessLimits();

  Ref<data::IOXString> pipeName = Ref<data::IOXString>::Adopt(data::StringFromBytes(
      options.pipe.data(), static_cast<int32_t>(options.pipe.size()), util::UTF8::Instance()));
  Ref<NCServer> server(
      NCServer::Create(pipeName.get(), static_cast<int32_t>(options.maxConnections)));
  server->SetEventLoops(static_cast<int32_t>(options.loops));
  server->SetWorkers(static_cast<int32_t>(options.workers));
  server->SetIdleTimeout(options.idleTimeout);
  server->SetHandshakeTimeout(options.handshakeTimeout);
  server->SetReadTimeout(options.readTimeout);
  server->SetRecordTimeout(options.recordTimeout);
  server->SetRecordBudget(static_cast<uint32_t>(options.recordBudget));
  server->SetMemoryBudget(static_cast<uint64_t>(options.memoryBudget));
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
  // The keys and the version are looked up once, not on every call.
  struct InfoKeys {
    Ref<data::IOXString> version{data::Literal("version")};
    Ref<data::IOXString> versionText{data::Literal(FILEOP_SERVER_VERSION)};
    Ref<data::IOXString> pid{data::Literal("pid")};
    Ref<data::IOXString> started{data::Literal("started")};
    Ref<data::IOXString> connections{data::Literal("connections")};
    Ref<data::IOXString> calls{data::Literal("calls")};
  };
  auto keys = std::make_shared<const InfoKeys>();
  server->Register(data::Literal("GetServerInfo"),
                   [self, started, processId, keys](ncomm::NCCall&) -> data::IOXMap* {
                     return data::NewMap(kAutoRelease, keys->version.get(), keys->versionText.get(),
                                         keys->pid.get(), data::NewInt(kAutoRelease, processId),
                                         keys->started.get(), util::NewDate(kAutoRelease, started),
                                         keys->connections.get(),
                                         data::NewInt(kAutoRelease, self->ConnectionsServed()),
                                         keys->calls.get(),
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
    const std::string wrong = ParseArguments(argc, argv, &options);
    if (!wrong.empty()) {
      std::fprintf(stderr, "fileop-server: %s\n%s", wrong.c_str(), UsageLine().c_str());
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
