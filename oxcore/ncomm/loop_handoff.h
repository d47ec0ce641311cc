// Moving an accepted connection from its channel to an event loop: the loop needs the system
// handle alone. The channel's Close would end the connection for every handle of it (POSIX shuts
// the socket down), so the channel is only released, and its destruction closes its own handle.
// Not public: used by the server.
#pragma once

#include "oxcore/io/channel.h"

namespace oxcore {
namespace base {
class IOXException;
}
namespace io {
class IOXNamedPipe;
}
}  // namespace oxcore

namespace oxcore::ncomm::detail {

// A handle of `channel`'s connection that the caller owns (for EventLoop::Attach). The channel
// must not be used or closed after this, only released; the connection stays open until the new
// handle is closed (on Win32 the pipe instance is not disconnected). Failures raise the
// OXSysError family and leave the channel as it was.
io::Handle TakeOverConnection(io::IOXNamedPipe* channel);

// Closes a connection's handle that no loop has taken.
void CloseConnection(io::Handle handle) noexcept;

// One descriptor kept back for the moment the process has none left (POSIX): Release gives it up
// so that one newcomer can be taken off the backlog and closed at once, Retake keeps one again.
// Win32 keeps nothing: its pipe instances exist before clients come.
class DescriptorReserve {
 public:
  DescriptorReserve() noexcept;  // without a descriptor to keep, it keeps none
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;
  void Release() noexcept;
  void Retake() noexcept;

 private:
  io::Handle kept_;
};

// Whether `failure` of accepting a client says the process or the system has no descriptor left.
bool OutOfDescriptors(const base::IOXException& failure) noexcept;

}  // namespace oxcore::ncomm::detail
