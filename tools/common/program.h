// What both tools' entry points need: the command line as UTF-8 (read through the library's
// process environment, so Win32 arguments keep their Unicode text) and one-line failure texts.
#pragma once

#include <string>
#include <vector>

#include "oxcore/base/exception.h"

namespace oxtools {

// The arguments after the program name, in UTF-8. Call inside a pool.
std::vector<std::string> ProgramArguments();

// The exception's message on one line (line breaks become blanks); its class name when it has
// no message.
std::string OneLine(const oxcore::base::IOXException& exception);

}  // namespace oxtools
