// The text forms of the tools, the parameter forms of nccall and the progress view, as units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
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
#include "tools/common/call_arguments.h"
#include "tools/common/forms.h"
#include "tools/common/progress.h"

namespace oxcore {
namespace {

using oxtools::Json;

// Checks the tools' text conversions inside one process: base64, dates and doubles, then readable
// text and typed JSON, then nccall's parameters, command lines and result lines, and last the
// progress bar. Many tests walk a table of inputs and expected results. Refusals are checked by
// exception type, or by exact message where the wording matters. Tests that build oxcore values
// open an AutoReleaseScope first, because Str, EveryKind and Nested return autoreleased objects.
IOXType* Str(const char* text) { return oxtools::StringOfUtf8(text); }

// One value of every kind, nested ones included (autoreleased).
data::IOXMap* EveryKind() {
  // Four bytes leave one over after the first group of three, so the base64 needs padding: 00 01
  // 02 gives AAEC and FF gives /w==.
  const uint8_t bytes[] = {0, 1, 2, 0xFF};
  // The integer key 7 cannot name a JSON member, which forces the $map form with its key and value
  // pairs.
  data::MutableMap* nonStringKeys = data::NewMutableMap(kAutoRelease, 2);
  nonStringKeys->PutIfAbsent(data::NewInt(kAutoRelease, int32_t{7}), Str("seven"));
  // A real key that looks like the tag for bytes. Written as a plain object, this entry would be
  // read back as tagged data.
  data::MutableMap* dollarKey = data::NewMutableMap(kAutoRelease, 1);
  dollarKey->PutIfAbsent(Str("$data"), Str("not data"));
  IOXType* items[] = {data::NewInt(kAutoRelease, int32_t{1}), Str("two"), data::Nil::Instance()};
  // Keys and values alternate, and the closing nullptr ends the list; an empty map is the nullptr
  // alone. A new entry goes in as a pair before it, and the integers on both sides of the 32-bit
  // range should stay.
  return data::NewMap(
      kAutoRelease, Str("int"), data::NewInt(kAutoRelease, int64_t{-42}), Str("big"),
      data::NewInt(kAutoRelease, int64_t{5000000000}), Str("max"),
      data::NewInt(kAutoRelease, std::numeric_limits<int64_t>::max()), Str("double"),
      data::NewDouble(kAutoRelease, 2.5), Str("whole"), data::NewDouble(kAutoRelease, 3.0),
      Str("nan"), data::NewDouble(kAutoRelease, std::numeric_limits<double>::quiet_NaN()),
      Str("inf"), data::NewDouble(kAutoRelease, -std::numeric_limits<double>::infinity()),
      Str("yes"), data::Bool::Instance(true), Str("none"), data::Nil::Instance(), Str("text"),
      Str("h\u00e9 \"q\"\n"), Str("blob"), data::NewData(kAutoRelease, bytes, 4), Str("when"),
      util::NewDate(kAutoRelease, 1798711200.25), Str("list"), data::NewList(kAutoRelease, 3, items),
      Str("keys"), nonStringKeys, Str("dollar"), dollarKey, Str("empty"),
      data::NewMap(kAutoRelease, nullptr), nullptr);
}

TEST(ToolForms, Base64EncodesAndDecodesRfc4648AndRefusesOtherText) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The lengths one to four cover both paddings and none. The last case reaches the two digits
  // outside letters and numbers: 00 FF FE splits into 0, 15, 63 and 62, which is AP/+. Its length
  // is passed explicitly because a leading zero byte would otherwise end the string.
  const Case kCases[] = {{"", ""},       {"f", "Zg=="},       {"fo", "Zm8="},
                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const Case& c : kCases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(oxtools::EncodeBase64(bytes, c.bytes.size()), c.text);
    const oxtools::Bytes decoded = oxtools::DecodeBase64(c.text);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes) << c.text;
  }
  // In order: a length that is no multiple of four, one digit holding only six bits, padding
  // before the end, a trailing newline, a character outside the alphabet, and padding at the
  // start.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm*v", "=Zg="}) {
    EXPECT_THROW(oxtools::DecodeBase64(bad), oxtools::FormError) << bad;
  }
}

