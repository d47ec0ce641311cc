// oxcore_wire_peer PIPE: the other end of the wire exchange test. It connects to the pipe PIPE
// and then, each as one frame (tests/interop/wire.h):
//   1. sends the size of its pointers in bytes, as a word;
//   2. sends its own serialization of wire::Values();
//   3. reads one frame, deserializes the value in it and sends that value serialized again.
// Exit status 0 when all of this went through; 1 with one line on standard error when anything
// failed; 2 for bad arguments. Every wait on the pipe is bounded.
#include <cstdio>
#include <exception>
#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/format.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/named_pipe.h"
#include "tests/interop/wire.h"
#include "tests/support/io_fake_channel.h"

namespace {

constexpr double kWaitSeconds = 60.0;

std::string Narrow(const oxcore::data::IOXString* text) {
  std::string narrow;
  if (text == nullptr) return narrow;
  for (int32_t i = 0; i < text->Length(); ++i) {
    const char16_t unit = text->CharAt(i);
    narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return narrow;
}

void Exchange(const char* pipeName) {
  using namespace oxcore;
  base::AutoReleaseScope pool;
  io::WinNamedPipe* pipe =
      io::WinNamedPipe::Open(data::Format(kAutoRelease, "%s", pipeName),
                             io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite);
  pipe->SetTimeout(kWaitSeconds);
  io::BufferedReader* reader = io::BufferedReader::Create(pipe, 4096);
  wire::WriteFrame(pipe, iotest::Word(static_cast<uint32_t>(sizeof(void*))));
  wire::WriteFrame(pipe, wire::Encode(wire::Values()));
  wire::WriteFrame(pipe, wire::Encode(wire::Decode(wire::ReadFrame(reader))));
  pipe->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: oxcore_wire_peer PIPE\n", stderr);
    return 2;
  }
  try {
    Exchange(argv[1]);
    return 0;
  } catch (const oxcore::base::IOXException& failure) {
    oxcore::base::AutoReleaseScope pool;
    std::fprintf(stderr, "oxcore_wire_peer: %s\n",
                 Narrow(oxcore::data::Format(oxcore::kAutoRelease, "%&: %@",
                                             static_cast<const void*>(&failure),
                                             static_cast<const void*>(failure.Message())))
                     .c_str());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "oxcore_wire_peer: %s\n", failure.what());
  }
  return 1;
}
