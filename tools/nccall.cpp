// nccall: calls a remote-call server from the command line and shows the answer (see kHelp).
#include <cstdio>
#include <string>
#include <vector>

#include "hook/pipe_name.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/sys_error.h"
#include "tools/common/call_arguments.h"
#include "tools/common/forms.h"
#include "tools/common/platform.h"
#include "tools/common/program.h"
#include "tools/common/progress.h"

#ifndef OXCORE_VERSION
#define OXCORE_VERSION "0.0.0"
#endif

namespace {

using namespace oxcore;
using namespace oxtools;

constexpr int kExitResult = 0;
constexpr int kExitErrorRecord = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 3;
constexpr int kExitProtocol = 4;

constexpr char kUsage[] =
    "usage: nccall [--pipe NAME] [--server-user USER] [--timeout S] [--json] [--quiet]\n"
    "              CALL [key=value ...]\n"
    "       nccall --help | --version\n";

constexpr char kHelp[] =
    "Calls CALL on a remote-call server and prints the answer.\n"
    "\n"
    "Options:\n"
    "  --pipe NAME    the server's pipe (default: the file-operation server,\n"
    "                 \\\\.\\pipe\\org.oxcore.filetools.7_0.fileoperationserver)\n"
    "  --server-user USER\n"
    "                 a user the server may run as (a service account); without it\n"
    "                 only a server of root (Windows: the system or an administrator)\n"
    "                 or of your own user is called\n"
    "  --timeout S    seconds each wait for the server may take: connecting, the stream\n"
    "                 tag, the handshake, every read and write of the call (default 120;\n"
    "                 0 = no limit for the call itself)\n"
    "  --json         print the result as JSON\n"
    "  --quiet, -q    print neither progress nor the result; the exit status tells\n"
    "  --help, -h     this text;  --version  the version\n"
    "\n"
    "Parameters (key=value; the key is the text before the first '='):\n"
    "  n=42                        integer\n"
    "  x=2.5                       double (a decimal point or an exponent)\n"
    "  b=true   b=false            boolean\n"
    "  none=null                   null\n"
    "  s=text                      string: any other text, as it stands\n"
    "  s:='\"42\"'                   any JSON value after ':=' (lists and maps too):\n"
    "                              k:='[1, 2.5, {\"a\": null}]'\n"
    "  when=@2026-12-31T10:00:00Z  date, ISO 8601 ('Z' or an offset like +02:00)\n"
    "  blob=@file:PATH             data: the bytes of a file\n"
    "  blob=base64:AAEC            data\n"
    "JSON after ':=' and the --json output share the forms for what JSON lacks:\n"
    "  {\"$data\": \"AAEC\"} (base64)  {\"$date\": \"2026-12-31T10:00:00Z\"}\n"
    "  {\"$double\": \"NaN\" | \"Infinity\" | \"-Infinity\"}  {\"$map\": [[key, value], ...]}\n"
    "\n"
    "Output: the result map on standard output, one 'key = value' line per entry\n"
    "(strings in quotes, dates as @ISO-8601 UTC, data as base64:...), or as JSON with\n"
    "--json. Progress reports go to standard error: a live bar with the task name on a\n"
    "terminal, 'progress: TASK 40%' lines otherwise. An error record prints its reason\n"
    "and text on standard error (with --json: {\"error\": {...}} on standard output).\n"
    "\n"
    "Exit status: 0 result, 1 error record, 2 usage, 3 cannot connect or transport\n"
    "failure, 4 protocol violation by the server.\n"
    "\n"
    "Examples:\n"
    "  nccall GetServerInfo\n"
    "  nccall --pipe '\\\\.\\pipe\\my.service' --json GetServerInfo\n"
    "  nccall CopyFile from=/tmp/a to=/tmp/b overwrite=true\n"
    "  nccall Store when=@2026-12-31T10:00:00Z blob=@file:photo.jpg tags:='[\"a\", \"b\"]'\n";

// Holds every wait of a channel to the --timeout limit, the waits of the connection's opening
// included (the service opens connections with a longer one).
class BoundedChannel final : public io::IOXTimeoutChannel {
 public:
  static BoundedChannel* Create(io::IOXTimeoutChannel* inner, double limit) {
    return AutoRelease(new BoundedChannel(inner, limit));
  }
  int32_t Read(void* buffer, int32_t count) override { return inner_->Read(buffer, count); }
  int32_t Write(const void* buffer, int32_t count) override {
    return inner_->Write(buffer, count);
  }
  void Flush() override { inner_->Flush(); }
  void Close() override { inner_->Close(); }
  io::Handle GetHandle() const override { return inner_->GetHandle(); }
  double GetTimeout() const override { return inner_->GetTimeout(); }
  io::IOXTimeoutChannel* SetTimeout(double seconds) override {
    if (limit_ > 0 && (seconds == 0 || seconds > limit_)) seconds = limit_;
    inner_->SetTimeout(seconds);
    return this;
  }