TEST(ToolForms, IsoDatesFormatInUtcAndParseWithFractionsAndOffsets) {
  struct Case {
    int64_t milliseconds;
    const char* text;
  };
  // The negative value must round down to the second before: -1 is 23:59:59 plus 999 ms, not
  // 00:00:00 minus one. Fractions appear only when they are not zero, and years outside 0000 to
  // 9999 take a sign, with 10000 written as +10000.
  const Case kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1798711200000, "2026-12-31T10:00:00Z"},
      {1798711200250, "2026-12-31T10:00:00.250Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62198755200000, "-0001-01-01T00:00:00Z"},
  };
  // Each row is used in both directions, so its text must be exactly what the formatter writes as
  // well as something the parser accepts.
  for (const Case& c : kCases) {
    EXPECT_EQ(oxtools::FormatIsoDate(c.milliseconds), c.text);
    EXPECT_EQ(oxtools::ParseIsoDate(c.text), c.milliseconds) << c.text;
  }
  // The offset is subtracted to reach UTC: 12:30 minus 02:30 is 10:00, and below 09:00 minus
  // -01:00 is 10:00 too.
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T12:30:00+02:30"), 1798711200000);
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T09:00:00-01:00"), 1798711200000);
  // Digits past the millisecond are rounded: 250.4 ms becomes 250, while 999.6 ms in the next line
  // becomes 1000 and carries into the following second.
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T10:00:00.2504Z"), 1798711200250);
  EXPECT_EQ(oxtools::ParseIsoDate("2026-12-31T10:00:00.9996Z"), 1798711201000);
  // The calendar is checked as well as the shape: month 13, 29 February in a common year and hour
  // 24 are refused. So are a missing time or zone, a blank for the T, a point without digits,
  // trailing text and a two-digit year.
  for (const char* bad : {"2026-12-31", "2026-12-31T10:00:00", "2026-13-01T00:00:00Z",
                          "2026-02-29T00:00:00Z", "2026-12-31T24:00:00Z", "2026-12-31 10:00:00Z",
                          "2026-12-31T10:00:00.Z", "2026-12-31T10:00:00Zx", "26-12-31T10:00:00Z"}) {
    EXPECT_THROW(oxtools::ParseIsoDate(bad), oxtools::FormError) << bad;
  }
}

TEST(ToolForms, DoublesShowTheShortestTextThatReadsBackWithAPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole double keeps its .0 so that it does not read back as an integer, and negative zero
  // keeps its sign. One third needs sixteen digits before it reads back as the same double.
  const Case kCases[] = {{2.5, "2.5"}, {1.0, "1.0"}, {-0.0, "-0.0"}, {0.1, "0.1"},
                         {1e300, "1e+300"}, {1.0 / 3, "0.3333333333333333"},
                         {std::numeric_limits<double>::quiet_NaN(), "nan"},
                         {-std::numeric_limits<double>::infinity(), "-inf"}};
  // Only the texts are compared, which lets NaN share the table although it is not equal to
  // itself.
  for (const Case& c : kCases) EXPECT_EQ(oxtools::FormatDouble(c.value), c.text);
}

