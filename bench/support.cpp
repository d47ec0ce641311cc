/*
 * In-memory channels and sample data for the benchmarks. The channels stand where a pipe or file
 * would: they discard, loop back, replay or copy bytes through plain memory, with positions that
 * wrap to the front so a benchmark can run on without growing a buffer. The sample makers build a
 * mixed map, a list of short strings, a byte pattern and a text in two encodings, each the same on
 * every run. None of the channels takes a lock.
 */
#include "bench/support.h"

#include <cstring>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "oxcore/util/encoding.h"

namespace oxbench {

NullChannel* NullChannel::New() { return new NullChannel(); }

int32_t NullChannel::Read(void*, int32_t) { return 0; }

int32_t NullChannel::Write(const void*, int32_t count) {
  // A negative count would become a huge number in the unsigned sum, so only positive ones are
  // added.
  if (count > 0) written_ += static_cast<uint64_t>(count);
  return count;
}

MemoryChannel* MemoryChannel::New() { return new MemoryChannel(); }

int32_t MemoryChannel::Read(void* buffer, int32_t count) {
  int32_t available = end_ - start_;
  int32_t n = count < available ? count : available;
  if (n <= 0) return 0;
  std::memcpy(buffer, bytes_ + start_, static_cast<std::size_t>(n));
  start_ += n;
  // Space comes back only here, once the reader has caught up; both positions then return to the
  // front.
  if (start_ == end_) start_ = end_ = 0;
  return n;
}

int32_t MemoryChannel::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // The check looks at the room behind end_, not at the bytes pending. After writing 40000 and
  // reading 30000, only 10000 are pending, yet a write of 30000 throws because 65536 - 40000
  // leaves 25536.
  if (count > kCapacity - end_) oxcore::base::ThrowIllegalState("MemoryChannel full");
  std::memcpy(bytes_ + end_, buffer, static_cast<std::size_t>(count));
  end_ += count;
  return count;
}

ReplayChannel* ReplayChannel::New(std::vector<uint8_t> stream) {
  return new ReplayChannel(std::move(stream));
}

int32_t ReplayChannel::Read(void* buffer, int32_t count) {
  if (count <= 0 || stream_.empty()) return 0;
  const std::size_t left = stream_.size() - at_;
  // A read stops at the end of the stream instead of wrapping within one call: with 10 bytes and
  // at_ at 8, a request for 5 gets 2, and the next read starts at byte 0.
  const std::size_t n =
      static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
  std::memcpy(buffer, stream_.data() + at_, n);
  at_ += n;
  // Wrapping at once keeps at_ below the size, so a non-empty stream never answers a positive
  // count with 0, which would read as its end.
  if (at_ == stream_.size()) at_ = 0;
  return static_cast<int32_t>(n);
}

int32_t ReplayChannel::Write(const void*, int32_t) {
  oxcore::base::ThrowIllegalState("ReplayChannel is read-only");
}

CopyChannel* CopyChannel::New(std::size_t capacity) { return new CopyChannel(capacity); }

int32_t CopyChannel::Read(void*, int32_t) { return 0; }

int32_t CopyChannel::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const auto n = static_cast<std::size_t>(count);
  // A write larger than the whole sink could not fit even at the front; ruling it out first makes
  // the rewind below sufficient.
  if (n > sink_.size()) oxcore::base::ThrowIllegalState("CopyChannel: write beyond its sink");
  // With a sink of 100 and at_ at 80, a write of 30 goes to the front and leaves at_ at 30; the
  // last 20 bytes stay as they were.
  if (n > sink_.size() - at_) at_ = 0;
  std::memcpy(sink_.data() + at_, buffer, n);
  at_ += n;
  written_ += n;
  return count;
}

oxcore::IOXType* NewRepresentativeValue() {
  using namespace oxcore;
  base::AutoReleaseScope pool;
  data::MutableList* items = data::NewMutableList(kAutoRelease, 50);
  for (int32_t i = 0; i < 50; ++i) {
    // Even places hold the strings item-0 to item-48, odd ones the integers 1037 (i = 1) to 2813
    // (i = 49).
    if (i % 2 == 0) {
      items->Add(data::Format(kAutoRelease, "item-%d", i));
    } else {
      items->Add(data::NewInt(kAutoRelease, int32_t{1000 + 37 * i}));
    }
  }
  const std::vector<uint8_t> payload = PatternBytes(1024);
  data::MutableMap* map = data::NewMutableMap(kAutoRelease, 20);
  const auto put = [map](const char* key, IOXType* value) {
    map->Put(data::Format(kAutoRelease, "%s", key), value);
  };
  put("name", data::Format(kAutoRelease, "%s", "fileoperationserver"));
  put("user", data::Format(kAutoRelease, "%s", "alice"));
  put("path", data::Format(kAutoRelease, "%s", "C:\\Users\\alice\\Documents"));
  put("status", data::Format(kAutoRelease, "%s", "ready"));
  put("kind", data::Format(kAutoRelease, "%s", "file"));
  put("version", data::NewInt(kAutoRelease, int32_t{300}));
  put("pid", data::NewInt(kAutoRelease, int32_t{4242}));
  put("count", data::NewInt(kAutoRelease, int32_t{170000}));
  put("flags", data::NewInt(kAutoRelease, int32_t{-5}));
  // This value, the offset of 2^40 and the serial all lie outside the 32-bit range, so they
  // exercise the 64-bit integer form.
  put("size", data::NewInt(kAutoRelease, int64_t{5000000000}));
  put("offset", data::NewInt(kAutoRelease, int64_t{1} << 40));
  put("serial", data::NewInt(kAutoRelease, int64_t{-9000000000}));
  put("ratio", data::NewDouble(kAutoRelease, 0.75));
  put("progress", data::NewDouble(kAutoRelease, 42.5));
  put("elapsed", data::NewDouble(kAutoRelease, 1234.5678));
  put("done", data::Bool::Instance(true));
  put("hidden", data::Bool::Instance(false));
  put("modified", util::NewDate(kAutoRelease, 1700000000.5));
  put("items", items);
  put("payload", data::NewData(kAutoRelease, payload.data(), static_cast<int32_t>(payload.size())));
  // The map is autoreleased, so the caller's reference has to be taken before the pool's scope
  // ends.
  return Retain(static_cast<IOXType*>(map));
}

