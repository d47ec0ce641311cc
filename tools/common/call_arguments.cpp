#include "tools/common/call_arguments.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "oxcore/data/data.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"

namespace oxtools {

using namespace oxcore;

namespace {

bool IsInteger(const std::string& text) {
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (at == text.size()) return false;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
  }
  return true;
}

// A decimal number with a point or an exponent, as JSON writes one (a leading "+" allowed).
bool IsDecimal(const std::string& text) {
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  bool exponent = false;
  for (; at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.');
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
  return at == text.size() && (point || exponent);
}

IOXType* IntegerValue(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0) return data::NewInt(kAutoRelease, static_cast<int64_t>(value));
  if (text[0] != '-') {
    errno = 0;
    const unsigned long long big = std::strtoull(text.c_str(), &end, 10);
    if (errno == 0) return data::NewUint(kAutoRelease, static_cast<uint64_t>(big));
  }
  throw FormError("integer out of range: " + text);
}

IOXType* FileData(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw FormError("cannot read file '" + path + "'");
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw FormError("cannot read file '" + path + "'");
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw FormError("file too large: '" + path + "'");
  }
  return data::NewData(kAutoRelease, bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

double ParseTimeout(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0) {
    throw UsageError("--timeout needs a number of seconds, 0 or more: '" + text + "'");
  }
  return value;
}

}  // namespace

CallArguments ParseCallArguments(const std::vector<std::string>& arguments) {
  CallArguments result;
  size_t i = 0;
  bool pipeGiven = false;
  bool serverUserGiven = false;
  bool timeoutGiven = false;
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    std::string name = argument;
    std::string value;
    bool hasValue = false;
    const size_t equals = argument.find('=');
    if (StartsWith(argument, "--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      hasValue = true;
    }
    if (name == "--pipe" || name == "--server-user" || name == "--timeout") {
      if (!hasValue) {
        if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
        value = arguments[++i];
      }
      bool& given = name == "--pipe" ? pipeGiven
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
    } else if (hasValue) {
      throw UsageError("option " + name + " takes no value");
    } else if (name == "--json") {
      result.json = true;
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
  if (result.help || result.version) return result;
  if (i >= arguments.size()) throw UsageError("no call name given");
  result.call = arguments[i++];
  if (result.call.empty()) throw UsageError("the call name is empty");
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      throw UsageError("parameter '" + argument + "' is not key=value");
    }
    const bool json = equals > 0 && argument[equals - 1] == ':';
    std::string key = argument.substr(0, json ? equals - 1 : equals);
    if (key.empty()) throw UsageError("parameter '" + argument + "' has no key");
    result.params.push_back({key, argument.substr(equals + 1), json});
  }
  return result;
}

IOXType* ParamValue(const std::string& text, bool json) {
  if (json) {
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
  if (StartsWith(text, "@")) {
    return util::NewDate(kAutoRelease, static_cast<double>(ParseIsoDate(text.substr(1))) / 1000.0);
  }
  if (!text.empty() && IsInteger(text)) return IntegerValue(text);
  if (!text.empty() && IsDecimal(text)) {
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(value)) throw FormError("number out of range: " + text);
    return data::NewDouble(kAutoRelease, value);
  }
  return StringOfUtf8(text);
}

data::IOXMutableMap* ParamsMap(const std::vector<CallArguments::Param>& params) {
  data::MutableMap* map =
      data::NewMutableMap(kAutoRelease, static_cast<int32_t>(params.size() < 1024 ? params.size() : 1024));
  for (const CallArguments::Param& param : params) {
    data::IOXString* key = StringOfUtf8(param.key);
    if (map->Get(key) != nullptr) throw UsageError("parameter '" + param.key + "' given twice");
    IOXType* value;
    try {
      value = ParamValue(param.text, param.json);
    } catch (const UsageError&) {
      throw;
    } catch (const FormError& error) {
      throw UsageError("parameter '" + param.key + "': " + error.what());
    }
    map->PutIfAbsent(key, value);
  }
  return map;
}

}  // namespace oxtools

