// Text: the literal cache, formatting, the log and the UTF-8 encoding.
#include <cstdint>
#include <vector>

#include "bench/loop.h"
#include "bench/support.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/impl/format.h"
#include "oxcore/util/encoding.h"
#include "oxcore/util/log.h"

namespace {

using namespace oxcore;

// Measures the library's text work one operation at a time: finding existing literals, formatting,
// appending to builders, logging to a null channel and converting UTF-8. Inputs are built before
// loop.Run, so only the lambda repeats, and several bodies state how many allocations one
// operation may cost. The literal, format and log bodies share this text and so work on the same
// message. The encode and decode bodies first convert the sample from MakeText once and compare
// both counts with it, ending in loop.Fail instead of a time when they differ.
constexpr char kMessage[] = "Index out of bounds %d  [%d:%d]";

OXBENCH(LiteralLookupKey, "Literal/lookup existing key", 2000000) {
  data::Literal("taskname");  // present from now on
  loop.ExpectAllocsPerOp(0);
  loop.Run([] {
    data::IOXString* literal = data::Literal("taskname");
    oxbench::DoNotOptimize(literal);
  });
}

OXBENCH(LiteralLookupMessage, "Literal/lookup existing message text", 2000000) {
  // Called once before the run, so the lambda finds an entry that is already there; a first
  // insertion does not belong to a lookup.
  data::Literal(kMessage);
  loop.ExpectAllocsPerOp(0);
  loop.Run([] {
    data::IOXString* literal = data::Literal(kMessage);
    oxbench::DoNotOptimize(literal);
  });
}

// A typical message costs exactly its result string.
OXBENCH(FormatMessage, "Format/\"Index out of bounds %d  [%d:%d]\"", 200000) {
  int32_t index = 0;
  loop.ExpectAllocsPerOp(1);
  loop.Run([&index] {
    data::UTF16String* text = data::Format(kMessage, index, 0, 10);
    oxbench::DoNotOptimize(text);
    // The string returned by Format belongs to the caller. Without this release, memory would grow
    // with the iteration count.
    Release(text);
    // The mask wraps 1023 back to 0, so the index takes one to four digits and the text's length
    // varies.
    index = (index + 1) & 1023;
  });
}

// One unit at a time into a new builder, through the appender slot: 1000 units per operation,
// past the inline array (so the heap growth is part of it, as push_back's is).
OXBENCH(AppendOneUnit, "Builder/AppendChars one unit", 40000) {
  loop.SetItemsPerOp(1000, "units");
  loop.Run([] {
    impl::UTF16BuilderT<255> builder;
    for (int i = 0; i < 1000; ++i) {
      // The low four bits of i cycle through 'a' to 'p'.
      const unichar unit = static_cast<unichar>(u'a' + (i & 15));
      builder.AppendChars(&unit, 1);
      oxbench::ClobberMemory();
    }
    oxbench::DoNotOptimize(builder.Data());
  });
}

OXBENCH(AppendFormatInt, "Format/AppendFormat \"%d \"", 5000000) {
  impl::UTF16BuilderT<255> builder;
  impl::UTF16Builder* out = &builder;
  int32_t value = 0;
  loop.ExpectAllocsPerOp(0);
  loop.Run([out, &value] {
    // Emptying the one builder before each append keeps the text a few units long, which the
    // expectation of zero allocations relies on.
    out->Clear();
    out->AppendFormat("%d ", value);
    oxbench::ClobberMemory();
    // The arithmetic is unsigned because it is meant to wrap, which would be undefined for
    // int32_t. From 0 the values run 12345, 98760, 703665 and so on, and later ones turn negative
    // as well.
    value = static_cast<int32_t>(static_cast<uint32_t>(value) * 7u + 12345u);  // all lengths
  });
}

// Sets the log's level for the scope and writes to a channel of the caller's choice.
class LogSetup {
 public:
  // Saves the level before changing it, so the destructor can put it back. A null channel leaves
  // the log's channel as it is.
  LogSetup(int32_t level, io::IOXChannel* channel)
      : log_(util::StdStreamLog::Instance()), level_(log_->GetLevel()) {
    log_->SetLevel(level);
    if (channel != nullptr) log_->SetChannel(channel);
  }
  // Sets the channel to null, not to the one in use before, and then restores the saved level.
  ~LogSetup() {
    log_->SetChannel(nullptr);
    log_->SetLevel(level_);
  }
  LogSetup(const LogSetup&) = delete;
  LogSetup& operator=(const LogSetup&) = delete;

