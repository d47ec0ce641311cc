#include "oxcore/io/std_stream.h"

namespace oxcore::io {

StdStream* StdStream::StdError() {
  static base::Immortal<StdStream> instance(kStdError);
  return instance.get();
}

}  // namespace oxcore::io
