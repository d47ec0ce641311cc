// The parts of the pipe listener that do not depend on the backend.
#include "oxcore/io/pipe_listener.h"

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"

namespace oxcore::io {

namespace {

data::IOXString* CopyName(data::IOXString* name) {
  if (name == nullptr) base::ThrowNullPtr();
  return static_cast<data::IOXString*>(name->Copy());
}

}  // namespace

PipeListener::PipeListener(data::IOXString* name)
    : name_(Ref<data::IOXString>::Adopt(CopyName(name))) {}

PipeListener::~PipeListener() { Close(); }

}  // namespace oxcore::io
