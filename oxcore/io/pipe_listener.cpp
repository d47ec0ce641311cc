// The parts of the pipe listener that do not depend on the backend.
#include "oxcore/io/pipe_listener.h"

#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"

namespace oxcore::io {

PipeListener::PipeListener(data::IOXString* name)
    : name_(Ref<data::IOXString>::Adopt(CopyPipeName(name))) {}

PipeListener::~PipeListener() { Close(); }

}  // namespace oxcore::io
