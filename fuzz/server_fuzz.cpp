// Fuzz target: the server's request path against a fuzzed client, while a real client keeps
// getting answers. One NCServer serves a pipe of this process for the whole run; each input is
// everything a client sends on one connection (stream tag, handshake, request records), written
// on a new connection, whose write side is then shut so that the server meets the stream's end;
// the harness reads what the server answers until it closes. Every eighth input, a real client
// on its own pooled connection makes a call and must get its answer.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/channel.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/service.h"

using namespace oxcore;

namespace {

struct Fixture {
  Fixture() {
    base::AutoReleaseScope pool;
    const std::string name =
        "\\\\.\\pipe\\org.oxcore.fuzz.server." + std::to_string(static_cast<long>(getpid()));
    const std::u16string units(name.begin(), name.end());
    pipeName = Retain(data::NewString(kAutoRelease, units.c_str()));
    server = Retain(ncomm::NCServer::Create(pipeName, 4));
    // Short waits: a fuzzed client that stops in the middle is dropped soon.
    server->SetHandshakeTimeout(1);
    server->SetIdleTimeout(1);
    server->SetReadTimeout(1);
    server->SetRecordBudget(1u << 20);
    server->Register(data::Literal("Echo"), [](ncomm::NCCall& call) -> data::IOXMap* {
      return call.Request()->GetParams();
    });
    server->Register(data::Literal("Progress"), [](ncomm::NCCall& call) -> data::IOXMap* {
      call.ReportProgress(data::Literal("working"), 0.5);
      return nullptr;
    });
    server->Register(data::Literal("Fail"), [](ncomm::NCCall&) -> data::IOXMap* {
      throw base::OXIllegalState(data::Literal("failing on purpose"));
    });
    server->Start();
    client = Retain(ncomm::NCService::Create(ncomm::PipeFactory::Create(pipeName), 1, 0));
  }

  data::IOXString* pipeName;
  ncomm::NCServer* server;
  ncomm::NCService* client;
  uint64_t inputs = 0;
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();  // lives as long as the process
  return *fixture;
}

// The real client's call, which must be answered.
void CheckTheRealClient(Fixture& fixture) {
  ncomm::NCRequest* request = ncomm::NCRequest::Create(data::Literal("Echo"));
  data::IOXNumber* number = data::NewInt(kAutoRelease, static_cast<int64_t>(fixture.inputs));
  request->GetParams()->Put(data::Literal("n"), number);
  try {
    ncomm::INCResult* result = fixture.client->Execute(request);
    if (number->Equals(result->GetResults()->Get(data::Literal("n")))) return;
    std::fprintf(stderr, "the real client got a wrong answer\n");
  } catch (const base::OXException& failure) {
    const data::IOXString* message = failure.Message();
    std::fprintf(stderr, "the real client got no answer: %s\n",
                 message != nullptr ? message->UTF8String() : "");
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Fixture& fixture = TheFixture();
  base::AutoReleaseScope pool;
  try {
    io::IOXTimeoutChannel* channel = ncomm::PipeFactory::Create(fixture.pipeName)->CreateChannel();
    channel->SetTimeout(5);
    try {
      if (size > 0) channel->Write(data, static_cast<int32_t>(size));
    } catch (const base::OXException&) {
      // The server may end the connection before it has read everything.
    }
    // The stream's end for the server; then its answers until it closes the connection.
    shutdown(static_cast<int>(channel->GetHandle()), SHUT_WR);
    uint8_t answer[4096];
    while (channel->Read(answer, sizeof answer) > 0) {
    }
    channel->Close();
  } catch (const base::OXException&) {
    // Refused while every slot is busy, or cut: the server decides, and goes on.
  }
  if (++fixture.inputs % 8 == 0) CheckTheRealClient(fixture);
  return 0;
}