 private:
  // Must stay declared before level_: members are initialised in declaration order, and level_ is
  // read through this pointer.
  util::StdStreamLog* log_;
  int32_t level_;
};

OXBENCH(LogFiltered, "Log/message above the level (filtered)", 20000000) {
  Ref<oxbench::NullChannel> sink = Ref<oxbench::NullChannel>::Adopt(oxbench::NullChannel::New());
  // Declared after sink, so it is destroyed first and the log lets go of the channel while sink
  // still holds it.
  LogSetup setup(util::kLogInfo, sink.get());
  loop.ExpectAllocsPerOp(0);
  loop.Run([] { util::LogMessage(util::kLogDebug, kMessage, 12, 0, 10); });
  // Any byte in the sink means that the level check let a message through, so the time would not
  // be that of filtering.
  if (sink->BytesWritten() != 0) loop.Fail("a filtered message was written");
}

OXBENCH(LogWritten, "Log/message written to a null channel", 50000) {
  Ref<oxbench::NullChannel> sink = Ref<oxbench::NullChannel>::Adopt(oxbench::NullChannel::New());
  LogSetup setup(util::kLogInfo, sink.get());
  loop.ExpectAllocsPerOp(0);
  loop.Run([] { util::LogMessage(util::kLogInfo, kMessage, 12, 0, 10); });
  const uint64_t iterations = loop.Result().iterations;
  // Guards the division below, which is an integer one: the note gives whole bytes per line.
  if (iterations > 0) {
    loop.SetNote(std::to_string(sink->BytesWritten() / iterations) + " bytes/line");
  }
}

using oxbench::MakeText;
using oxbench::Text1K;

void EncodeBody(oxbench::Loop& loop, bool ascii) {
  const Text1K text = MakeText(ascii);
  // Allocated once and overwritten by each call, so the output buffer adds nothing to the
  // allocation count.
  std::vector<uint8_t> out(4096);
  const int32_t count = static_cast<int32_t>(text.units.size());
  const util::IOXEncoding* utf8 = util::UTF8::Instance();
  int32_t written = 0;
  // The return value must equal the number of units given, and written the number of bytes in the
  // sample, so a partial conversion is never timed.
  if (utf8->Encode(text.units.data(), count, 0, out.data(), 4096, &written) != count ||
      written != static_cast<int32_t>(text.bytes.size())) {
    loop.Fail("UTF-8 encoding of the sample failed");
    return;
  }
  loop.ExpectAllocsPerOp(0);
  loop.SetBytesPerOp(static_cast<double>(text.bytes.size()));
  loop.SetNote(std::to_string(text.units.size()) + " units -> " +
               std::to_string(text.bytes.size()) + " bytes");
  loop.Run([&] {
    int32_t n = 0;
    utf8->Encode(text.units.data(), count, 0, out.data(), 4096, &n);
    oxbench::DoNotOptimize(n);
    oxbench::ClobberMemory();
  });
}

void DecodeBody(oxbench::Loop& loop, bool ascii) {
  const Text1K text = MakeText(ascii);
  std::vector<unichar> out(2048);
  const int32_t count = static_cast<int32_t>(text.bytes.size());
  const util::IOXEncoding* utf8 = util::UTF8::Instance();
  int32_t written = 0;
  if (utf8->Decode(text.bytes.data(), count, out.data(), 2048, &written) != count ||
      written != static_cast<int32_t>(text.units.size())) {
    loop.Fail("UTF-8 decoding of the sample failed");
    return;
  }
  loop.ExpectAllocsPerOp(0);
  loop.SetBytesPerOp(static_cast<double>(count));
  loop.Run([&] {
    int32_t n = 0;
    utf8->Decode(text.bytes.data(), count, out.data(), 2048, &n);
    oxbench::DoNotOptimize(n);
    oxbench::ClobberMemory();
  });
}

OXBENCH(EncodeAscii, "UTF-8/encode 1 KB ASCII", 50000) { EncodeBody(loop, true); }
OXBENCH(EncodeMixed, "UTF-8/encode 1 KB mixed", 50000) { EncodeBody(loop, false); }
OXBENCH(DecodeAscii, "UTF-8/decode 1 KB ASCII", 50000) { DecodeBody(loop, true); }
OXBENCH(DecodeMixed, "UTF-8/decode 1 KB mixed", 50000) { DecodeBody(loop, false); }

// Bytes to a new string object: the decoding plus the string's allocation.
OXBENCH(StringFromBytes, "UTF-8/StringFromBytes 1 KB mixed", 20000) {
  const Text1K text = MakeText(false);
  const int32_t count = static_cast<int32_t>(text.bytes.size());
  loop.SetBytesPerOp(static_cast<double>(count));
  loop.Run([&] {
    data::UTF16String* string =
        data::StringFromBytes(text.bytes.data(), count, util::UTF8::Instance());
    oxbench::DoNotOptimize(string);
    Release(string);
  });
}

}  // namespace
