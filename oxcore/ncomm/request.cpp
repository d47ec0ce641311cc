#include "oxcore/ncomm/request.h"

#include <utility>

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
  Ref<data::MutableMap> params = Ref<data::MutableMap>::Adopt(data::NewMutableMap(0));
  Ref<data::IOXString> copy = Ref<data::IOXString>::Adopt(CopyOf(call));
  return AutoRelease(new NCRequest(std::move(copy), std::move(params)));
}

NCRequest::NCRequest(Ref<data::IOXString> call, Ref<data::MutableMap> params) noexcept
    : call_(std::move(call)), params_(std::move(params)) {}

NCRequest::~NCRequest() = default;

void NCRequest::Describe(data::IOXStringAppender& out) const {
  IOXType::Describe(out);
  out.AppendFormat(" { call = %@, params = %@ }", static_cast<const void*>(call_.get()),
                   static_cast<const void*>(params_.get()));
}

data::IOXMutableMap* NCRequest::GetParams() const { return params_.get(); }

INCRequest* NCRequest::SetTimeout(double seconds) {
  timeout_ = seconds;
  return this;
}

NCResult* NCResult::Create(data::IOXString* call, data::IOXMap* results) {
  if (call == nullptr || results == nullptr) base::ThrowNullPtr();
  Ref<data::IOXString> callCopy = Ref<data::IOXString>::Adopt(CopyOf(call));
  Ref<data::IOXMap> resultsCopy =
      Ref<data::IOXMap>::Adopt(static_cast<data::IOXMap*>(results->Copy()));
  return AutoRelease(new NCResult(std::move(callCopy), std::move(resultsCopy)));
}

NCResult::NCResult(Ref<data::IOXString> call, Ref<data::IOXMap> results) noexcept
    : call_(std::move(call)), results_(std::move(results)) {}

NCResult::~NCResult() = default;

void NCResult::Describe(data::IOXStringAppender& out) const {
  IOXType::Describe(out);
  out.AppendFormat(" { call = %@, results = %@ }", static_cast<const void*>(call_.get()),
                   static_cast<const void*>(results_.get()));
}

data::IOXString* NCException::CopyReason(const data::IOXString* reason) { return CopyOf(reason); }

NCException::NCException(const NCException& other)
    : OXException(other), reason_(Ref<data::IOXString>::Adopt(CopyOf(other.reason_.get()))) {}

NCException& NCException::operator=(const NCException& other) {
  if (this != &other) {
    Ref<data::IOXString> reason = Ref<data::IOXString>::Adopt(CopyOf(other.reason_.get()));
    OXException::operator=(other);
    // Swapped rather than assigned: an exception may be copied where no pool is open, and the
    // old reason goes with `reason` at once.
    std::swap(reason_, reason);
  }
  return *this;
}

NCException::~NCException() = default;

data::IOXString* NCException::GetReason() const { return reason_.get(); }

}  // namespace oxcore::ncomm
