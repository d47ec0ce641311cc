// The slots of the library's interfaces are where their headers number them: each interface's
// slots follow its base's in the order the headers give, IOXType's table being the destructor,
// Equals, Hash, Describe and Kind.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "oxcore/base/allocators.h"
#include "oxcore/base/exception.h"
#include "oxcore/base/object.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/mutable_string.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"
#include "oxcore/io/channel.h"
#include "oxcore/system/environment.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"

namespace oxcore {
namespace {

// The slot of a virtual member function, the destructor counting as slot 0. In the Itanium C++
// ABI (GCC and Clang on every target built here) a pointer to a virtual member function holds
// 1 + the byte offset of its entry in the table, and a virtual destructor takes the first two
// entries.
template <class Class, class Function>
std::ptrdiff_t SlotOf(Function Class::*member) {
  static_assert(std::is_function_v<Function>);
  static_assert(sizeof(member) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof(words));
  if ((words[0] & 1) == 0) return -1;  // not a virtual function
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)) - 1;
}

struct Interface {
  const char* name;
  std::ptrdiff_t first;               // the slot of its first operation
  std::vector<std::ptrdiff_t> slots;  // its operations, in the order its header numbers them
};

TEST(SlotOrderTest, EveryNumberedSlotIsWhereItsHeaderSays) {
  using namespace data;
  using Getter = IOXString* (system::IOXEnvironment::*)();
  const Interface interfaces[] = {
      {"IOXType",
       1,
       {SlotOf(&IOXType::Equals), SlotOf(&IOXType::Hash), SlotOf(&IOXType::Describe),
        SlotOf(&IOXType::Kind)}},
      {"IOXCloning", 5, {SlotOf(&util::IOXCloning::Copy)}},
      {"IOXString",
       6,
       {SlotOf(&IOXString::UTF8String), SlotOf(&IOXString::Length),
        SlotOf(static_cast<void (IOXString::*)(unichar*, int32_t, int32_t) const>(
            &IOXString::GetChars)),
        SlotOf(&IOXString::CharAt), SlotOf(&IOXString::WCString), SlotOf(&IOXString::Chars),
        SlotOf(&IOXString::Encode), SlotOf(&IOXString::GetCString), SlotOf(&IOXString::CString)}},
      {"IOXMutableString",
       15,
       {SlotOf(&IOXMutableString::AppendBytes), SlotOf(&IOXMutableString::AppendFormatV),
        SlotOf(&IOXMutableString::InsertChars), SlotOf(&IOXMutableString::InsertWCString),
        SlotOf(static_cast<IOXMutableString* (IOXMutableString::*)(int32_t, const IOXString*,
                                                                   int32_t, int32_t)>(
            &IOXMutableString::InsertString)),
        SlotOf(static_cast<IOXMutableString* (IOXMutableString::*)(int32_t, const IOXString*)>(
            &IOXMutableString::InsertString)),
        SlotOf(&IOXMutableString::Delete), SlotOf(&IOXMutableString::Clear),
        SlotOf(&IOXMutableString::Trim), SlotOf(&IOXMutableString::Replace),
        SlotOf(&IOXMutableString::TakeString)}},
      {"IOXData", 6, {SlotOf(&IOXData::Bytes), SlotOf(&IOXData::Length)}},
      {"IOXIterator", 5, {SlotOf(&IOXIterator::HasNext), SlotOf(&IOXIterator::Next)}},
      {"IOXCollection",
       6,
       {SlotOf(&IOXCollection::Count), SlotOf(&IOXCollection::Iterator),
        SlotOf(&IOXCollection::GetValues), SlotOf(&IOXCollection::Contains),
        SlotOf(&IOXCollection::ContainsAll)}},
      {"IOXList",
       11,
       {SlotOf(static_cast<void (IOXList::*)(IOXType**, uint32_t, uint32_t) const>(
            &IOXList::GetValues)),
        SlotOf(&IOXList::Get)}},
      {"IOXMutableList",
       13,
       {SlotOf(&IOXMutableList::AddValues), SlotOf(&IOXMutableList::Insert),
        SlotOf(&IOXMutableList::Set), SlotOf(&IOXMutableList::RemoveRange)}},
      {"IOXMap",
       6,
       {SlotOf(&IOXMap::Count), SlotOf(&IOXMap::Get), SlotOf(&IOXMap::ContainsValue),
        SlotOf(&IOXMap::Iterator)}},
      {"IOXMap::Iterator", 5, {SlotOf(&MapIterator::HasNext), SlotOf(&MapIterator::Next)}},
      {"IOXMutableMap",
       10,
       {SlotOf(&IOXMutableMap::PutIfAbsent), SlotOf(&IOXMutableMap::Replace),
        SlotOf(&IOXMutableMap::Put), SlotOf(&IOXMutableMap::Remove),
        SlotOf(&IOXMutableMap::Clear)}},
      {"IOXNumber",
       5,
       {SlotOf(&IOXNumber::IntValue), SlotOf(&IOXNumber::UintValue), SlotOf(&IOXNumber::Int64Value),
        SlotOf(&IOXNumber::Uint64Value), SlotOf(&IOXNumber::DoubleValue), SlotOf(&IOXNumber::IsInt),
        SlotOf(&IOXNumber::IsUint), SlotOf(&IOXNumber::IsDouble), SlotOf(&IOXNumber::Is64Bit)}},
      {"IOXBool", 5, {SlotOf(&IOXBool::BoolValue)}},
      {"IOXDate", 5, {SlotOf(&util::IOXDate::Seconds), SlotOf(&util::IOXDate::Milliseconds)}},
      {"IOXEncoding", 5, {SlotOf(&util::IOXEncoding::Encode), SlotOf(&util::IOXEncoding::Decode)}},
      {"IOXLog",
       5,
       {SlotOf(&util::IOXLog::GetLevel), SlotOf(&util::IOXLog::SetLevel),
        SlotOf(&util::IOXLog::Log), SlotOf(&util::IOXLog::LogV)}},
      {"IOXAllocator",
       5,
       {SlotOf(&base::IOXAllocator::Allocate), SlotOf(&base::IOXAllocator::Free),
        SlotOf(&base::IOXAllocator::Reallocate)}},
      {"IOXEnvironment",
       5,
       {SlotOf(&system::IOXEnvironment::GetProcessId),
        SlotOf(&system::IOXEnvironment::RedirectStdin),
        SlotOf(&system::IOXEnvironment::RedirectStdout),
        SlotOf(&system::IOXEnvironment::RedirectStderr),
        SlotOf(&system::IOXEnvironment::GetArguments),
        SlotOf(static_cast<Getter>(&system::IOXEnvironment::GetExecutablePath)),
        SlotOf(&system::IOXEnvironment::GetVariable), SlotOf(&system::IOXEnvironment::SetVariable),
        SlotOf(&system::IOXEnvironment::GetVariables),
        SlotOf(static_cast<Getter>(&system::IOXEnvironment::GetWorkingDirectory)),
        SlotOf(&system::IOXEnvironment::SetWorkingDirectory),
        SlotOf(static_cast<Getter>(&system::IOXEnvironment::GetTempFolder)),
        SlotOf(static_cast<Getter>(&system::IOXEnvironment::GetNullDevice)),
        SlotOf(static_cast<Getter>(&system::IOXEnvironment::GetCurrentUserName)),
        SlotOf(static_cast<Getter>(&system::IOXEnvironment::GetHomeDirectory)),
        SlotOf(&system::IOXEnvironment::GetAppDataDirectory),
        SlotOf(&system::IOXEnvironment::GetTempDirectory)}},
      {"IOXChannel",
       5,
       {SlotOf(&io::IOXChannel::Read), SlotOf(&io::IOXChannel::Write),
        SlotOf(&io::IOXChannel::Flush), SlotOf(&io::IOXChannel::Close),
        SlotOf(&io::IOXChannel::GetHandle)}},
      // Not counted: the table is the destructor and these.
      {"IOXException",
       1,
       {SlotOf(&base::IOXException::Message), SlotOf(&base::IOXException::Trace),
        SlotOf(&base::IOXException::Log)}},
      {"IOXStringAppender",
       1,
       {SlotOf(&IOXStringAppender::AppendChars),
        SlotOf(static_cast<void (IOXStringAppender::*)(const IOXString*, int32_t, int32_t)>(
            &IOXStringAppender::AppendString)),
        SlotOf(&IOXStringAppender::AppendBytes), SlotOf(&IOXStringAppender::AppendASCII)}},
  };
  for (const Interface& interface : interfaces) {
    for (std::size_t k = 0; k < interface.slots.size(); ++k) {
      EXPECT_EQ(interface.slots[k], interface.first + static_cast<std::ptrdiff_t>(k))
          << interface.name << ", operation " << k;
    }
  }
}

}  // namespace
}  // namespace oxcore
