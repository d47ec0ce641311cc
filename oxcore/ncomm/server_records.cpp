// The records NCServer sends and the texts it puts in them and in its log, with the small helpers
// its files share (the clock, the names of states and phases, the limits of the settings).
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/ncomm/request.h"
#include "oxcore/ncomm/server_internal.h"
#include "oxcore/system/sys_error.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"

namespace oxcore::ncomm::detail {

namespace {

data::IOXString* NewText(const std::u16string& units) {
  return data::NewString(kAutoRelease, units.data(), static_cast<int32_t>(units.size()));
}

bool IsNameUnit(char16_t unit) noexcept {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
         (unit >= u'0' && unit <= u'9') || unit == u'_' || unit == u':';
}

bool IsHexUnit(char16_t unit) noexcept {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') ||
         (unit >= u'A' && unit <= u'F');
}

// The end of an address in `text` from `at`: hex digits with an optional "0x", or "(null)" as
// the formatter writes a null pointer; `at` itself when there is none.
std::size_t AddressEnd(const std::u16string& text, std::size_t at) noexcept {
  static const char16_t kNull[] = u"(null)";
  if (text.compare(at, 6, kNull) == 0) return at + 6;
  std::size_t end = at;
  if (end + 1 < text.size() && text[end] == u'0' &&
      (text[end + 1] == u'x' || text[end + 1] == u'X'))
    end += 2;
  const std::size_t digits = end;
  while (end < text.size() && IsHexUnit(text[end])) ++end;
  return end > digits ? end : at;
}

}  // namespace

double SecondsUntil(Clock::time_point deadline) noexcept {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

double SecondsSince(Clock::time_point start) noexcept {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::time_point DeadlineAfter(double seconds) noexcept {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

const char* StateName(ServerState state) noexcept {
  switch (state) {
    case ServerState::kCreated:
      return "created";
    case ServerState::kStarting:
      return "starting";
    case ServerState::kRunning:
      return "running";
    case ServerState::kStopping:
      return "stopping";
    case ServerState::kStopped:
      return "stopped";
  }
  return "";
}

const char* PhaseName(SlotPhase phase) noexcept {
  switch (phase) {
    case SlotPhase::kOpening:
      return "opening";
    case SlotPhase::kIdle:
      return "idle";
    case SlotPhase::kReceiving:
      return "receiving a request";
    case SlotPhase::kCalling:
      return "in a call";
    case SlotPhase::kFree:
      return "finished";
  }
  return "";
}

ConnectionLimits Settings::Limits() const noexcept {
  ConnectionLimits limits;
  limits.handshakeTimeout = handshakeTimeout;
  limits.idleTimeout = idleTimeout;
  limits.readTimeout = readTimeout;
  limits.recordTimeout = recordTimeout;
  limits.evictionGrace = evictionGrace;
  limits.recordBudget = recordBudget;
  return limits;
}

std::u16string KeyOf(const data::IOXString* name) {
  std::u16string key(static_cast<std::size_t>(name->Length()), u'\0');
  if (!key.empty()) name->GetChars(&key[0]);
  return key;
}

namespace {

// Takes a description until kShownLimit units have come, with control characters as blanks, and
// raises Full at the next unit: a description of any size costs no more than the limit, in memory
// and in time.
class ShownAppender final : public data::IOXStringAppender {
 public:
  struct Full {};

  void AppendChars(const unichar* units, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) Put(units[i]);
  }
  void AppendString(const data::IOXString* string, int32_t start, int32_t count) override {
    // One unit past the room is enough to know that more came; GetChars checks the range.
    unichar chunk[kShownLimit + 1];
    const int32_t taken = count < Room() + 1 ? count : Room() + 1;
    if (taken > 0) string->GetChars(chunk, start, taken);
    AppendChars(chunk, taken);
  }
  void AppendBytes(const void* bytes, int32_t count, const util::IOXEncoding* encoding) override {
    unichar chunk[kShownLimit + 1];
    int32_t produced = 0;
    encoding->Decode(static_cast<const uint8_t*>(bytes), count, chunk, Room() + 1, &produced);
    AppendChars(chunk, produced);  // bytes that do not decode are left out
  }
  void AppendASCII(const char* text, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) Put(static_cast<unichar>(static_cast<uint8_t>(text[i])));
  }
  using data::IOXStringAppender::AppendString;

  const unichar* Units() const noexcept { return units_; }
  int32_t Count() const noexcept { return count_; }

 private:
  int32_t Room() const noexcept { return kShownLimit - count_; }
  void Put(unichar unit) {
    if (count_ == kShownLimit) throw Full{};
    units_[count_++] = unit < 0x20 || unit == 0x7F ? u' ' : unit;
  }

  unichar units_[kShownLimit];
  int32_t count_ = 0;
};

}  // namespace

const void* Shown(const IOXType* value) {
  if (value == nullptr) return data::Literal("(null)");
  ShownAppender out;
  bool cut = false;
  try {
    value->Describe(out);
  } catch (const ShownAppender::Full&) {
    cut = true;
  }
  std::u16string units(out.Units(), static_cast<std::size_t>(out.Count()));
  if (cut) units += u"...";
  return NewText(units);
}

data::IOXString* MessageOf(const base::IOXException& exception) noexcept {
  data::IOXString* message = exception.Message();
  return message != nullptr ? message : data::EmptyString();
}

data::IOXString* TextOf(const char* text) {
  if (text == nullptr) return data::EmptyString();
  const int32_t length = static_cast<int32_t>(std::min<std::size_t>(std::strlen(text), 4096));
  try {
    return AutoRelease(data::StringFromBytes(text, length, util::UTF8::Instance()));
  } catch (const base::OXException&) {
    return data::Format(kAutoRelease, "%s", text);
  }
}

Ref<data::IOXString> CurrentFailureText() noexcept {
  try {
    throw;
  } catch (const base::IOXException& exception) {
    return Ref<data::IOXString>(MessageOf(exception));
  } catch (const std::exception& exception) {
    try {
      const char* text = exception.what();
      const int32_t length = static_cast<int32_t>(std::min<std::size_t>(std::strlen(text), 4096));
      return Ref<data::IOXString>::Adopt(
          data::StringFromBytes(text, length, util::UTF8::Instance()));
    } catch (...) {
      return Ref<data::IOXString>(data::Literal("standard exception"));
    }
  } catch (...) {
    return Ref<data::IOXString>(data::Literal("unknown exception"));
  }
}

data::IOXString* WithoutAddresses(data::IOXString* text) {
  if (text == nullptr) return data::EmptyString();
  const std::u16string in = KeyOf(text);
  std::u16string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < in.size()) {
    // "<" name " " address ">" is a default description: kept as "<" name ">".
    if (in[i] == u'<') {
      std::size_t name = i + 1;
      while (name < in.size() && IsNameUnit(in[name])) ++name;
      if (name > i + 1 && name < in.size() && in[name] == u' ') {
        const std::size_t end = AddressEnd(in, name + 1);
        if (end > name + 1 && end < in.size() && in[end] == u'>') {
          out.append(in, i, name - i);
          out += u'>';
          i = end + 1;
          changed = true;
          continue;
        }
      }
    }
    out += in[i++];
  }
  return changed ? NewText(out) : text;
}

data::IOXString* KindOf(const IOXType* value) {
  if (value == nullptr || dynamic_cast<const data::IOXNull*>(value) != nullptr)
    return data::Literal("null");
  if (dynamic_cast<const data::IOXString*>(value) != nullptr) return data::Literal("a string");
  if (dynamic_cast<const data::IOXNumber*>(value) != nullptr) return data::Literal("a number");
  if (dynamic_cast<const data::IOXBool*>(value) != nullptr) return data::Literal("a boolean");
  if (dynamic_cast<const util::IOXDate*>(value) != nullptr) return data::Literal("a date");
  if (dynamic_cast<const data::IOXData*>(value) != nullptr) return data::Literal("data");
  if (const auto* list = dynamic_cast<const data::IOXList*>(value)) {
    return data::Format(kAutoRelease, "a list of %d elements", list->Count());
  }
  if (const auto* map = dynamic_cast<const data::IOXMap*>(value)) {
    return data::Format(kAutoRelease, "a map of %d entries", map->Count());
  }
  return data::Literal("a value of an unknown kind");
}

data::IOXList* ErrorRecord(data::IOXString* reason, data::IOXString* why) {
  IOXType* elements[2] = {
      data::NewInt(kAutoRelease, static_cast<int32_t>(kResponseError)),
      data::NewMap(kAutoRelease, data::Literal("errReason"),
                   reason != nullptr ? WithoutAddresses(reason) : data::Literal("kUnknown"),
                   data::Literal("errWhy"), WithoutAddresses(why), nullptr)};
  return data::NewList(kAutoRelease, 2, elements);
}

data::IOXList* ResultRecord(data::IOXMap* results) {
  IOXType* elements[2] = {
      data::NewInt(kAutoRelease, static_cast<int32_t>(kResponseResult)),
      results != nullptr ? static_cast<IOXType*>(results) : data::NewMap(kAutoRelease, nullptr)};
  return data::NewList(kAutoRelease, 2, elements);
}

bool IsRefusal(const base::IOXException& exception) noexcept {
  return dynamic_cast<const base::OXIllegalArgument*>(&exception) != nullptr ||
         dynamic_cast<const base::OXNullPtr*>(&exception) != nullptr;
}

bool IsStreamFailure(const base::IOXException& exception) noexcept {
  return dynamic_cast<const io::OXEndOfFile*>(&exception) != nullptr ||
         dynamic_cast<const io::OXTimeOut*>(&exception) != nullptr ||
         dynamic_cast<const system::OXSysError*>(&exception) != nullptr ||
         dynamic_cast<const base::OXOutOfMemory*>(&exception) != nullptr ||
         dynamic_cast<const base::OXIllegalState*>(&exception) != nullptr;
}

}  // namespace oxcore::ncomm::detail
