// nccall: calls a remote-call server from the command line and shows the answer (see HelpText).
//
// It speaks the protocol through the library's pieces (the pipe, the stream tag, the handshake,
// the connection's records) rather than through NCService, so that it can tell the user what
// happened at each step: a server that closes during the handshake refused the client or is
// full; an error record that the server sent before it closed on a request it would not take is
// that error, not a broken pipe; a record of a wrong shape is shown in the JSON notation.
#include <cstdio>
#include <string>
#include <vector>

#include "hook/pipe_name.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/sys_error.h"
#include "tools/common/call_arguments.h"
#include "tools/common/json_form.h"
#include "tools/common/platform.h"
#include "tools/common/program.h"
#include "tools/common/progress.h"
#include "tools/common/scalar_forms.h"
#include "tools/common/text_form.h"

namespace {

using namespace oxcore;
using namespace oxtools;

constexpr int kExitResult = 0;
constexpr int kExitErrorRecord = 1;
constexpr int kExitTransport = 3;
constexpr int kExitProtocol = 4;

// The record kinds of a response.
constexpr int32_t kResult = 0;
constexpr int32_t kError = 1;
constexpr int32_t kProgress = 2;

constexpr int32_t kBufferSize = 8192;
// How long nccall waits for the answer a server may have sent before it closed on a request it
// was still receiving (seconds; --timeout bounds it too).
constexpr double kLastWordWait = 5.0;

constexpr char kUsage[] =
    "usage: nccall [--pipe NAME] [--server-user USER] [--timeout S] [--json[=pretty|short]]\n"
    "              [--quiet] CALL [-d JSON|@FILE|-] [key=value ...]\n"
    "       nccall --where [NAME]\n"
    "       nccall --help | --version\n";

std::string DefaultPipeShown() {
  return Utf8Of(io::PipeDisplayName(StringOfUtf8(fileop::kServerPipeName)));
}

std::string HelpText() {
  return std::string(
             "Calls CALL on a remote-call server and prints the answer.\n"
             "\n"
             "Options:\n"
             "  --pipe NAME    the server's pipe (default: the file-operation server,\n"
             "                 ") +
         DefaultPipeShown() +
         ")\n"
         "  --server-user USER\n"
         "                 a user the server may run as (a service account); without it\n"
         "                 only a server of root (Windows: the system or an administrator)\n"
         "                 or of your own user is called\n"
         "  --timeout S    seconds each wait for the server may take: connecting, the stream\n"
         "                 tag, the handshake, every read and write of the call (default 120;\n"
         "                 0 = no limit for the call itself)\n"
         "  --json[=pretty|short]\n"
         "                 print the result as JSON, indented (pretty, the default) or on one\n"
         "                 line (short)\n"
         "  --quiet, -q    print neither progress nor the result; the exit status tells\n"
         "  --where [NAME] print where the pipe NAME (or --pipe, or the default) lives: on\n"
         "                 POSIX its socket path (the folder is $OXCORE_PIPE_DIR when set),\n"
         "                 on Windows the pipe name itself; calls nothing\n"
         "  --help, -h     this text;  --version  the version\n"
         "Options go before CALL; only -d may follow it.\n"
         "\n"
         "Parameters (key=value; the key is the text before the first '='):\n"
         "  n=42                        integer (signed 64-bit)\n"
         "  x=2.5  x=nan  x=-inf        double (a decimal point or an exponent; nan, inf, -inf)\n"
         "  b=true   b=false            boolean\n"
         "  none=null                   null\n"
         "  s=text                      string: any other text, as it stands\n"
         "  s:='\"42\"'                   any JSON value after ':=' (lists and maps too):\n"
         "                              k:='[1, 2.5, {\"a\": null}]'\n"
         "  when=@2026-12-31T10:00:00Z  date, ISO 8601 ('Z' or an offset like +02:00)\n"
         "  blob=@file:PATH             data: the bytes of a file\n"
         "  blob=base64:AAEC            data\n"
         "  -d '{\"n\": 42}'  -d @FILE  -d -\n"
         "                              the whole params map as one JSON object (the text, a\n"
         "                              file, or standard input); key=value parameters add to it\n"
         "JSON after ':=', -d and the --json output share the forms for what JSON lacks:\n"
         "  {\"$data\": \"AAEC\"} (base64)  {\"$date\": \"2026-12-31T10:00:00Z\"}\n"
         "  {\"$double\": \"NaN\" | \"Infinity\" | \"-Infinity\"}  {\"$map\": [[key, value], "
         "...]}\n"
         "A value the wire cannot carry (an integer beyond 64 bits, text or data over 256 MiB,\n"
         "lists and maps nested over 510 levels) is a usage error.\n"
         "\n"
         "Output: the result map on standard output, one line per entry with its keys sorted,\n"
         "each in the form a parameter takes: 'key = value' for numbers, booleans, null, dates\n"
         "(@ISO-8601 UTC) and data (base64:...), 'key := JSON' for strings, lists and maps;\n"
         "or as JSON with --json (keys sorted too). Progress reports go to standard error: a\n"
         "live bar with the task name on a terminal, 'progress: TASK 40%' lines otherwise. An\n"
         "error record prints its reason and text on standard error (with --json:\n"
         "{\"error\": {...}} on standard output).\n"
         "\n"
         "Exit status: 0 result, 1 error record (or output that cannot be written), 2 usage,\n"
         "3 cannot connect or transport failure (also a server that refused the client or is\n"
         "full), 4 protocol violation by the server.\n"
         "\n"
         "Examples:\n"
         "  nccall GetServerInfo\n"
         "  nccall --pipe '\\\\.\\pipe\\my.service' --json=short GetServerInfo\n"
         "  nccall CopyFile from=/tmp/a to=/tmp/b overwrite=true\n"
         "  nccall Store when=@2026-12-31T10:00:00Z blob=@file:photo.jpg tags:='[\"a\", \"b\"]'\n"
         "  nccall Store -d @params.json\n";
}

int Usage(const std::string& problem) { return ReportUsage("nccall", kUsage, problem); }

std::string JsonText(IOXType* value) { return DumpJson(ToJson(SortedCopy(value))); }

void PrintJson(const Json& json, bool oneLine) {
  WriteOutput(DumpJson(json, oneLine ? -1 : 2) + "\n");
}

// A pipe name that no pipe can have: the user's fault, not the server's.
struct InvalidPipeName {
  std::string text;
};

// What went wrong, and the exit status it gets.
struct Failure {
  int status;
  std::string text;  // the line after "nccall: "
};

// A record that is no response of the protocol: a protocol violation by the server.
[[noreturn]] void BadResponse(const std::string& what, IOXType* record) {
  throw Failure{kExitProtocol,
                "protocol violation by the server: " + what + ": " + JsonText(record)};
}

// An error record's reason and text ("kUnknown" and "" when absent).
struct RemoteError {
  std::string reason = "kUnknown";
  std::string text;
};

RemoteError ErrorOf(data::IOXMap* payload, IOXType* record) {
  RemoteError error;
  IOXType* reason = payload->Get(data::Literal("errReason"));
  IOXType* why = payload->Get(data::Literal("errWhy"));
  if ((reason != nullptr && dynamic_cast<data::IOXString*>(reason) == nullptr) ||
      (why != nullptr && dynamic_cast<data::IOXString*>(why) == nullptr)) {
    BadResponse("Bad response (errReason and errWhy must be strings)", record);
  }
  if (reason != nullptr) error.reason = Utf8Of(static_cast<data::IOXString*>(reason));
  if (why != nullptr) error.text = Utf8Of(static_cast<data::IOXString*>(why));
  return error;
}

// One response record: its kind and its map, checked as the library's client checks them (the
// kind is element 0 as an integer, a double truncated; element 1 must be a map; more elements
// are ignored).
struct Response {
  int32_t kind;
  data::IOXMap* payload;
};

Response ResponseOf(IOXType* record) {
  auto* list = dynamic_cast<data::IOXList*>(record);
  if (list == nullptr || list->Count() < 2)
    BadResponse("Bad response (not a list [kind, map])", record);
  auto* kind = dynamic_cast<data::IOXNumber*>(list->Get(0));
  if (kind == nullptr) BadResponse("Bad response (the kind is not a number)", record);
  auto* payload = dynamic_cast<data::IOXMap*>(list->Get(1));
  if (payload == nullptr) BadResponse("Bad response (the second element is not a map)", record);
  const int32_t value = kind->IntValue();
  if (value != kResult && value != kError && value != kProgress)
    BadResponse("Unknown response format", record);
  return {value, payload};
}

void ShowProgress(ProgressView* view, data::IOXMap* payload, IOXType* record) {
  IOXType* task = payload->Get(ncomm::TaskNameKey());
  IOXType* progress = payload->Get(ncomm::ProgressKey());
  if ((task != nullptr && dynamic_cast<data::IOXString*>(task) == nullptr) ||
      (progress != nullptr && dynamic_cast<data::IOXNumber*>(progress) == nullptr)) {
    BadResponse("Bad response (taskname must be a string, progress a number)", record);
  }
  if (view == nullptr) return;
  const double share =
      progress != nullptr ? static_cast<data::IOXNumber*>(progress)->DoubleValue() : 0.0;
  if (task == nullptr) {
    view->Report(nullptr, share);
  } else {
    const std::string name = Utf8Of(static_cast<data::IOXString*>(task));
    view->Report(&name, share);
  }
}

// The transport failure `error` with the server at the pipe `at`, as the user reads it.
Failure TransportFailure(const base::IOXException& error, const std::string& at) {
  if (dynamic_cast<const io::OXTimeOut*>(&error) != nullptr)
    return {kExitTransport, "transport failure at " + at + ": " + OneLine(error)};
  if (dynamic_cast<const io::OXEndOfFile*>(&error) != nullptr) {
    return {kExitTransport, "transport failure at " + at + ": the server closed the connection (" +
                                OneLine(error) + ")"};
  }
  return {kExitTransport, "cannot reach the server at " + at + ": " + OneLine(error)};
}

// The pipe of the call as messages show it: the name, with its socket path where that differs.
std::string PipeOf(const CallArguments& arguments) {
  return arguments.pipe.empty() ? std::string(fileop::kServerPipeName) : arguments.pipe;
}

std::string AtPipe(const CallArguments& arguments) {
  return Utf8Of(io::PipeDisplayName(StringOfUtf8(PipeOf(arguments))));
}

// A library message without the qualified name of the function that raised it
// ("oxcore::io::Serializer::InternalDeserialize: Unknown type id: 12" -> "Unknown type id: 12").
std::string WithoutPlace(const std::string& text) {
  const size_t colon = text.find(": ");
  if (text.rfind("oxcore::", 0) != 0 || colon == std::string::npos) return text;
  return text.substr(colon + 2);
}

bool IsTransportFailure(const base::IOXException& error) {
  return dynamic_cast<const system::OXSysError*>(&error) != nullptr ||
         dynamic_cast<const io::OXTimeOut*>(&error) != nullptr ||
         dynamic_cast<const io::OXEndOfFile*>(&error) != nullptr;
}

class Call {
 public:
  Call(const CallArguments& arguments, ProgressView* view)
      : arguments_(arguments), view_(view), at_(AtPipe(arguments)) {}

