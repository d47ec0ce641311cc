// nccall's command line: options, the call name and its typed parameters.
//
//   nccall [--pipe NAME] [--server-user USER] [--timeout S] [--json] [--quiet] CALL [key=value ...]
//
// Parameter forms (key=value; the key is the text before the first "="):
//   n=42  n=-7                 integer (beyond the signed 64-bit range: unsigned 64-bit)
//   x=2.5  x=1e-3              double (a decimal point or an exponent)
//   b=true  b=false            boolean
//   none=null                  the null value
//   when=@2026-12-31T10:00:00Z date (ISO 8601; "Z" or an offset such as +02:00)
//   blob=@file:PATH            data: the bytes of the file
//   blob=base64:AAEC           data
//   s=text                     string: anything else, as it stands
//   k:=JSON                    any typed JSON value (forms.h): k:='"42"', k:='[1, {"a": 2}]'
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "oxcore/base/object.h"
#include "tools/common/forms.h"

namespace oxtools {

// A command line that nccall does not take; the message is one line.
class UsageError : public FormError {
 public:
  using FormError::FormError;
};

struct CallArguments {
  static constexpr double kDefaultTimeout = 120.0;

  std::string pipe;  // empty: the file-operation server's pipe
  std::string serverUser;  // a user the server may run as besides root and ours; empty: none
  double timeout = kDefaultTimeout;
  bool json = false;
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
};

// `arguments` without the program name. Raises UsageError. --help and --version need nothing
// else.
CallArguments ParseCallArguments(const std::vector<std::string>& arguments);

// The value of one parameter (autoreleased; inside a pool). Raises FormError.
oxcore::IOXType* ParamValue(const std::string& text, bool json);

// The params map of a call (autoreleased); a key given twice raises UsageError.
oxcore::data::IOXMutableMap* ParamsMap(const std::vector<CallArguments::Param>& params);

}  // namespace oxtools
