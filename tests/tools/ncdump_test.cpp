// The built ncdump: every type round trips bytes -> JSON -> bytes, the readable lines show every
// value's offset, a captured stream is split into its tag, handshakes and records, and malformed
// input gives the offset and what was expected there.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/process.h"
#include "tools/common/json_form.h"
#include "tools/common/scalar_forms.h"

#ifndef OXCORE_NCDUMP_EXE
#error "OXCORE_NCDUMP_EXE must name the built ncdump program"
#endif

namespace oxcore {
namespace {

using iotest::Bytes;
using iotest::Concat;
using iotest::Word;
using oxtools::Json;

constexpr double kLimit = 60.0;

IOXType* Str(const char* text) { return oxtools::StringOfUtf8(text); }

// Drops carriage returns so that one expected text fits platforms that end lines with \r\n. It is
// for text output only: in the bytes written by --encode, 0x0D can be part of a value.
std::string Clean(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

// Writes the bytes to a file of the test's working directory and returns its name.
std::string WriteFile(const std::string& name, const std::string& bytes) {
  std::FILE* out = std::fopen(name.c_str(), "wb");
  EXPECT_NE(out, nullptr) << name;
  // ASSERT_NE can't be used in a function that returns a value, so the failure is recorded above
  // and the function leaves before it would write to a null file.
  if (out == nullptr) return name;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return name;
}

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Checks only that the program ended. The exit code is left to the caller, since many tests expect
// a failure.
proctest::ProcessResult Ncdump(const std::vector<std::string>& arguments) {
  proctest::ProcessResult result = proctest::RunProcess(OXCORE_NCDUMP_EXE, arguments, kLimit);
  EXPECT_TRUE(result.finished) << "ncdump did not end";
  return result;
}

// One value of every wire type, and a list and a map holding more of them.
std::vector<Ref<IOXType>> EveryType() {
  const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  // Empty values inside a list: a mistake in a size of zero would shift whatever follows them.
  IOXType* nested[] = {data::NewDouble(kAutoRelease, -0.125), Str(""),
                       data::NewList(kAutoRelease, 0, nullptr)};
  // One key is an integer and the other a string. JSON objects allow string keys only, so this map
  // checks that the key's type survives the trip.
  data::MutableMap* keys = data::NewMutableMap(kAutoRelease, 2);
  keys->PutIfAbsent(data::NewInt(kAutoRelease, int32_t{1}), Str("one"));
  keys->PutIfAbsent(Str("two"), data::Bool::Instance(false));
  // The values sit at the edges of their types. The smallest int32 is written as a subtraction
  // because 2147483648 does not fit an int. Infinity has no JSON number, the int64 is too large
  // for 32 bits, and the date lies before 1970 with a fraction of a second. The objects are
  // autoreleased, so the caller opens an AutoReleaseScope first.
  IOXType* const values[] = {data::Nil::Instance(),
                             data::NewInt(kAutoRelease, int32_t{-2147483647 - 1}),
                             data::Bool::Instance(true),
                             data::NewDouble(kAutoRelease, 1.0),
                             data::NewDouble(kAutoRelease, std::numeric_limits<double>::infinity()),
                             Str("h\u00e9llo, w\u00f6rld"),
                             data::NewData(kAutoRelease, bytes, 5),
                             data::NewList(kAutoRelease, 3, nested),
                             keys,
                             data::NewInt(kAutoRelease, int64_t{-5000000000}),
                             util::NewDate(kAutoRelease, -2.001)};
  return std::vector<Ref<IOXType>>(std::begin(values), std::end(values));
}

TEST(Ncdump, EveryTypeRoundTripsThroughJsonToTheSameBytes) {
  base::AutoReleaseScope pool;
  const std::vector<Ref<IOXType>> values = EveryType();
  Bytes input;
  // Where each value starts in the joined input, taken before its bytes are appended. The dump
  // must report the same numbers.
  std::vector<size_t> offsets;
  for (const Ref<IOXType>& value : values) {
    offsets.push_back(input.size());
    const Bytes bytes = nctest::Serialized(value.get());
    input.insert(input.end(), bytes.begin(), bytes.end());
  }
  const std::string file = WriteFile("every-type.bin", AsText(input));

  const proctest::ProcessResult dumped = Ncdump({"--json", file});
  ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
  std::istringstream lines(Clean(dumped.out));
  std::string line;
  std::string encodeInput;
  size_t index = 0;
  while (std::getline(lines, line)) {
    // Stops before values and offsets are indexed past their end if the dump has more lines than
    // there were values. Too few lines are caught by the count after the loop.
    ASSERT_LT(index, values.size()) << line;
    const Json item = Json::parse(line);
    EXPECT_EQ(item["offset"], offsets[index]) << line;
    EXPECT_EQ(item["kind"], "value");
    // A value ends where the next one starts, and the last ends with the input, so the sizes must
    // cover the input without a gap.
    const size_t end = index + 1 < offsets.size() ? offsets[index + 1] : input.size();
    EXPECT_EQ(item["size"], end - offsets[index]) << line;
    // Compares with the value in the form AsRead gives it, not with the object that was
    // serialized.
    EXPECT_TRUE(oxtools::FromJson(item["value"])->Equals(nctest::AsRead(values[index].get())))
        << line;
    // The values are joined into one text with a newline after each, since --encode reads a
    // sequence of JSON values and not one enclosing array.
    encodeInput += oxtools::DumpJson(item["value"], 2) + "\n";
    ++index;
  }
  EXPECT_EQ(index, values.size());

  const proctest::ProcessResult encoded =
      Ncdump({"--encode", WriteFile("every-type.json", encodeInput)});
  ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
  // Compared without Clean, because each byte counts here, carriage returns included.
  EXPECT_EQ(encoded.out, AsText(input))
      << "bytes differ: " << iotest::Hex(Bytes(encoded.out.begin(), encoded.out.end()));
  std::remove(file.c_str());
  std::remove("every-type.json");
}

TEST(Ncdump, LinesShowTheOffsetTypeAndValueOfEveryNestedValue) {
  base::AutoReleaseScope pool;
  // The offsets expected below follow from the sizes. The list's id and count take 8 bytes, so
  // "Copy" starts at 0x08. Its id, length and text take 12, which puts the map at 0x14. The map's
  // own 8 put the key at 0x1c, the key's 12 put the date at 0x28, and the date's 12 put the next
  // top-level value at 0x34. The cast to int64_t is needed because an int can't be shifted by 40.
  IOXType* request[] = {Str("Copy"), data::NewMap(kAutoRelease, Str("when"),
                                                  util::NewDate(kAutoRelease, 1.5), nullptr)};
  const std::string file =
      WriteFile("lines.bin",
                AsText(Concat({nctest::Serialized(data::NewList(kAutoRelease, 2, request)),
                               nctest::Serialized(data::NewInt(kAutoRelease, int64_t{1} << 40))})));
  const proctest::ProcessResult dumped = Ncdump({file});
  EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
  EXPECT_EQ(Clean(dumped.out),
            "00000000  list 2\n"
            "00000008    [0] string \"Copy\"\n"
            "00000014    [1] map 1\n"
            "0000001c      key string \"when\"\n"
            "00000028      value date @1970-01-01T00:00:01.500Z\n"
            "00000034  int64 1099511627776\n");
  EXPECT_EQ(dumped.err, "");
  std::remove(file.c_str());
}

TEST(Ncdump, AStreamShowsTheTagTheHandshakesAndTheRecordsOfBothSides) {
  base::AutoReleaseScope pool;
  const Bytes client = Concat({nctest::ClientTag(), nctest::OwnHandshake(),
                               nctest::RequestRecord("QuitServer"), nctest::ClosingRecord()});
  // Holds an error as well as a result so that one stream shows each kind of server record.
  const Bytes server =
      Concat({nctest::StreamTag(300), nctest::Serialized(nctest::DefaultHandshakeReply()),
              nctest::Serialized(nctest::ProgressRecord(data::NewMap(
                  kAutoRelease, Str("progress"), data::NewDouble(kAutoRelease, 0.5), nullptr))),
              nctest::Serialized(nctest::ErrorRecord(data::NewMap(kAutoRelease, nullptr))),
              nctest::Serialized(nctest::ResultRecord(data::NewMap(kAutoRelease, nullptr)))});
  // The two sides are simply joined, so the second tag is what marks the start of the server's
  // part.
  const std::string file = WriteFile("stream.bin", AsText(Concat({client, server})));

  const proctest::ProcessResult dumped = Ncdump({"--stream", "--json", file});
  EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
  std::istringstream lines(Clean(dumped.out));
  std::string line;
  std::vector<std::string> kinds;
  while (std::getline(lines, line)) kinds.push_back(Json::parse(line)["kind"]);
  // The order matters as much as the names: after each tag comes a handshake, and only then the
  // records of that side.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tag", "handshake", "request", "closing", "tag",
                                             "handshake", "progress", "error", "result"}));
  EXPECT_EQ(
      Json::parse(Clean(dumped.out).substr(0, Clean(dumped.out).find('\n'))),
      Json({{"offset", 0}, {"size", 8}, {"kind", "tag"}, {"tag", "OXNC"}, {"protocol", 300}}));

