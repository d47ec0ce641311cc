// nccall's command lines and the values of its parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/util/date.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/tools/form_values.h"
#include "tools/common/call_arguments.h"
#include "tools/common/scalar_forms.h"
#include "tools/common/text_form.h"

namespace oxcore {
namespace {

using formtest::Str;

// Each row is converted by ParamValue and checked twice, by Equals and by serialized bytes. The
// flag beside the text picks the reading: plain text goes through the command line's own value
// forms, while true means the text is JSON, so a quoted 42 is a string there and a bare 42 an
// integer in both.
TEST(NccallParams, EveryValueFormGivesItsValue) {
  // Must be open before the first kAutoRelease object is made and stay open past the loops, since
  // the expected values in the table are held by nothing else.
  base::AutoReleaseScope pool;
  const std::string file = "nccall-param.bin";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // Written by length because the third byte is zero: a string write such as fputs would stop
  // after two bytes, and the file would no longer match fileBytes.
  std::fwrite("\x01\x02\x00\x03", 1, 4, out);
  std::fclose(out);
  const uint8_t fileBytes[] = {1, 2, 0, 3};
  // What AAEC decodes to: the sextets 0, 0, 4, 2 join into 24 bits that split into the bytes 0, 1,
  // 2.
  const uint8_t shortBytes[] = {0, 1, 2};
  IOXType* listItems[] = {data::NewInt(kAutoRelease, int32_t{1}), Str("x")};

  struct Case {
    const char* text;
    bool json;
    IOXType* value;
  };
  // Near misses sit next to the forms they resemble: inf is a double but Inf stays text, and 1.2.3
  // and a lone minus are text as well. The two integer limits are the last values accepted; their
  // neighbours are refused further down. The date 1798711200 counts seconds from 1970 in UTC,
  // 20818 days and 10 hours.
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
  for (const char* bad :
       {"@2026-12-31", "@file:no-such-file", "base64:A", "99999999999999999999",
        "9223372036854775808", "18446744073709551615", "-9223372036854775809", "1e999"}) {
    // The bad forms throw instead of falling back to a string as 1.2.3 does. 9223372036854775808
    // is one above the signed maximum and -9223372036854775809 one below the minimum; 1e999 is
    // beyond the finite doubles and does not turn into inf; a single base64 character carries only
    // 6 bits, less than one byte.
    EXPECT_THROW(oxtools::ParamValue(bad, false), oxtools::FormError) << bad;
  }
  // 2^64 - 1 still fits an unsigned 64-bit integer, so the range rule has to hold for JSON numbers
  // too, not only for plain text.
  EXPECT_THROW(oxtools::ParamValue("18446744073709551615", true), oxtools::FormError);
  // Broken JSON surfaces as FormError as well, so callers of ParamValue have one exception type to
  // handle for both readings.
  EXPECT_THROW(oxtools::ParamValue("[1,", true), oxtools::FormError);
  // Removed only now because the table's @file row reads it by this relative name during the loop.
  std::remove(file.c_str());
}

TEST(NccallParams, CommandLinesAreParsedOrRefusedWithAUsageError) {
  // Shows both ways to give an option its value, as the next argument or after an equals sign.
  // Past Call, := marks a JSON value, c=x=y splits at its first equals sign into c and x=y, and
  // --d=e is a parameter whose key keeps its dashes.
  const oxtools::CallArguments all = oxtools::ParseCallArguments(
      {"--pipe", "P", "--timeout=2.5", "--json", "-q", "Call", "a=1", "b:=[2]", "c=x=y", "--d=e"});
  EXPECT_EQ(all.pipe, "P");
  EXPECT_EQ(all.timeout, 2.5);
  EXPECT_TRUE(all.json);
  EXPECT_TRUE(all.quiet);
  EXPECT_EQ(all.call, "Call");
  // Asserted, not just expected: the indexed reads below would run past the end of a shorter
  // vector.
  ASSERT_EQ(all.params.size(), 4u);
  EXPECT_EQ(all.params[1].key, "b");
  EXPECT_TRUE(all.params[1].json);
  EXPECT_EQ(all.params[2].key, "c");
  EXPECT_EQ(all.params[2].text, "x=y");
  EXPECT_EQ(all.params[3].key, "--d");

  // The double dash ends the options, which lets a call name itself begin with a dash.
  const oxtools::CallArguments defaults = oxtools::ParseCallArguments({"--", "-Odd"});
  EXPECT_EQ(defaults.call, "-Odd");
  EXPECT_EQ(defaults.timeout, oxtools::CallArguments::kDefaultTimeout);
  // Help is accepted without a CALL, whereas --json alone is refused below for lacking one.
  EXPECT_TRUE(oxtools::ParseCallArguments({"--help"}).help);

  const std::vector<std::vector<std::string>> kBad = {{},
                                                      {"--json"},
                                                      {"--bogus", "C"},
                                                      {"--pipe"},
                                                      {"--pipe=", "C"},
                                                      {"--timeout", "-1", "C"},
                                                      {"--timeout", "soon", "C"},
                                                      {"--json=1", "C"},
                                                      {"C", "novalue"},
                                                      {"C", "=1"},
                                                      {"--pipe", "a", "--pipe", "b", "C"}};
  for (const std::vector<std::string>& arguments : kBad) {
    // The empty command line is itself a case, so the message must not read arguments[0]
    // unchecked.
    EXPECT_THROW(oxtools::ParseCallArguments(arguments), oxtools::UsageError)
        << (arguments.empty() ? std::string("(none)") : arguments[0]);
  }
  base::AutoReleaseScope pool;
  // Repeated keys are found when the map is built, not left to the last one winning. The next line
  // shows that ParamsMap reports an unusable value as UsageError, while ParamValue called directly
  // reports FormError.
  EXPECT_THROW(oxtools::ParamsMap({{"a", "1", false}, {"a", "2", false}}), oxtools::UsageError);
  EXPECT_THROW(oxtools::ParamsMap({{"a", "@nope", false}}), oxtools::UsageError);
}

// Options after CALL are misplaced, -d may go either side, --json takes a style and --where a
// pipe name.
TEST(NccallParams, OptionsGoBeforeCallExceptTheDocument) {
  // The -d after Call consumes @p.json, which therefore does not count as a parameter. Parsing
  // keeps the document as raw text: no such file exists here, and it is opened only when ParamsMap
  // runs.
  const oxtools::CallArguments document =
      oxtools::ParseCallArguments({"--json=short", "Call", "-d", "@p.json", "a=1"});
  EXPECT_TRUE(document.json);
  EXPECT_TRUE(document.jsonShort);
  EXPECT_TRUE(document.hasDocument);
  EXPECT_EQ(document.document, "@p.json");
  ASSERT_EQ(document.params.size(), 1u);
  EXPECT_TRUE(oxtools::ParseCallArguments({"-d", "-", "Call"}).hasDocument);
  EXPECT_FALSE(oxtools::ParseCallArguments({"--json=pretty", "Call"}).jsonShort);

  // With --where the lone positional argument is the pipe name rather than a CALL, so it lands in
  // pipe. Giving the name through --pipe works too, but giving both is refused below.
  const oxtools::CallArguments where = oxtools::ParseCallArguments({"--where", "X"});
  EXPECT_TRUE(where.where);
  EXPECT_EQ(where.pipe, "X");
  EXPECT_EQ(oxtools::ParseCallArguments({"--pipe", "Y", "--where"}).pipe, "Y");

  for (const char* misplaced : {"--json", "--json=short", "-q", "--timeout=3", "-x"}) {
    try {
      oxtools::ParseCallArguments({"Call", "a=1", misplaced});
      // Reached only if nothing was thrown. The try block stands in for EXPECT_THROW because the
      // exact message is checked too.
      ADD_FAILURE() << misplaced << " was taken";
    } catch (const oxtools::UsageError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("options go before CALL: '") + misplaced + "'");
    }
  }
  const std::vector<std::vector<std::string>> kBad = {{"Call", "-d"},
                                                      {"-d", "{}", "Call", "-d", "{}"},
                                                      {"--where", "X", "Y"},
                                                      {"--pipe", "X", "--where", "Y"},
                                                      {"--json=long", "Call"}};
  for (const std::vector<std::string>& arguments : kBad) {
    EXPECT_THROW(oxtools::ParseCallArguments(arguments), oxtools::UsageError) << arguments.back();
  }
}

// A list nested `levels` deep around an integer.
IOXType* Nested(int levels) {
  IOXType* value = data::NewInt(kAutoRelease, int32_t{1});
  // Each round wraps the previous value in a one-element list: Nested(0) is the bare integer and
  // Nested(2) is [[1]]. The lists are autoreleased, so the caller needs an open pool.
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
  // The document's entries and the command line's s=x end up in one map, with the $date object
  // already turned into a date one second after the epoch.
  EXPECT_TRUE(params->Equals(
      data::NewMap(kAutoRelease, Str("n"), data::NewInt(kAutoRelease, int32_t{42}), Str("when"),
                   util::NewDate(kAutoRelease, 1.0), Str("s"), Str("x"), nullptr)))
      << oxtools::TextOf(params);
  // Standard input for "-".
  std::FILE* input = std::tmpfile();
  ASSERT_NE(input, nullptr);
  std::fputs(R"({"a": [1]})", input);
  // Puts the position back at the start; C also requires such a repositioning between writing and
  // reading the same stream.
  std::rewind(input);
  arguments = oxtools::ParseCallArguments({"Call", "-d", "-"});
  EXPECT_EQ(oxtools::ParamsMap(arguments, input)->Count(), 1);
  std::fclose(input);

  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case kCases[] = {
      {{"Call", "-d", "[1]"}, "-d: the document is not a JSON object of parameters"},
      {{"Call", "-d", "{"}, "-d: not JSON: {"},
      {{"Call", "-d", "@no-such-file"}, "-d: cannot read file 'no-such-file'"},
      {{"Call", "-d", R"({"n": 1})", "n=2"}, "parameter 'n' given twice"},
  };
  for (const Case& c : kCases) {
    try {
      // Parsing and map building share the try block, so a row passes whichever of the two steps
      // refuses it, as long as the message matches.
      oxtools::ParamsMap(oxtools::ParseCallArguments(c.arguments), stdin);
      ADD_FAILURE() << c.message << ": taken";
    } catch (const oxtools::UsageError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  std::remove(file.c_str());

  // The request's list and its params map are two of the 512 levels the wire allows.
  arguments = oxtools::ParseCallArguments({"Call"});
  // 510 levels plus the two outer ones make exactly 512, the deepest request accepted; 511 below
  // would make 513.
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

}  // namespace
}  // namespace oxcore
