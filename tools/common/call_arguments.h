// nccall's command line: options, the call name and its typed parameters.
//
//   nccall [--pipe NAME] [--server-user USER] [--timeout S] [--json[=pretty|short]] [--quiet]
//          CALL [-d JSON|@FILE|-] [key=value ...]
//   nccall --where [NAME]
//
// Parameter forms (key=value; the key is the text before the first "="):
//   n=42  n=-7                 integer (signed 64-bit; beyond that range: refused)
//   x=2.5  x=1e-3  x=nan       double (a decimal point or an exponent; nan, inf, -inf)
//   b=true  b=false            boolean
//   none=null                  the null value
//   when=@2026-12-31T10:00:00Z date (ISO 8601; "Z" or an offset such as +02:00)
//   blob=@file:PATH            data: the bytes of the file
//   blob=base64:AAEC           data
//   s=text                     string: anything else, as it stands
//   k:=JSON                    any typed JSON value (json_form.h): k:='"42"', k:='[1, {"a": 2}]'
// -d takes the whole params map as one typed JSON document: the text itself, @FILE or "-" for
// standard input; key=value parameters add to it.
//
// Values the wire cannot carry to a server are refused before anything is sent: text or data
// longer than io::Serializer::kMaxLength bytes, and lists and maps nested deeper than a request
// may be (io::Serializer::kMaxNesting levels, of which the request's list and its params map
// take two).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "oxcore/base/object.h"
#include "tools/common/scalar_forms.h"

namespace oxcore::data {
class IOXMutableMap;
}  // namespace oxcore::data

namespace oxtools {

// A command line that nccall does not take; the message is one line.
class UsageError : public FormError {
 public:
  using FormError::FormError;
};

struct CallArguments {
  static constexpr double kDefaultTimeout = 120.0;

  std::string pipe;        // empty: the file-operation server's pipe
  std::string serverUser;  // a user the server may run as besides root and ours; empty: none
  double timeout = kDefaultTimeout;
  bool json = false;
  bool jsonShort = false;  // --json=short: one line
  bool where = false;      // --where: print where the pipe is, call nothing
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::string call;
  // Each key with its value as written, and whether it was given with ":=".
  struct Param {
    std::string key;
    std::string text;
    bool json;
  };
  std::vector<Param> params;
  bool hasDocument = false;  // -d given
  std::string document;      // its value: JSON text, @FILE or "-"
};

// `arguments` without the program name. Raises UsageError. --help and --version need nothing
// else.
CallArguments ParseCallArguments(const std::vector<std::string>& arguments);

// The value of one parameter (autoreleased; inside a pool). Raises FormError.
oxcore::IOXType* ParamValue(const std::string& text, bool json);

// Raises UsageError naming `key` when `value` is beyond what a request can carry.
void CheckWireLimits(const std::string& key, const oxcore::IOXType* value);

// The params map of a call (autoreleased): the -d document's entries (read from `input` for
// "-"), then the key=value parameters. A key given twice, a bad value or one beyond the wire's
// limits raises UsageError naming the parameter.
oxcore::data::IOXMutableMap* ParamsMap(const std::vector<CallArguments::Param>& params);
oxcore::data::IOXMutableMap* ParamsMap(const CallArguments& arguments, std::FILE* input);

}  // namespace oxtools