 private:
  BoundedChannel(io::IOXTimeoutChannel* inner, double limit) : inner_(inner), limit_(limit) {
    if (limit_ > 0) inner_->SetTimeout(limit_);
  }
  ~BoundedChannel() override = default;

  Ref<io::IOXTimeoutChannel> inner_;
  double limit_;
};

class BoundedPipeFactory final : public ncomm::INCChannelFactory {
 public:
  static BoundedPipeFactory* Create(ncomm::PipeFactory* pipes, double limit) {
    return AutoRelease(new BoundedPipeFactory(pipes, limit));
  }
  io::IOXTimeoutChannel* CreateChannel() override {
    return BoundedChannel::Create(pipes_->CreateChannel(), limit_);
  }

 private:
  BoundedPipeFactory(ncomm::PipeFactory* pipes, double limit) : pipes_(pipes), limit_(limit) {}
  ~BoundedPipeFactory() override = default;

  Ref<ncomm::PipeFactory> pipes_;
  double limit_;
};

class ProgressListener final : public ncomm::INCListener {
 public:
  explicit ProgressListener(ProgressView* view) : view_(view) {}
  void OnProgress(ncomm::INCRequest*, data::IOXString* taskName, double progress) override {
    if (view_ == nullptr) return;
    if (taskName == nullptr) {
      view_->Report(nullptr, progress);
    } else {
      const std::string task = Utf8Of(taskName);
      view_->Report(&task, progress);
    }
  }

 private:
  ProgressView* view_;  // null: progress is not shown
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "nccall: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

void PrintLine(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

int Call(const CallArguments& arguments) {
  data::IOXMutableMap* params;
  try {
    params = ParamsMap(arguments.params);
  } catch (const FormError& error) {
    return Usage(error.what());
  }
  data::IOXString* call = StringOfUtf8(arguments.call);
  data::IOXString* pipe =
      StringOfUtf8(arguments.pipe.empty() ? std::string(fileop::kServerPipeName) : arguments.pipe);

  ncomm::PipeFactory* pipes = ncomm::PipeFactory::Create(pipe);
  if (!arguments.serverUser.empty()) pipes->SetServerUser(StringOfUtf8(arguments.serverUser));
  ncomm::NCService* service =
      ncomm::NCService::Create(BoundedPipeFactory::Create(pipes, arguments.timeout), 1, 0);
  ncomm::NCRequest* request = ncomm::NCRequest::Create(call);
  data::IOXMap::Pair pair;
  for (data::MapIterator* entries = params->Iterator(); entries->HasNext();) {
    entries->Next(pair);
    request->GetParams()->PutIfAbsent(pair.key, pair.value);
  }
  request->SetTimeout(arguments.timeout);

  ProgressView view(stderr, StderrIsTerminal(), StderrColumns());
  ProgressListener listener(arguments.quiet ? nullptr : &view);
  int status = kExitResult;
  try {
    ncomm::INCResult* result = service->Execute(request, &listener);
    view.Finish();
    if (!arguments.quiet) {
      if (arguments.json) {
        PrintLine(stdout, DumpJson(ToJson(result->GetResults()), 2));
      } else {
        std::fputs(ResultLines(result->GetResults()).c_str(), stdout);
        std::fflush(stdout);
      }
    }
  } catch (const ncomm::NCException& error) {
    view.Finish();
    const std::string reason = Utf8Of(error.GetReason());
    const std::string text = error.Message() != nullptr ? Utf8Of(error.Message()) : "";
    if (arguments.json && !arguments.quiet) {
      PrintLine(stdout, DumpJson(Json{{"error", {{"reason", reason}, {"text", text}}}}, 2));
    } else {
      std::string shown = text;
      for (char& c : shown) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      std::fprintf(stderr, "nccall: error %s: %s\n", reason.c_str(), shown.c_str());
    }
    status = kExitErrorRecord;
  } catch (const system::OXSysError& error) {
    view.Finish();
    std::fprintf(stderr, "nccall: cannot reach the server: %s\n", OneLine(error).c_str());
    status = kExitTransport;
  } catch (const io::OXTimeOut& error) {
    view.Finish();
    std::fprintf(stderr, "nccall: transport failure: %s\n", OneLine(error).c_str());
    status = kExitTransport;
  } catch (const io::OXEndOfFile& error) {
    view.Finish();
    std::fprintf(stderr, "nccall: transport failure: the server closed the connection (%s)\n",
                 OneLine(error).c_str());
    status = kExitTransport;
  } catch (const base::IOXException& error) {
    view.Finish();
    std::fprintf(stderr, "nccall: protocol violation by the server: %s\n",
                 OneLine(error).c_str());
    status = kExitProtocol;
  }
  service->Dispose(false);
  return status;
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
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return kExitResult;
  }
  if (arguments.version) {
    std::fputs("nccall " OXCORE_VERSION "\n", stdout);
    return kExitResult;
  }
  return Call(arguments);
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const base::IOXException& error) {
    std::fprintf(stderr, "nccall: %s\n", OneLine(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nccall: %s\n", error.what());
  }
  return kExitUsage;
}
