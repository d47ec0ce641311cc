#include "tools/common/program.h"

#include <typeinfo>

#include "oxcore/data/list.h"
#include "oxcore/data/string.h"
#include "oxcore/system/environment.h"
#include "tools/common/forms.h"

namespace oxtools {

using namespace oxcore;

std::vector<std::string> ProgramArguments() {
  data::IOXList* arguments = system::WinEnvironment::Instance()->GetArguments();
  std::vector<std::string> result;
  for (int32_t i = 1; i < arguments->Count(); ++i) {
    result.push_back(Utf8Of(Cast<data::IOXString>(arguments->Get(static_cast<uint32_t>(i)))));
  }
  return result;
}

std::string OneLine(const base::IOXException& exception) {
  std::string text;
  if (data::IOXString* message = exception.Message()) text = Utf8Of(message);
  if (text.empty()) text = Utf8Of(base::ClassName(typeid(exception)));
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace oxtools
