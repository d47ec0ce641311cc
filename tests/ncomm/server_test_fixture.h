// What the tests of the remote-call server share: a fixture with a server whose handlers every
// test may call, clients of the library and raw ones, and small helpers. Each test file drives the
// server against the library's own client (NCService over a PipeFactory) and against raw clients
// that send what that client never sends.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/serializer.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server.h"
#include "oxcore/ncomm/service.h"
#include "oxcore/system/environment.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"
#include "tests/support/io_fake_channel.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tests/support/runtime_support.h"
#include "tests/support/server_support.h"

namespace oxcore::ncomm::servertest {

using srvtest::Bytes;
using srvtest::Concat;
using srvtest::kPatience;
using srvtest::RawClient;
using srvtest::WaitUntil;

inline std::string Text(const data::IOXString* string) {
  return string == nullptr ? std::string("<null>") : rttest::TextOf(string);
}

inline data::IOXString* Str(const char* text) {
  return data::Literal(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

// A string of run-time text (Str is for literals only: the literal cache keeps the text itself).
inline data::IOXString* StringOf(const std::string& text) {
  return AutoRelease(data::StringFromBytes(text.data(), static_cast<int32_t>(text.size()),
                                           util::UTF8::Instance()));
}

inline data::IOXList* ListOf(std::initializer_list<IOXType*> values) {
  std::vector<IOXType*> elements(values);
  return data::NewList(kAutoRelease, static_cast<int32_t>(elements.size()), elements.data());
}

inline data::IOXList* RequestRecord(const char* call, data::IOXMap* params) {
  return ListOf({Str(call), params});
}

inline int64_t IntAt(const data::IOXMap* map, const char* key) {
  return Cast<data::IOXNumber>(map->Get(Str(key)))->Int64Value();
}

inline std::string StringAt(const data::IOXMap* map, const char* key) {
  return Text(Cast<data::IOXString>(map->Get(Str(key))));
}

// Released by the test, or by itself after kPatience so that a failing test cannot hang.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::duration<double>(kPatience), [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  // Waits until `count` threads are inside; true when they came.
  bool AwaitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(kPatience),
                             [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

struct ProgressSeen {
  std::string taskName;
  double progress;
};

class RecordingListener final : public INCListener {
 public:
  void OnProgress(INCRequest*, data::IOXString* taskName, double progress) override {
    seen.push_back({Text(taskName), progress});
  }
  std::vector<ProgressSeen> seen;
};

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
    // The server's threads, and Stop on a thread of the test's, always have a pool.
    EXPECT_EQ(log_.Text().find("autoreleased with no pool"), std::string::npos) << log_.Text();
  }

  // A server on a fresh pipe with the handlers every test may call; not started.
  NCServer* MakeServer(int32_t maxConnections = 8) {
    pipe_ = srvtest::UniqueServerPipe("ncomm");
    server_ = NCServer::Create(pipe_.get(), maxConnections);
    NCServer* server = server_.get();
    server->Register(Str("Echo"),
                     [](NCCall& call) -> data::IOXMap* { return call.Request()->GetParams(); });
    server->Register(Str("Null"), [](NCCall&) -> data::IOXMap* { return nullptr; });
    server->Register(Str("Add"), [](NCCall& call) -> data::IOXMap* {
      data::IOXMap* params = call.Request()->GetParams();
      return data::NewMap(kAutoRelease, Str("sum"),
                          data::NewInt(kAutoRelease, IntAt(params, "a") + IntAt(params, "b")),
                          nullptr);
    });
    server->Register(Str("Fail"), [](NCCall&) -> data::IOXMap* {
      throw NCException(Str("kMyReason"), Str("my message"));
    });
    server->Register(Str("Boom"),
                     [](NCCall&) -> data::IOXMap* { base::ThrowIllegalState("boom %d", 7); });
    server->Register(Str("Std"),
                     [](NCCall&) -> data::IOXMap* { throw std::runtime_error("std boom"); });
    server->Register(Str("Weird"), [](NCCall&) -> data::IOXMap* { throw 42; });
    server->Register(Str("BadResults"), [](NCCall& call) -> data::IOXMap* {
      return data::NewMap(kAutoRelease, Str("request"), call.Request(), nullptr);
    });
    server->Register(Str("Progress"), [](NCCall& call) -> data::IOXMap* {
      call.ReportProgress(Str("copy"), 0.25);
      call.ReportProgress(nullptr, 0.5);
      call.ReportProgress(Str("done"), 1.0);
      return data::NewMap(kAutoRelease, Str("ok"), data::Bool::Instance(true), nullptr);
    });
    server->Register(Str("Abort"),
                     [](NCCall&) -> data::IOXMap* { throw base::OXAbort(Str("give up")); });
    // How many objects the pool that the handler runs in holds so far.
    server->Register(Str("PoolSize"), [](NCCall&) -> data::IOXMap* {
      const int64_t total = base::AutoReleasePool::Current()->Total();
      return data::NewMap(kAutoRelease, Str("total"), data::NewInt(kAutoRelease, total), nullptr);
    });
    server->Register(Str("ClientId"), [](NCCall& call) -> data::IOXMap* {
      return data::NewMap(kAutoRelease, Str("client"), call.ClientId(), nullptr);
    });
    // Waits inside the call until the test opens hold_.
    server->Register(Str("Hold"), [this](NCCall&) -> data::IOXMap* {
      hold_.Enter();
      return data::NewMap(kAutoRelease, Str("held"), data::Bool::Instance(true), nullptr);
    });
    return server;
  }

  NCServer* StartServer(int32_t maxConnections = 8) {
    NCServer* server = MakeServer(maxConnections);
    server->Start();
    return server;
  }

  NCService* NewClient(int32_t maxConnections = 4) {
    return NCService::Create(PipeFactory::Create(pipe_.get()), maxConnections, 0);
  }

  INCResult* Call(NCService* client, const char* call, data::IOXMap* params = nullptr) {
    NCRequest* request = NCRequest::Create(Str(call));
    if (params != nullptr) {
      for (data::MapIterator* entries = params->Iterator(); entries->HasNext();) {
        data::IOXMap::Pair pair;
        entries->Next(pair);
        request->GetParams()->Put(pair.key, pair.value);
      }
    }
    return client->Execute(request);
  }

  // Waits until the log holds `text`; true when it came.
  bool LogShows(const std::string& text) {
    return WaitUntil([&] { return log_.Text().find(text) != std::string::npos; });
  }

  base::AutoReleaseScope pool_;
  rttest::LogCapture log_;  // outlives the server, which logs until it has stopped
  Gate hold_;               // outlives the server, whose "Hold" calls wait at it
  Ref<data::IOXString> pipe_;
  Ref<NCServer> server_;
};

}  // namespace oxcore::ncomm::servertest