  // Runs the call; the result's map, or a Failure or RemoteError thrown.
  data::IOXMap* Run(data::IOXString* call, data::IOXMap* params) {
    Open();
    IOXType* elements[2] = {call, params};
    channel_->SetTimeout(arguments_.timeout);
    try {
      connection_->Send(data::NewList(kAutoRelease, 2, elements));
    } catch (const base::IOXException& error) {
      if (!IsTransportFailure(error)) throw;
      const Failure failure = TransportFailure(error, at_);
      LastWord();  // raises the server's error record when it sent one
      throw failure;
    }
    for (;;) {
      IOXType* record = Receive();
      const Response response = ResponseOf(record);
      if (response.kind == kResult) return response.payload;
      if (response.kind == kError) throw ErrorOf(response.payload, record);
      ShowProgress(view_, response.payload, record);
    }
  }

  void Close() {
    if (connection_) connection_->Close();
  }

 private:
  // Opens the pipe, exchanges tags and handshakes, each wait bounded by --timeout (and by the
  // library's pipe timeout, as its own client does).
  void Open() {
    ncomm::PipeFactory* pipes = ncomm::PipeFactory::Create(StringOfUtf8(PipeOf(arguments_)));
    if (!arguments_.serverUser.empty()) pipes->SetServerUser(StringOfUtf8(arguments_.serverUser));
    const double limit = arguments_.timeout > 0 && arguments_.timeout < ncomm::kPipeTimeout
                             ? arguments_.timeout
                             : ncomm::kPipeTimeout;
    try {
      channel_ = pipes->CreateChannel();
    } catch (const system::OXSysError& error) {
      if (IsInvalidPipeName(error)) throw InvalidPipeName{OneLine(error)};
      throw TransportFailure(error, at_);
    } catch (const base::IOXException& error) {
      if (!IsTransportFailure(error)) throw;
      throw TransportFailure(error, at_);
    }
    channel_->SetTimeout(limit);
    try {
      io::Serializer* serializer =
          ncomm::OpenStream(io::BufferedReader::Create(channel_.get(), kBufferSize),
                            io::BufferedWriter::Create(channel_.get(), kBufferSize));
      serializer->Serialize(ncomm::MakeHandshakeMap());
      serializer->Flush();
      IOXType* reply = serializer->Deserialize();
      auto* replyMap = dynamic_cast<data::IOXMap*>(reply);
      if (replyMap == nullptr) {
        throw Failure{
            kExitProtocol,
            "protocol violation by the server: Bad handshake (not a map): " + JsonText(reply)};
      }
      connection_ = ncomm::Connection::Create(channel_.get(), serializer, replyMap, 0);
    } catch (const base::IOXException& error) {
      if (!IsTransportFailure(error)) throw;
      if (dynamic_cast<const io::OXTimeOut*>(&error) != nullptr) throw TransportFailure(error, at_);
      // A server that takes no more clients, or refuses this one, closes at once.
      throw Failure{kExitTransport, "the server at " + at_ +
                                        " closed the connection during the handshake: it refused "
                                        "the client or is full (" +
                                        OneLine(error) + ")"};
    }
  }