  const proctest::ProcessResult text = Ncdump({"--stream", file});
  const std::string out = Clean(text.out);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The handshake
  // is at offset 8 because the tag takes 8 bytes.
  EXPECT_EQ(out.rfind("00000000  tag \"OXNC\" protocol 300\n00000008  handshake map 4\n", 0), 0u)
      << out;
  const std::string closing = "  closing null\n";
  EXPECT_NE(out.find(closing), std::string::npos) << out;
  std::remove(file.c_str());
}

TEST(Ncdump, MalformedInputGivesTheOffsetAndWhatWasExpectedAndExitsWithOne) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Options placed before the file name.
    std::vector<std::string> options;
    // All that standard error may hold, not just a part of it.
    const char* message;
  };
  // Each Word takes 4 bytes, which gives the offsets. In "unknown id", a complete int32 fills
  // bytes 0 to 7, so the bad id is at 8. In "short text", a length of 5 is padded to 8, but 3
  // bytes follow. In "negative count", the list's id and count, a null and the map's id fill 16
  // bytes, and 0xFFFFFFFF read as signed is -1. In "huge length", the error points at the length
  // itself, at 4, and not at the absent data.
  const Case kCases[] = {
      {"unknown id",
       Concat({Word(1), Word(7), Word(10)}),
       {},
       "ncdump: offset 8: expected a type id from 0 to 9, found 0x0000000A\n"},
      {"short int",
       Concat({Word(1), {0, 0}}),
       {},
       "ncdump: offset 4: expected 4 bytes of an int32, found only 2\n"},
      {"short text",
       Concat({Word(4), Word(5), iotest::Text("abc")}),
       {},
       "ncdump: offset 8: expected 8 bytes of text and pad, found only 3\n"},
      {"bad utf-8",
       Concat({Word(4), Word(2), {0xFF, 0xFE, 0, 0}}),
       {},
       "ncdump: offset 8: expected 2 bytes of UTF-8 text\n"},
      {"negative count",
       Concat({Word(6), Word(2), Word(0), Word(7), Word(0xFFFFFFFF)}),
       {},
       "ncdump: offset 16: expected a count of 0 or more, found -1\n"},
      {"list cut short",
       Concat({Word(6), Word(3), Word(0)}),
       {},
       "ncdump: offset 12: expected 4 bytes of a type id, found the end of the input\n"},
      {"huge length",
       Concat({Word(5), Word(0x7FFFFFFF)}),
       {},
       "ncdump: offset 4: expected a byte length of at most 268435456, found 2147483647\n"},
      {"no tag",
       Concat({Word(0)}),
       {"--stream"},
       "ncdump: offset 0: expected the stream tag \"OXNC\"\n"},
      {"empty stream",
       {},
       {"--stream"},
       "ncdump: offset 0: expected the stream tag \"OXNC\", found the end of the input\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(WriteFile("malformed.bin", AsText(c.bytes)));
    const proctest::ProcessResult dumped = Ncdump(arguments);
    EXPECT_EQ(dumped.exitCode, 1);
    EXPECT_EQ(Clean(dumped.err), c.message);
  }
  // Nesting beyond the serializer's limit.
  Bytes deep;
  // Each level is a list of one value and takes 8 bytes. The 513th list therefore starts at 512 *
  // 8 = 4096, the offset expected below. The input ends right after that list's count, so the
  // depth has to be refused before the missing element is noticed.
  for (int i = 0; i < 513; ++i) deep = Concat({deep, Word(6), Word(1)});
  const proctest::ProcessResult tooDeep = Ncdump({WriteFile("malformed.bin", AsText(deep))});
  EXPECT_EQ(tooDeep.exitCode, 1);
  EXPECT_EQ(Clean(tooDeep.err),
            "ncdump: offset 4096: expected at most 512 nested lists and maps\n");
  std::remove("malformed.bin");
}

