#include "oxcore/ncomm/request.h"

#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::ncomm {

namespace {

data::IOXString* CopyOf(const data::IOXString* string) {
  return string == nullptr ? nullptr : static_cast<data::IOXString*>(string->Copy());
}

}  // namespace

NCRequest* NCRequest::Create(data::IOXString* call) {
  if (call == nullptr) base::ThrowNullPtr();
  data::MutableMap* params = data::NewMutableMap(0);
  data::IOXString* copy;
  try {
    copy = CopyOf(call);
  } catch (...) {
    Release(params);
    throw;
  }
  NCRequest* request;
  try {
    request = new NCRequest(copy, params);
  } catch (...) {
    Release(copy);
    Release(params);
    throw;
  }
  return AutoRelease(request);
}

NCRequest::NCRequest(data::IOXString* call, data::MutableMap* params) noexcept
    : call_(call), params_(params) {}

NCRequest::~NCRequest() {
  Release(params_);
  Release(call_);
}

void NCRequest::Describe(data::IOXStringAppender& out) const {
  IOXType::Describe(out);
  out.AppendFormat(" { call = %@, params = %@ }", static_cast<const void*>(call_),
                   static_cast<const void*>(params_));
}

data::IOXString* NCRequest::GetCall() const { return call_; }

data::IOXMutableMap* NCRequest::GetParams() const { return params_; }

INCRequest* NCRequest::SetTimeout(double seconds) {
  timeout_ = seconds;
  return this;
}

NCResult* NCResult::Create(data::IOXString* call, data::IOXMap* results) {
  if (call == nullptr || results == nullptr) base::ThrowNullPtr();
  data::IOXString* callCopy = CopyOf(call);
  data::IOXMap* resultsCopy;
  try {
    resultsCopy = static_cast<data::IOXMap*>(results->Copy());
  } catch (...) {
    Release(callCopy);
    throw;
  }
  NCResult* result;
  try {
    result = new NCResult(callCopy, resultsCopy);
  } catch (...) {
    Release(resultsCopy);
    Release(callCopy);
    throw;
  }
  return AutoRelease(result);
}

NCResult::NCResult(data::IOXString* call, data::IOXMap* results) noexcept
    : call_(call), results_(results) {}

NCResult::~NCResult() {
  Release(results_);
  Release(call_);
}

void NCResult::Describe(data::IOXStringAppender& out) const {
  IOXType::Describe(out);
  out.AppendFormat(" { call = %@, results = %@ }", static_cast<const void*>(call_),
                   static_cast<const void*>(results_));
}

data::IOXString* NCException::CopyReason(const data::IOXString* reason) { return CopyOf(reason); }

NCException::NCException(const NCException& other)
    : OXException(other), reason_(CopyOf(other.reason_)) {}

NCException& NCException::operator=(const NCException& other) {
  if (this != &other) {
    data::IOXString* reason = CopyOf(other.reason_);
    OXException::operator=(other);
    Release(reason_);
    reason_ = reason;
  }
  return *this;
}

NCException::~NCException() { Release(reason_); }

data::IOXString* NCException::GetReason() const { return reason_; }

}  // namespace oxcore::ncomm