TEST(ToolForms, ReadableTextShowsEveryKindInTheParameterNotation) {
  base::AutoReleaseScope pool;
  // A map inside a list inside a map, so that the expected text shows the indentation growing by
  // two blanks at each level.
  IOXType* inner[] = {Str("a"), data::NewMap(kAutoRelease, Str("k"), data::Nil::Instance(), nullptr)};
  data::IOXMap* map = data::NewMap(
      kAutoRelease, Str("plain.name-1"), data::NewList(kAutoRelease, 2, inner), Str("needs quotes"),
      data::Bool::Instance(false), nullptr);
  const std::string text = oxtools::TextOf(map);
  // The map's own order decides the lines' order.
  const std::string list = "[\n    \"a\"\n    {\n      k = null\n    }\n  ]";
  EXPECT_TRUE(text == "{\n  plain.name-1 = " + list + "\n  \"needs quotes\" = false\n}" ||
              text == "{\n  \"needs quotes\" = false\n  plain.name-1 = " + list + "\n}")
      << text;

  struct Case {
    IOXType* value;
    const char* text;
  };
  // These three bytes fill one base64 group exactly, so AAEC carries no padding.
  const uint8_t bytes[] = {0, 1, 2};
  const Case kCases[] = {
      {data::NewInt(kAutoRelease, int64_t{-42}), "-42"},
      {data::NewUint(kAutoRelease, uint64_t{18446744073709551615u}), "18446744073709551615"},
      {data::NewDouble(kAutoRelease, 2.0), "2.0"},
      {data::Bool::Instance(true), "true"},
      {data::Nil::Instance(), "null"},
      {Str("tab\there"), "\"tab\\there\""},
      {data::NewData(kAutoRelease, bytes, 3), "base64:AAEC"},
      {util::NewDate(kAutoRelease, 1798711200.0), "@2026-12-31T10:00:00Z"},
      {data::NewList(kAutoRelease, 0, nullptr), "[]"},
      {data::NewMap(kAutoRelease, nullptr), "{}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(oxtools::TextOf(c.value), c.text);
  // An integer key is shown bare. The string keys below are quoted because, left bare, true would
  // look like a boolean and 9lives starts with a digit, while plain.name-1 above needs no quotes.
  EXPECT_EQ(oxtools::KeyText(data::NewInt(kAutoRelease, int32_t{3})), "3");
  EXPECT_EQ(oxtools::KeyText(Str("true")), "\"true\"");
  EXPECT_EQ(oxtools::KeyText(Str("9lives")), "\"9lives\"");
}

TEST(ToolForms, TypedJsonCarriesEveryKindAndReadsBackEqual) {
  base::AutoReleaseScope pool;
  data::IOXMap* original = EveryKind();
  const Json json = oxtools::ToJson(original);
  EXPECT_EQ(json["blob"], Json({{"$data", "AAEC/w=="}}));
  EXPECT_EQ(json["when"], Json({{"$date", "2026-12-31T10:00:00.250Z"}}));
  EXPECT_EQ(json["nan"], Json({{"$double", "NaN"}}));
  EXPECT_EQ(json["inf"], Json({{"$double", "-Infinity"}}));
  // Json::array is spelled out because a braced list of pairs that each start with a string would
  // turn into an object. That matters for the next line, where the pair starts with "$data".
  EXPECT_EQ(json["keys"], Json({{"$map", Json::array({Json::array({7, "seven"})})}}));
  EXPECT_EQ(json["dollar"], Json({{"$map", Json::array({Json::array({"$data", "not data"})})}}));
  // 3.0 has to keep its point in the dumped text, or parsing it again would give an integer
  // instead of a double.
  EXPECT_EQ(oxtools::DumpJson(json["whole"]), "3.0");
  EXPECT_TRUE(json["big"].is_number_integer());
  EXPECT_EQ(json["max"].get<int64_t>(), std::numeric_limits<int64_t>::max());

  // Through the text as well, as the tools print and read it.
  IOXType* back = oxtools::FromJson(Json::parse(oxtools::DumpJson(json, 2)));
  EXPECT_TRUE(original->Equals(back)) << oxtools::TextOf(back);
}

TEST(ToolForms, MalformedTaggedJsonIsRefused) {
  base::AutoReleaseScope pool;
  // Each text is valid JSON, so the refusal comes from FromJson and not from the parser. The tags
  // carry a wrong type, bad content, a pair with one element or an unknown name; the two numbers
  // are 2^63 and 2^64 - 1, both above the signed 64-bit maximum.
  for (const char* bad : {R"({"$data": 1})", R"({"$data": "A"})", R"({"$date": "yesterday"})",
                          R"({"$double": "nope"})", R"({"$map": [[1]]})", R"({"$map": 3})",
                          R"({"$what": 1})", "9223372036854775808", "[18446744073709551615]"}) {
    EXPECT_THROW(oxtools::FromJson(Json::parse(bad)), oxtools::FormError) << bad;
  }
}

TEST(NccallParams, EveryValueFormGivesItsValue) {
  base::AutoReleaseScope pool;
  const std::string file = "nccall-param.bin";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // The length is given as a count because the third byte is zero: a string write would stop after
  // two bytes, and the test is that the file parameter keeps all four.
  std::fwrite("\x01\x02\x00\x03", 1, 4, out);
  std::fclose(out);
  const uint8_t fileBytes[] = {1, 2, 0, 3};
  const uint8_t shortBytes[] = {0, 1, 2};
  IOXType* listItems[] = {data::NewInt(kAutoRelease, int32_t{1}), Str("x")};

  struct Case {
    const char* text;
    bool json;
    IOXType* value;
  };
  // The flag chooses the notation: without it 42 is an integer by its look, with it the text is
  // JSON, so "42" in quotes stays a string. Text that only resembles a number falls back to a
  // string, as with 1.2.3, a lone minus sign and the capitalised Inf.
  const Case kCases[] = {
      {"42", false, data::NewInt(kAutoRelease, int32_t{42})},
      {"-7", false, data::NewInt(kAutoRelease, int32_t{-7})},
      {"9223372036854775807", false,
       data::NewInt(kAutoRelease, std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", false,
       data::NewInt(kAutoRelease, std::numeric_limits<int64_t>::min())},
      {"inf", false, data::NewDouble(kAutoRelease, std::numeric_limits<double>::infinity())},
      {"-inf", false, data::NewDouble(kAutoRelease, -std::numeric_limits<double>::infinity())},
      {"Inf", false, Str("Inf")},
      {"2.5", false, data::NewDouble(kAutoRelease, 2.5)},
      {"1e-3", false, data::NewDouble(kAutoRelease, 0.001)},
      {"true", false, data::Bool::Instance(true)},
      {"false", false, data::Bool::Instance(false)},
      {"null", false, data::Nil::Instance()},
      {"text with blanks", false, Str("text with blanks")},
      {"", false, Str("")},
      {"1.2.3", false, Str("1.2.3")},
      {"-", false, Str("-")},
      {"@2026-12-31T10:00:00Z", false, util::NewDate(kAutoRelease, 1798711200.0)},
      {"@file:nccall-param.bin", false, data::NewData(kAutoRelease, fileBytes, 4)},
      {"base64:AAEC", false, data::NewData(kAutoRelease, shortBytes, 3)},
      {"\"42\"", true, Str("42")},
      {"42", true, data::NewInt(kAutoRelease, int32_t{42})},
      {"[1, \"x\"]", true, data::NewList(kAutoRelease, 2, listItems)},
      {"{\"a\": null}", true, data::NewMap(kAutoRelease, Str("a"), data::Nil::Instance(), nullptr)},
      {"{\"$date\": \"2026-12-31T10:00:00Z\"}", true, util::NewDate(kAutoRelease, 1798711200.0)},
  };
  for (const Case& c : kCases) {
    IOXType* value = oxtools::ParamValue(c.text, c.json);
    EXPECT_TRUE(c.value->Equals(value)) << c.text << " gave " << oxtools::TextOf(value);
    // The same kind too: the wire form tells an integer from a string or a double.
    EXPECT_EQ(nctest::Serialized(value), nctest::Serialized(c.value)) << c.text;
  }
  // NaN equals nothing, itself included: its bytes tell.
  EXPECT_EQ(
      nctest::Serialized(oxtools::ParamValue("nan", false)),
      nctest::Serialized(data::NewDouble(kAutoRelease, std::numeric_limits<double>::quiet_NaN())));
  // Beyond the signed 64-bit range the wire would carry another number: refused, not wrapped.
  for (const char* bad : {"@2026-12-31", "@file:no-such-file", "base64:A", "99999999999999999999",
                          "9223372036854775808", "18446744073709551615", "-9223372036854775809",
                          "1e999"}) {
    EXPECT_THROW(oxtools::ParamValue(bad, false), oxtools::FormError) << bad;
  }
  // The JSON notation has the same integer range as the plain one, and in the next line broken
  // JSON also surfaces as a FormError, so a caller has one exception type to handle.
  EXPECT_THROW(oxtools::ParamValue("18446744073709551615", true), oxtools::FormError);
  EXPECT_THROW(oxtools::ParamValue("[1,", true), oxtools::FormError);
  std::remove(file.c_str());
}

TEST(NccallParams, CommandLinesAreParsedOrRefusedWithAUsageError) {
  // The key ends at the first equals sign, so c=x=y gives the key c and the text x=y, and := marks
  // the value as JSON. After CALL, --d=e names no known option and therefore counts as a
  // parameter.
  const oxtools::CallArguments all = oxtools::ParseCallArguments(
      {"--pipe", "P", "--timeout=2.5", "--json", "-q", "Call", "a=1", "b:=[2]", "c=x=y", "--d=e"});
  EXPECT_EQ(all.pipe, "P");
  EXPECT_EQ(all.timeout, 2.5);
  EXPECT_TRUE(all.json);
  EXPECT_TRUE(all.quiet);
  EXPECT_EQ(all.call, "Call");
  // Fatal on purpose: the lines below index into params and would read past its end if an entry
  // were lost.
  ASSERT_EQ(all.params.size(), 4u);
  EXPECT_EQ(all.params[1].key, "b");
  EXPECT_TRUE(all.params[1].json);
  EXPECT_EQ(all.params[2].key, "c");
  EXPECT_EQ(all.params[2].text, "x=y");
  EXPECT_EQ(all.params[3].key, "--d");

  // The double dash ends the options, which is how a call whose name starts with a dash can be
  // made.
  const oxtools::CallArguments defaults = oxtools::ParseCallArguments({"--", "-Odd"});
  EXPECT_EQ(defaults.call, "-Odd");
  EXPECT_EQ(defaults.timeout, oxtools::CallArguments::kDefaultTimeout);
  EXPECT_TRUE(oxtools::ParseCallArguments({"--help"}).help);

  // Covers no call at all, an unknown option, a value that is absent or empty, a timeout that is
  // negative or not a number, an unknown --json style, a parameter without an equals sign or
  // without a key, and an option given twice.
  const std::vector<std::vector<std::string>> kBad = {
      {},         {"--json"},           {"--bogus", "C"},     {"--pipe"},
      {"--pipe=", "C"},  {"--timeout", "-1", "C"}, {"--timeout", "soon", "C"}, {"--json=1", "C"},
      {"C", "novalue"},  {"C", "=1"},       {"--pipe", "a", "--pipe", "b", "C"}};
  for (const std::vector<std::string>& arguments : kBad) {
    // The empty command line has no first element, so the failure message must test for it before
    // indexing.
    EXPECT_THROW(oxtools::ParseCallArguments(arguments), oxtools::UsageError)
        << (arguments.empty() ? std::string("(none)") : arguments[0]);
  }
  base::AutoReleaseScope pool;
  // Duplicate keys are refused when the map is built. A bad value gets the same UsageError in the
  // next line, where ParamValue on its own throws FormError, so nccall reports both as mistakes on
  // the command line.
  EXPECT_THROW(oxtools::ParamsMap({{"a", "1", false}, {"a", "2", false}}), oxtools::UsageError);
  EXPECT_THROW(oxtools::ParamsMap({{"a", "@nope", false}}), oxtools::UsageError);
}

// Options after CALL are misplaced, -d may go either side, --json takes a style and --where a
// pipe name.
TEST(NccallParams, OptionsGoBeforeCallExceptTheDocument) {
  const oxtools::CallArguments document =
      oxtools::ParseCallArguments({"--json=short", "Call", "-d", "@p.json", "a=1"});
  EXPECT_TRUE(document.json);
  EXPECT_TRUE(document.jsonShort);
  EXPECT_TRUE(document.hasDocument);
  // The document text is kept as typed, with its @, and -d takes it as its own value: only a=1 is
  // left to count as a parameter.
  EXPECT_EQ(document.document, "@p.json");
  ASSERT_EQ(document.params.size(), 1u);
  EXPECT_TRUE(oxtools::ParseCallArguments({"-d", "-", "Call"}).hasDocument);
  EXPECT_FALSE(oxtools::ParseCallArguments({"--json=pretty", "Call"}).jsonShort);

  // --where needs no CALL. Its optional name fills the same field as --pipe, so giving both names
  // is a conflict, listed among the bad lines below.
  const oxtools::CallArguments where = oxtools::ParseCallArguments({"--where", "X"});
  EXPECT_TRUE(where.where);
  EXPECT_EQ(where.pipe, "X");
  EXPECT_EQ(oxtools::ParseCallArguments({"--pipe", "Y", "--where"}).pipe, "Y");

  // An option with a value is recognised here too: --timeout=3 has the shape key=value, but it
  // must not slip through as a parameter named --timeout.
  for (const char* misplaced : {"--json", "--json=short", "-q", "--timeout=3", "-x"}) {
    try {
      oxtools::ParseCallArguments({"Call", "a=1", misplaced});
      // Reached only if nothing was thrown. The try block replaces EXPECT_THROW because the
      // message itself is compared.
      ADD_FAILURE() << misplaced << " was taken";
    } catch (const oxtools::UsageError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("options go before CALL: '") + misplaced + "'");
    }
  }
  const std::vector<std::vector<std::string>> kBad = {
      {"Call", "-d"}, {"-d", "{}", "Call", "-d", "{}"}, {"--where", "X", "Y"},
      {"--pipe", "X", "--where", "Y"}, {"--json=long", "Call"}};
  for (const std::vector<std::string>& arguments : kBad) {
    EXPECT_THROW(oxtools::ParseCallArguments(arguments), oxtools::UsageError) << arguments.back();
  }
}

// A list nested `levels` deep around an integer.
IOXType* Nested(int levels) {
  IOXType* value = data::NewInt(kAutoRelease, int32_t{1});
  // The list is built from the old value before the variable is overwritten, so each round adds
  // one level around it: two levels give [[1]], and zero leave the bare integer.
  for (int i = 0; i < levels; ++i) value = data::NewList(kAutoRelease, 1, &value);
  return value;
}

TEST(NccallParams, TheDocumentGivesTheParamsAndValuesBeyondTheWireAreRefusedByName) {
  base::AutoReleaseScope pool;
  const std::string file = "nccall-document.json";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs(R"({"n": 42, "when": {"$date": "1970-01-01T00:00:01Z"}})", out);
  std::fclose(out);

  oxtools::CallArguments arguments = oxtools::ParseCallArguments({"Call", "-d", "@" + file, "s=x"});
  data::IOXMap* params = oxtools::ParamsMap(arguments, stdin);
  // The document's n and when are joined by s from the command line. The date one second after the
  // epoch shows that tagged values work inside a document.
  EXPECT_TRUE(params->Equals(
      data::NewMap(kAutoRelease, Str("n"), data::NewInt(kAutoRelease, int32_t{42}), Str("when"),
                   util::NewDate(kAutoRelease, 1.0), Str("s"), Str("x"), nullptr)))
      << oxtools::TextOf(params);
  // Standard input for "-".
  std::FILE* input = std::tmpfile();
  ASSERT_NE(input, nullptr);
  std::fputs(R"({"a": [1]})", input);
  // Going from writing to reading on one stream needs a reposition; it also puts the read back at
  // the start of the text.
  std::rewind(input);
  arguments = oxtools::ParseCallArguments({"Call", "-d", "-"});
  EXPECT_EQ(oxtools::ParamsMap(arguments, input)->Count(), 1);
  std::fclose(input);

  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // The document must be an object, be valid JSON and come from a readable file. In the last case
  // n is in the document and on the command line, which is refused instead of letting one of them
  // win.
  const Case kCases[] = {
      {{"Call", "-d", "[1]"}, "-d: the document is not a JSON object of parameters"},
      {{"Call", "-d", "{"}, "-d: not JSON: {"},
      {{"Call", "-d", "@no-such-file"}, "-d: cannot read file 'no-such-file'"},
      {{"Call", "-d", R"({"n": 1})", "n=2"}, "parameter 'n' given twice"},
  };
  for (const Case& c : kCases) {
    try {
      oxtools::ParamsMap(oxtools::ParseCallArguments(c.arguments), stdin);
      ADD_FAILURE() << c.message << ": taken";
    } catch (const oxtools::UsageError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  std::remove(file.c_str());

  // The request's list and its params map are two of the 512 levels the wire allows.
  arguments = oxtools::ParseCallArguments({"Call"});
  // 510 levels plus the two outer ones make exactly 512, so this is the deepest parameter allowed;
  // 511 would make 513.
  EXPECT_NO_THROW(oxtools::CheckWireLimits("deep", Nested(510)));
  try {
    oxtools::CheckWireLimits("deep", Nested(511));
    ADD_FAILURE() << "511 levels taken";
  } catch (const oxtools::UsageError& error) {
    EXPECT_EQ(std::string(error.what()),
              "parameter 'deep': lists and maps nested 511 levels deep; a parameter may nest at "
              "most 510 (a request 512)");
  }
}

// Each line nccall prints, typed back as the parameter it shows, gives the value that was
// printed; the lines come sorted by key, nested maps too.
TEST(NccallParams, ResultLinesTypeBackAsTheirValuesInKeyOrder) {
  base::AutoReleaseScope pool;
  data::IOXMap* sorted = Cast<data::IOXMap>(oxtools::SortedCopy(EveryKind()));
  const std::string lines = oxtools::ResultLines(sorted);
  std::vector<std::string> keys;
  size_t at = 0;
  // Each printed line must end in a newline, or the last one would be skipped and the count below
  // would show it. The text value holds a newline of its own, so it must be printed escaped to
  // stay on one line.
  for (size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = lines.substr(at, end - at);
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    const std::string key = line.substr(0, blank);
    // Four characters mark a JSON value and three a plain one. In "int = -42" the blank is at 3,
    // so the value starts at 6.
    const bool json = line.compare(blank, 4, " := ") == 0;
    ASSERT_TRUE(json || line.compare(blank, 3, " = ") == 0) << line;
    IOXType* typed = oxtools::ParamValue(line.substr(blank + (json ? 4 : 3)), json);
    IOXType* printed = sorted->Get(Str(key.c_str()));
    // Serialized bytes are compared instead of using Equals, so that a change of kind fails and
    // NaN can match.
    EXPECT_EQ(nctest::Serialized(typed), nctest::Serialized(printed)) << line;
    keys.push_back(key);
  }
  // Guards the loop itself: without the count, missing lines would go unnoticed.
  EXPECT_EQ(keys.size(), static_cast<size_t>(sorted->Count()));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(oxtools::DumpJson(oxtools::ToJson(oxtools::SortedCopy(data::NewMap(
                kAutoRelease, Str("b"),
                data::NewMap(kAutoRelease, Str("y"), Str("1"), Str("x"), Str("2"), nullptr),
                Str("a"), data::Nil::Instance(), nullptr)))),
            R"({"a":null,"b":{"x":"2","y":"1"}})");
}

TEST(NccallProgress, BarsAndPlainLinesShowTheClampedPercentAndASafeTaskName) {
  const std::string task = "copy";
  const std::string hostile = "a\x1b[2Jb\r";
  struct Case {
    const std::string* task;
    double progress;
    const char* bar;
    const char* plain;
  };
  // The bar has 24 cells and both figures are cut, not rounded: 0.999 fills 23 cells and shows
  // 99%, so 100% appears only at the end. Values outside 0 to 1 are clamped, and NaN counts as 0.
  // The escape and the carriage return in the last name become question marks, since a raw one
  // could move the cursor.
  const Case kCases[] = {
      {&task, 0.5, "copy [############------------]  50%", "progress: copy 50%\n"},
      {&task, 0.999, "copy [#######################-]  99%", "progress: copy 99%\n"},
      {nullptr, 1.5, "[########################] 100%", "progress: 100%\n"},
      {nullptr, -1, "[------------------------]   0%", "progress: 0%\n"},
      {&task, std::numeric_limits<double>::quiet_NaN(), "copy [------------------------]   0%",
       "progress: copy 0%\n"},
      {&hostile, 0.25, "a?[2Jb? [######------------------]  25%", "progress: a?[2Jb? 25%\n"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(oxtools::ProgressView::BarText(c.task, c.progress, 80), c.bar);
    EXPECT_EQ(oxtools::ProgressView::PlainLine(c.task, c.progress), c.plain);
  }
  // A long name is cut so the line keeps one column free.
  const std::string longName(100, 'n');
  const std::string cut = oxtools::ProgressView::BarText(&longName, 0.5, 60);
  EXPECT_EQ(cut.size(), 59u);
  // The bar and percent take 31 columns: 26 for the brackets and cells, 5 for the percent. Of the
  // 59 usable ones 28 remain, which hold 24 letters, the three dots and a blank.
  EXPECT_EQ(cut.substr(cut.size() - 31 - 4, 4), "... ");
  // Width is counted in characters, not bytes. Forty columns leave 8 for the name part: four
  // accented letters, three dots and a blank. Those letters take two bytes each, hence 12 bytes in
  // the comparison, and none of them is cut in half.
  const std::string accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(oxtools::ProgressView::BarText(&accents, 0, 40).substr(0, 12),
            "\u00e9\u00e9\u00e9\u00e9... ");
}

TEST(NccallProgress, ABarIsRedrawnInPlaceAndErasedAtTheEnd) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  oxtools::ProgressView view(out, true, 80);
  const std::string longer = "long task";
  const std::string shorter = "t";
  view.Report(&longer, 0.1);
  view.Report(&shorter, 0.2);
  view.Finish();
  std::rewind(out);
  std::string written;
  // An int holds the character so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) written += static_cast<char>(c);
  std::fclose(out);
  const std::string first = "long task [##----------------------]  10%";
  const std::string second = "t [####--------------------]  20%";
  // The first bar is 41 columns and the second 33, so eight blanks must cover the old tail. After
  // that, erasing 33 columns is enough, and the final carriage return leaves the cursor at the
  // start of an empty line.
  EXPECT_EQ(written, "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') +
                         "\r" + std::string(second.size(), ' ') + "\r");
}

}  // namespace
}  // namespace oxcore