TEST(Ncdump, EncodeRefusesMalformedJsonAndBadTagsWithTheOffset) {
  struct Case {
    const char* text;
    // Only the start of the message, since the parser's own wording may follow.
    const char* message;
  };
  // Offsets count characters of the whole text, not of the current value. In "1 [2, x]" the x is
  // character 6, and in the second case the object starts at 5, after "null" and a space.
  // 9223372036854775808 is 2^63, one more than the largest int64.
  const Case kCases[] = {
      {"1 [2, x]", "ncdump: offset 6: expected JSON: "},
      {"null {\"$date\": \"soon\"}", "ncdump: value at offset 5: not an ISO 8601 date"},
      // Numbers JSON can write but neither a double nor the wire's integers hold.
      {"[1] 1e999", "ncdump: value at offset 4: number overflow parsing '1e999'"},
      {"9223372036854775808",
       "ncdump: value at offset 0: integer out of the signed 64-bit range: 9223372036854775808"},
  };
  for (const Case& c : kCases) {
    const proctest::ProcessResult encoded = Ncdump({"--encode", WriteFile("bad.json", c.text)});
    EXPECT_EQ(encoded.exitCode, 1) << c.text;
    EXPECT_EQ(Clean(encoded.err).rfind(c.message, 0), 0u) << encoded.err;
    // The JSON library opens its exception texts with this tag, which must not reach the user.
    EXPECT_EQ(encoded.err.find("[json.exception"), std::string::npos) << encoded.err;
    // Three of the texts begin with a valid value, yet nothing may be written: a failure gives no
    // partial output.
    EXPECT_EQ(encoded.out, "");
  }
  std::remove("bad.json");
}

