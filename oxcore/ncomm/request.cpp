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

// One immutable empty Map for every request without params and every empty result: a call then
// makes and frees no map for them. Made on first use and kept while the process runs.
data::Map* SharedEmptyMap() {
  static data::Map* const empty = data::NewMap(nullptr);
  return empty;
}

}  // namespace

NCRequest* NCRequest::Create(data::IOXString* call) {
  if (call == nullptr) base::ThrowNullPtr();
  Ref<data::IOXString> copy = Ref<data::IOXString>::Adopt(CopyOf(call));
  return AutoRelease(new NCRequest(std::move(copy)));
}

NCRequest::NCRequest(Ref<data::IOXString> call) noexcept : call_(std::move(call)) {}

NCRequest::~NCRequest() { Release(params_.load(std::memory_order_acquire)); }

void NCRequest::Describe(data::IOXStringAppender& out) const {
  IOXType::Describe(out);
  out.AppendFormat(" { call = %@, params = %@ }", static_cast<const void*>(call_.get()),
                   static_cast<const void*>(GetParams()));
}

data::IOXMutableMap* NCRequest::GetParams() const {
  data::MutableMap* params = params_.load(std::memory_order_acquire);
  if (params != nullptr) return params;
  data::MutableMap* made = data::NewMutableMap(0);
  // Another thread may have made them meanwhile: the first one made stays.
  if (params_.compare_exchange_strong(params, made, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    return made;
  Release(made);
  return params;
}

data::IOXMap* NCRequest::ParamsToSend() const {
  data::MutableMap* params = params_.load(std::memory_order_acquire);
  return params != nullptr ? static_cast<data::IOXMap*>(params) : SharedEmptyMap();
}

INCRequest* NCRequest::SetTimeout(double seconds) {
  timeout_ = seconds;
  return this;
}

NCResult* NCResult::Create(data::IOXString* call, data::IOXMap* results) {
  if (call == nullptr || results == nullptr) base::ThrowNullPtr();
  Ref<data::IOXString> callCopy = Ref<data::IOXString>::Adopt(CopyOf(call));
  // The Copy of an empty MutableMap is an empty Map like any other.
  const data::IOXMap* source =
      results->Kind() == base::ValueKind::kMutableMap && results->Count() == 0 ? SharedEmptyMap()
                                                                               : results;
  Ref<data::IOXMap> resultsCopy =
      Ref<data::IOXMap>::Adopt(static_cast<data::IOXMap*>(source->Copy()));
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
