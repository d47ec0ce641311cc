// The value objects of a remote call: the request a caller builds, the result the service
// returns, and the exception it raises when the server answers with an error record.
//
// Records on a remote-call stream, each one serialized value:
//   request   client -> server   [call name (string), params (map)]
//   result    server -> client   [0, results map]
//   error     server -> client   [1, {"errReason": string, "errWhy": string}] (both optional)
//   progress  server -> client   [2, {"taskname": string (optional), "progress": number}]
//   closing   client -> server   null
// A response's kind is the IntValue of its first element; elements after the second are ignored.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxcore/base/exception.h"
#include "oxcore/base/object.h"
#include "oxcore/data/string.h"

namespace oxcore {
namespace data {
class IOXMap;
class IOXMutableMap;
class MutableMap;
}  // namespace data

namespace ncomm {

enum ResponseKind : int32_t {
  kResponseResult = 0,
  kResponseError = 1,
  kResponseProgress = 2,
};

class INCRequest : public IOXType {
 public:
  virtual data::IOXString* GetCall() const = 0;        // borrowed
  virtual data::IOXMutableMap* GetParams() const = 0;  // the map itself, not a copy
  virtual INCRequest* SetTimeout(double seconds) = 0;  // stored unchecked
  virtual double GetTimeout() const = 0;               // seconds per wait; 0 = no limit
};

class NCRequest final : public INCRequest {
 public:
  // A request for `call` (its Copy is kept) with empty params and timeout 0; autoreleased.
  static NCRequest* Create(data::IOXString* call);

  // "<%& %#p> { call = %@, params = %@ }"
  void Describe(data::IOXStringAppender& out) const override;
  data::IOXString* GetCall() const override { return call_.get(); }
  // The params map is made on the first call (safe from several threads at once); a request whose
  // params nobody asked for carries none of its own.
  data::IOXMutableMap* GetParams() const override;
  // What a call sends as the params: the map once made, else an empty map shared by all such
  // requests (the same bytes on the wire). Borrowed.
  data::IOXMap* ParamsToSend() const;
  INCRequest* SetTimeout(double seconds) override;
  double GetTimeout() const override { return timeout_; }

 private:
  explicit NCRequest(Ref<data::IOXString> call) noexcept;
  ~NCRequest() override;

  Ref<data::IOXString> call_;
  mutable std::atomic<data::MutableMap*> params_{nullptr};  // owned once made
  double timeout_ = 0.0;
};

class INCResult : public IOXType {
 public:
  virtual data::IOXString* GetCall() const = 0;  // borrowed
  virtual data::IOXMap* GetResults() const = 0;  // borrowed, immutable
};

class NCResult final : public INCResult {
 public:
  // Keeps the Copy of both (every empty map of the library's own classes is copied as one shared
  // empty Map); either null raises OXNullPtr. Autoreleased.
  static NCResult* Create(data::IOXString* call, data::IOXMap* results);

  // "<%& %#p> { call = %@, results = %@ }"
  void Describe(data::IOXStringAppender& out) const override;
  data::IOXString* GetCall() const override { return call_.get(); }
  data::IOXMap* GetResults() const override { return results_.get(); }

 private:
  NCResult(Ref<data::IOXString> call, Ref<data::IOXMap> results) noexcept;
  ~NCResult() override;

  Ref<data::IOXString> call_;
  Ref<data::IOXMap> results_;
};

// The server's error record: the message is the server's text ("errWhy"), the reason its code
// ("errReason"). Copies copy the reason and share the trace.
class NCException : public base::OXException {
 public:
  // Inlined, so that the trace starts in the code that raised the error.
  __attribute__((always_inline)) NCException(data::IOXString* reason, data::IOXString* message)
      : OXException(message), reason_(Ref<data::IOXString>::Adopt(CopyReason(reason))) {}
  NCException(const NCException& other);
  NCException& operator=(const NCException& other);
  ~NCException() override;

  virtual data::IOXString* GetReason() const;

 private:
  static data::IOXString* CopyReason(const data::IOXString* reason);  // owned

  Ref<data::IOXString> reason_;
};

}  // namespace ncomm
}  // namespace oxcore