namespace {

// Keeps everything written, in order.
class VectorChannel final : public oxcore::io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (count > 0) written.insert(written.end(), bytes, bytes + count);
    return count;
  }
  void Flush() override {}
  void Close() override {}
  oxcore::io::Handle GetHandle() const override { return oxcore::io::kInvalidHandle; }

  std::vector<uint8_t> written;
};

}  // namespace

std::vector<uint8_t> SerializedBytes(const oxcore::IOXType* value) {
  using namespace oxcore;
  base::AutoReleaseScope pool;
  Ref<VectorChannel> sink = Ref<VectorChannel>::Adopt(new VectorChannel());
  io::BufferedWriter* writer = io::BufferedWriter::Create(sink.get(), 8192);
  // Serializer::Create takes a reader as well; nothing is read here, and the sink would only
  // report the end of the stream.
  io::BufferedReader* reader = io::BufferedReader::Create(sink.get(), 8192);
  // The flush pushes the bytes still in the writer's buffer into the sink, so it must come before
  // the vector is moved out.
  io::Serializer::Create(reader, writer)->Serialize(value)->Flush();
  return std::move(sink->written);
}

oxcore::IOXType* NewShortStrings(int32_t count) {
  using namespace oxcore;
  data::MutableList* list = data::NewMutableList(count);
  for (int32_t i = 0; i < count; ++i) {
    // Without kAutoRelease the string is owned here and released right after the list has it, so
    // no pool fills up when count is large.
    data::UTF16String* text = data::Format("s-%d", i);
    list->Add(text);
    Release(text);
  }
  return list;
}

std::vector<uint8_t> PatternBytes(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  // The first term alone would repeat every 256 bytes; the shifted index makes blocks differ, so
  // byte 0 is 0 and byte 256 is 1.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return bytes;
}

namespace {

// Gives the UTF-8 length of the character starting at this unit: U+00FC takes 2 bytes, U+20AC
// takes 3. It must be called on a high surrogate, not on the low one after it.
int Utf8Length(const oxcore::unichar* unit) {
  if (*unit < 0x80) return 1;
  if (*unit < 0x800) return 2;
  if (*unit >= 0xD800 && *unit <= 0xDBFF) return 4;  // with the low surrogate that follows
  return 3;
}

}  // namespace

Text1K MakeText(bool ascii) {
  using oxcore::unichar;
  static const unichar kMixed[] =
      u"Gr\u00FC\u00DFe aus Z\u00FCrich \u2013 \u6771\u4EAC \u00B7 "
      u"na\u00EFve caf\u00E9 \u20AC 12 \U0001F600 ";
  static const unichar kPlain[] = u"The quick brown fox jumps over the lazy dog 0123456789. ";
  const unichar* pattern = ascii ? kPlain : kMixed;
  // The array size includes the terminating NUL, which must not become part of the text.
  const int32_t patternLength =
      static_cast<int32_t>((ascii ? sizeof kPlain : sizeof kMixed) / sizeof(unichar)) - 1;
  Text1K text;
  int32_t bytes = 0;
  for (int32_t i = 0;; i = (i + 1) % patternLength) {
    const int n = Utf8Length(pattern + i);
    // Stops before a character that would pass 1024 bytes, so none is cut. ASCII text reaches
    // exactly 1024, while mixed text may end up to 3 bytes short.
    if (bytes + n > 1024) break;
    text.units.push_back(pattern[i]);
    // The low surrogate goes along with the high one, and i skips it so that it is not counted as
    // a character of its own.
    if (n == 4) text.units.push_back(pattern[++i]);
    bytes += n;
  }
  text.bytes.resize(static_cast<std::size_t>(bytes));
  int32_t written = 0;
  oxcore::util::UTF8::Instance()->Encode(text.units.data(), static_cast<int32_t>(text.units.size()),
                                         0, text.bytes.data(), bytes, &written);
  text.bytes.resize(static_cast<std::size_t>(written));
  return text;
}

}  // namespace oxbench
