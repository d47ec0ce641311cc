/*
 * Turns the words of a command line into a CallArguments and that into the autoreleased map of
 * parameters for a request. ParseCallArguments sorts the words and checks their form, but keeps
 * each parameter as text. ParamsMap later converts the text through ParamValue, which is when
 * files, standard input and JSON are read. Every value passes CheckWireLimits before it enters the
 * map. Conversion errors start as FormError and are raised again as UsageError with the
 * parameter's key or "-d" in front, so the user sees which word was wrong.
 */
#include "tools/common/call_arguments.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/io/serializer.h"
#include "oxcore/util/date.h"
#include "tools/common/json_form.h"

namespace oxtools {

using namespace oxcore;

namespace {

bool IsInteger(const std::string& text) {
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A sign with nothing after it, such as "-", is no number; ParamValue then passes it on as a
  // string.
  if (at == text.size()) return false;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
  }
  return true;
}

// A decimal number with a point or an exponent, as JSON writes one (a leading "+" allowed).
bool IsDecimal(const std::string& text) {
  // The scan takes a sign, digits with at most one point, then an optional exponent. "2.5", ".5",
  // "5." and "1e-3" pass; "1.2.3" fails at its second point and "1e" for want of exponent digits.
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  bool exponent = false;
  for (;
       at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.');
       ++at) {
    if (text[at] == '.') {
      if (point) return false;
      point = true;
    } else {
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    exponent = true;
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    size_t exponentDigits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      ++exponentDigits;
    }
    if (exponentDigits == 0) return false;
  }
  // Text left over, as in "1.5x", means this is not a number. Plain digits such as "12" are
  // refused too: they belong to IsInteger, which ParamValue asks first.
  return at == text.size() && (point || exponent);
}

// The wire carries signed 64-bit integers; anything beyond would arrive as another number.
IOXType* IntegerValue(const std::string& text) {
  // strtoll leaves errno alone on success, so an old value would look like a failure. Out of range
  // it sets ERANGE: 9223372036854775807 passes, 9223372036854775808 is refused.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0) return data::NewInt(kAutoRelease, static_cast<int64_t>(value));
  throw FormError("integer out of the signed 64-bit range: " + text);
}

// The most lists and maps a parameter's value may nest: the request's list and its params map
// are the two levels around it.
constexpr int32_t kParamNesting = io::Serializer::kMaxNesting - 2;

// The deepest nesting of lists and maps in `value` (0 for a scalar), or the first text or data
// longer than the wire carries (its byte count in `tooLong`, its kind in `what`).
int32_t Nesting(const IOXType* value, uint64_t* tooLong, const char** what) {
  if (const auto* string = dynamic_cast<const data::IOXString*>(value)) {
    // At most three UTF-8 bytes per UTF-16 unit: only long strings need their exact size.
    if (static_cast<uint64_t>(string->Length()) * 3 > io::Serializer::kMaxLength) {
      const uint64_t bytes = Utf8Of(string).size();
      // A zero in tooLong means nothing has been found yet, so the first value over the limit is
      // the one reported and later ones do not replace it.
      if (bytes > io::Serializer::kMaxLength && *tooLong == 0) {
        *tooLong = bytes;
        *what = "text";
      }
    }
    return 0;
  }
  if (const auto* bytes = dynamic_cast<const data::IOXData*>(value)) {
    if (static_cast<uint64_t>(bytes->Length()) > io::Serializer::kMaxLength && *tooLong == 0) {
      *tooLong = static_cast<uint64_t>(bytes->Length());
      *what = "data";
    }
    return 0;
  }
  // The result is one more than the deepest element: [1, {"a": 2}] gives 0 for the numbers, 1 for
  // the map and 2 for the list. An empty list or map still counts as 1.
  int32_t deepest = 0;
  if (const auto* list = dynamic_cast<const data::IOXList*>(value)) {
    for (int32_t i = 0; i < list->Count(); ++i) {
      const int32_t inner = Nesting(list->Get(static_cast<uint32_t>(i)), tooLong, what);
      if (inner > deepest) deepest = inner;
    }
    return deepest + 1;
  }
  if (const auto* map = dynamic_cast<const data::IOXMap*>(value)) {
    data::IOXMap::Pair pair;
    for (data::MapIterator* entries = map->Iterator(); entries->HasNext();) {
      entries->Next(pair);
      // Keys are walked like values, because a key may itself be a list or map, or a text that is
      // too long.
      const int32_t key = Nesting(pair.key, tooLong, what);
      const int32_t inner = Nesting(pair.value, tooLong, what);
      if (key > deepest) deepest = key;
      if (inner > deepest) deepest = inner;
    }
    return deepest + 1;
  }
  return 0;
}

// The -d document: the JSON text itself, the contents of @FILE, or standard input for "-".
std::string DocumentText(const std::string& document, std::FILE* input) {
  // Anything that is neither "-" nor begins with "@" is taken as the JSON text itself and is not
  // checked here; ParamValue parses it.
  if (document != "-" && document.rfind('@', 0) != 0) return document;
  std::FILE* in = input;
  const std::string path = document == "-" ? std::string() : document.substr(1);
  if (!path.empty()) in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw UsageError("-d: cannot read file '" + path + "'");
  std::string text;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
  // The error flag has to be read before fclose, after which the stream may no longer be used.
  // Only a file opened here is closed; `input` stays open for the caller.
  const bool failed = std::ferror(in) != 0;
  if (in != input) std::fclose(in);
  if (failed) {
    throw UsageError(path.empty() ? std::string("-d: cannot read standard input")
                                  : "-d: cannot read file '" + path + "'");
  }
  return text;
}

IOXType* FileData(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw FormError("cannot read file '" + path + "'");
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw FormError("cannot read file '" + path + "'");
  // NewData takes its length as an int32_t, so a larger size must be refused before the cast
  // below. The whole file is already in memory at this point.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw FormError("file too large: '" + path + "'");
  }
  return data::NewData(kAutoRelease, bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Names refused after CALL even when written with "=", where they would otherwise pass for a
// parameter's key. -d is absent because it is accepted on both sides of CALL.
bool IsOption(const std::string& name) {
  for (const char* option : {"--pipe", "--server-user", "--timeout", "--json", "--quiet", "-q",
                             "--help", "-h", "--version", "--where"}) {
    if (name == option) return true;
  }
  return false;
}

double ParseTimeout(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Each test stops something strtod lets through: empty text reads as 0 with `end` at the
  // terminator, "5s" stops at the "s", and "inf" and "nan" parse as numbers.
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0) {
    throw UsageError("--timeout needs a number of seconds, 0 or more: '" + text + "'");
  }
  return value;
}

}  // namespace