  IOXType* Receive() {
    try {
      return connection_->Receive();
    } catch (const base::IOXException& error) {
      if (!IsTransportFailure(error)) throw;
      throw TransportFailure(error, at_);
    }
  }

  // After a request could not be sent whole: the error record that the server may have sent
  // before it closed (a request beyond its budget), raised as that error; anything else, or
  // nothing within the wait, returns.
  void LastWord() {
    const double wait = arguments_.timeout > 0 && arguments_.timeout < kLastWordWait
                            ? arguments_.timeout
                            : kLastWordWait;
    try {
      channel_->SetTimeout(wait);
      IOXType* record = connection_->Receive();
      const Response response = ResponseOf(record);
      if (response.kind == kError) throw ErrorOf(response.payload, record);
    } catch (const base::IOXException&) {
      // Nothing more arrived whole: the failure to send is all there is to tell.
    } catch (const Failure&) {
      // Not an answer to tell about either.
    }
  }

  const CallArguments& arguments_;
  ProgressView* view_;
  const std::string at_;
  Ref<io::IOXTimeoutChannel> channel_;
  Ref<ncomm::Connection> connection_;
};

int PrintResult(const CallArguments& arguments, data::IOXMap* results) {
  if (arguments.quiet) return kExitResult;
  IOXType* sorted = SortedCopy(results);
  if (arguments.json) {
    PrintJson(ToJson(sorted), arguments.jsonShort);
  } else {
    WriteOutput(ResultLines(Cast<data::IOXMap>(sorted)));
  }
  return kExitResult;
}

int PrintError(const CallArguments& arguments, const RemoteError& error) {
  if (arguments.json && !arguments.quiet) {
    PrintJson(Json{{"error", {{"reason", error.reason}, {"text", error.text}}}},
              arguments.jsonShort);
  } else {
    std::string shown = error.text;
    for (char& c : shown) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    std::fprintf(stderr, "nccall: error %s%s%s\n", error.reason.c_str(), shown.empty() ? "" : ": ",
                 shown.c_str());
  }
  return kExitErrorRecord;
}

int RunCall(const CallArguments& arguments) {
  data::IOXMutableMap* params;
  try {
    params = ParamsMap(arguments, stdin);
  } catch (const FormError& error) {
    return Usage(error.what());
  }
  ProgressView view(stderr, StderrIsTerminal(), StderrColumns());
  Call call(arguments, arguments.quiet ? nullptr : &view);
  int status;
  try {
    data::IOXMap* results = call.Run(StringOfUtf8(arguments.call), params);
    view.Finish();
    status = PrintResult(arguments, results);
  } catch (const RemoteError& error) {
    view.Finish();
    status = PrintError(arguments, error);
  } catch (const Failure& failure) {
    view.Finish();
    std::fprintf(stderr, "nccall: %s\n", failure.text.c_str());
    status = failure.status;
  } catch (const InvalidPipeName& error) {
    return Usage(error.text);
  } catch (const base::OXIllegalArgument& error) {
    view.Finish();
    // A pipe name that no pipe can have: the user's, not the server's.
    return Usage(OneLine(error));
  } catch (const base::IOXException& error) {
    view.Finish();
    std::fprintf(stderr, "nccall: protocol violation by the server: %s\n",
                 WithoutPlace(OneLine(error)).c_str());
    status = kExitProtocol;
  }
  call.Close();
  return status;
}

int Where(const CallArguments& arguments) {
  try {
    WriteOutput(Utf8Of(io::PipeLocation(StringOfUtf8(PipeOf(arguments)))) + "\n");
  } catch (const base::OXIllegalArgument& error) {
    return Usage(OneLine(error));
  }
  return kExitResult;
}

int Run() {
  base::AutoReleaseScope pool;
  CallArguments arguments;
  try {
    arguments = ParseCallArguments(ProgramArguments());
  } catch (const FormError& error) {
    return Usage(error.what());
  }
  if (arguments.help) {
    WriteHelp(kUsage, HelpText());
    return kExitResult;
  }
  if (arguments.version) {
    WriteVersion("nccall");
    return kExitResult;
  }
  if (arguments.where) return Where(arguments);
  return RunCall(arguments);
}

}  // namespace

int main() { return oxtools::RunProgram("nccall", kExitUsage, Run); }