TEST(Ncdump, ReadsStandardInputAndRefusesBadCommandLines) {
  // Standard input is the null device here: no values, and no stream tag either.
  const proctest::ProcessResult empty = Ncdump({});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  // The same empty input is an error with --stream, because a stream must open with its tag. The
  // "-" stands for standard input.
  EXPECT_EQ(Ncdump({"--stream", "-"}).exitCode, 1);

  // An unknown option, two files, and two options that exclude each other. These exit with 2,
  // which sets a wrong command line apart from bad input or a missing file, both 1.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"a", "b"}, {"--encode", "--json"}}) {
    const proctest::ProcessResult bad = Ncdump(arguments);
    EXPECT_EQ(bad.exitCode, 2) << arguments[0];
    EXPECT_NE(Clean(bad.err).find("usage: ncdump [--json] [--stream] [FILE]\n"), std::string::npos);
  }
  const proctest::ProcessResult missing = Ncdump({"no-such-file.bin"});
  EXPECT_EQ(missing.exitCode, 1);
  // Only the start is compared, because the reason after the colon comes from the system.
  EXPECT_EQ(Clean(missing.err).rfind("ncdump: cannot open 'no-such-file.bin': ", 0), 0u);
  // OXCORE_VERSION must be a string literal, as it is joined to its neighbours when compiled.
  EXPECT_EQ(Clean(Ncdump({"--version"}).out), "ncdump " OXCORE_VERSION "\n");
  EXPECT_NE(Clean(Ncdump({"--help"}).out).find("Exit status: 0 done, 1 malformed"),
            std::string::npos);
}

}  // namespace
}  // namespace oxcore