void CheckWireLimits(const std::string& key, const IOXType* value) {
  uint64_t tooLong = 0;
  const char* what = "";
  // One walk finds both the depth and the first oversized text or data. The size is reported first
  // when both limits are broken.
  const int32_t nesting = Nesting(value, &tooLong, &what);
  if (tooLong != 0) {
    throw UsageError("parameter '" + key + "': " + what + " of " + std::to_string(tooLong) +
                     " bytes; a value may carry at most " +
                     std::to_string(io::Serializer::kMaxLength) + " bytes");
  }
  if (nesting > kParamNesting) {
    throw UsageError("parameter '" + key + "': lists and maps nested " + std::to_string(nesting) +
                     " levels deep; a parameter may nest at most " + std::to_string(kParamNesting) +
                     " (a request " + std::to_string(io::Serializer::kMaxNesting) + ")");
  }
}

// One index runs through the words in two stages: options up to the first word that is not one,
// then CALL and its parameters. Apart from the timeout no value is converted here, and a key given
// twice is only noticed in ParamsMap.
CallArguments ParseCallArguments(const std::vector<std::string>& arguments) {
  CallArguments result;
  size_t i = 0;
  bool pipeGiven = false;
  bool serverUserGiven = false;
  bool timeoutGiven = false;
  // -d and its value, before or after CALL.
  const auto takeDocument = [&] {
    if (i + 1 >= arguments.size()) throw UsageError("-d needs a JSON document, @FILE or -");
    if (result.hasDocument) throw UsageError("-d given twice");
    result.hasDocument = true;
    // `i` is captured by reference, so this step consumes the value for whichever loop called, and
    // that loop's own ++i moves on to the next word.
    result.document = arguments[++i];
  };
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // "--" ends the options and is dropped, so a call name that begins with "-" can follow it.
    if (argument == "--") {
      ++i;
      break;
    }
    // An empty word or a lone "-" also ends the options and is then taken as the call name or,
    // with --where, as the pipe.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::string name = argument;
    std::string value;
    bool hasValue = false;
    const size_t equals = argument.find('=');
    // Only long options are split at "=". "-q=1" keeps its whole text as the name and ends as an
    // unknown option.
    if (StartsWith(argument, "--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      hasValue = true;
    }
    if (name == "--pipe" || name == "--server-user" || name == "--timeout") {
      if (!hasValue) {
        if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
        // The next word is taken as it stands, even if it begins with "-".
        value = arguments[++i];
      }
      // Separate flags are needed because the stored value cannot tell: --timeout 120 equals the
      // default. The reference lets one check serve all three options.
      bool& given = name == "--pipe"          ? pipeGiven
                    : name == "--server-user" ? serverUserGiven
                                              : timeoutGiven;
      if (given) throw UsageError(name + " given twice");
      given = true;
      if (name == "--pipe") {
        if (value.empty()) throw UsageError("--pipe needs a name");
        result.pipe = value;
      } else if (name == "--server-user") {
        if (value.empty()) throw UsageError("--server-user needs a user");
        result.serverUser = value;
      } else {
        result.timeout = ParseTimeout(value);
      }
    } else if (name == "--json") {
      if (hasValue && value != "pretty" && value != "short")
        throw UsageError("--json takes pretty or short: '" + value + "'");
      result.json = true;
      // --json may be repeated and the last one decides: "--json=short --json" ends with jsonShort
      // false.
      result.jsonShort = hasValue && value == "short";
    } else if (name == "-d") {
      takeDocument();
    } else if (hasValue) {
      // The options tested below are plain flags, so a value is refused here once for all of them,
      // as in --quiet=yes.
      throw UsageError("option " + name + " takes no value");
    } else if (name == "--where") {
      result.where = true;
    } else if (name == "--quiet" || name == "-q") {
      result.quiet = true;
    } else if (name == "--help" || name == "-h") {
      result.help = true;
    } else if (name == "--version") {
      result.version = true;
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  // All words before CALL have been checked by now, but CALL itself and what follows are not
  // looked at, so --help works without a call name.
  if (result.help || result.version) return result;
  if (result.where) {
    // --where [NAME]: the pipe is NAME, or --pipe, or the default.
    if (i < arguments.size()) {
      if (pipeGiven) throw UsageError("--where takes the pipe from --pipe or NAME, not both");
      result.pipe = arguments[i++];
      if (result.pipe.empty()) throw UsageError("--where needs a pipe name");
    }
    if (i < arguments.size()) throw UsageError("--where takes one pipe name");
    return result;
  }
  if (i >= arguments.size()) throw UsageError("no call name given");
  result.call = arguments[i++];
  if (result.call.empty()) throw UsageError("the call name is empty");
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const size_t equals = argument.find('=');
    if (argument == "-d") {
      takeDocument();
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-') {
      // Without "=" `equals` is npos and substr yields the whole word. "--quiet" and
      // "--json=pretty" are refused here, while "-x=5" goes on as a parameter with the key "-x".
      const std::string name = argument.substr(0, equals);
      if (equals == std::string::npos || IsOption(name))
        throw UsageError("options go before CALL: '" + argument + "'");
    }
    if (equals == std::string::npos) {
      throw UsageError("parameter '" + argument + "' is not key=value");
    }
    // Only a colon right before the first "=" marks JSON: "k:=[1]" gives key "k" and text "[1]",
    // while "a:b=1" keeps the key "a:b". The test equals > 0 protects the index for a word like
    // "=5".
    const bool json = equals > 0 && argument[equals - 1] == ':';
    std::string key = argument.substr(0, json ? equals - 1 : equals);
    if (key.empty()) throw UsageError("parameter '" + argument + "' has no key");
    result.params.push_back({key, argument.substr(equals + 1), json});
  }
  return result;
}

// The order of the tests decides the type: fixed words and prefixes come first, then integers,
// then decimals, and whatever matches nothing becomes a string, the empty text included.
IOXType* ParamValue(const std::string& text, bool json) {
  if (json) {
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value and can
    // be reported as a FormError.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw FormError("not JSON: " + text);
    return FromJson(parsed);
  }
  if (text == "true" || text == "false") return data::Bool::Instance(text == "true");
  if (text == "null") return data::Nil::Instance();
  if (StartsWith(text, "@file:")) return FileData(text.substr(6));
  if (StartsWith(text, "base64:")) {
    const Bytes bytes = DecodeBase64(text.substr(7));
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw FormError("data too large");
    }
    return data::NewData(kAutoRelease, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // This must come after the "@file:" test, or a file parameter would be parsed as a date.
  if (StartsWith(text, "@")) {
    // The division is done in double, so a parsed 1500 becomes 1.5 and the fraction is kept.
    return util::NewDate(kAutoRelease, static_cast<double>(ParseIsoDate(text.substr(1))) / 1000.0);
  }
  if (text == "nan") return data::NewDouble(kAutoRelease, std::numeric_limits<double>::quiet_NaN());
  if (text == "inf" || text == "-inf") {
    const double infinity = std::numeric_limits<double>::infinity();
    return data::NewDouble(kAutoRelease, text[0] == '-' ? -infinity : infinity);
  }
  if (!text.empty() && IsInteger(text)) return IntegerValue(text);
  if (!text.empty() && IsDecimal(text)) {
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    // strtod may report ERANGE for results too small as well. Only overflow is refused: 1e999
    // raises the error, while 1e-999 is accepted as zero or a tiny number.
    if (errno == ERANGE && std::isinf(value)) throw FormError("number out of range: " + text);
    return data::NewDouble(kAutoRelease, value);
  }
  return StringOfUtf8(text);
}

// Wraps the list in a CallArguments without a document, so `stdin` is passed along but not read.
data::IOXMutableMap* ParamsMap(const std::vector<CallArguments::Param>& params) {
  CallArguments arguments;
  arguments.params = params;
  return ParamsMap(arguments, stdin);
}

data::IOXMutableMap* ParamsMap(const CallArguments& arguments, std::FILE* input) {
  const std::vector<CallArguments::Param>& params = arguments.params;
  // The size passed is capped at 1024, which also keeps the cast to int32_t in range. Entries from
  // the document are not counted in it.
  data::MutableMap* map = data::NewMutableMap(
      kAutoRelease, static_cast<int32_t>(params.size() < 1024 ? params.size() : 1024));
  if (arguments.hasDocument) {
    IOXType* document;
    try {
      document = ParamValue(DocumentText(arguments.document, input), true);
    } catch (const UsageError&) {
      // UsageError derives from FormError, so it must be caught first. The ones from DocumentText
      // already begin with "-d:" and would get the prefix twice.
      throw;
    } catch (const FormError& error) {
      throw UsageError(std::string("-d: ") + error.what());
    }
    const auto* entries = dynamic_cast<data::IOXMap*>(document);
    if (entries == nullptr) throw UsageError("-d: the document is not a JSON object of parameters");
    data::IOXMap::Pair pair;
    for (data::MapIterator* at = entries->Iterator(); at->HasNext();) {
      at->Next(pair);
      const auto* key = dynamic_cast<data::IOXString*>(pair.key);
      if (key == nullptr) throw UsageError("-d: a parameter's key is not a string");
      CheckWireLimits(Utf8Of(key), pair.value);
      map->PutIfAbsent(pair.key, pair.value);
    }
  }
  for (const CallArguments::Param& param : params) {
    data::IOXString* key = StringOfUtf8(param.key);
    // The map already holds the document's entries, so a key in both places is refused just like
    // one given twice: -d {"n": 1} with n=2 fails. A null parameter is stored as the Nil instance,
    // not as nullptr, so it counts as present.
    if (map->Get(key) != nullptr) throw UsageError("parameter '" + param.key + "' given twice");
    IOXType* value;
    try {
      value = ParamValue(param.text, param.json);
    } catch (const UsageError&) {
      throw;
    } catch (const FormError& error) {
      throw UsageError("parameter '" + param.key + "': " + error.what());
    }
    CheckWireLimits(param.key, value);
    map->PutIfAbsent(key, value);
  }
  return map;
}

}  // namespace oxtools
