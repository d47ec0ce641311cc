// A second handle on the server end of one client connection, through which the server's
// stopping and admitting threads act on the connection while its own thread may be inside a
// transfer. The channel's Close would be safe from those threads too, but it ends the channel for
// good; this handle can instead wake the transfer in progress and leave the channel to the
// connection's thread (which logs how the stream ended and closes it), and look at the
// connection (PeerGone) at any time, also while that thread closes its channel, since the
// connection stays open until both handles are closed. Not public: used by NCServer.
#pragma once

#include "oxcore/io/channel.h"

namespace oxcore::ncomm::detail {

class ChannelInterrupt {
 public:
  // Duplicates `pipe`: the connection stays open until both the channel and this object have
  // closed their handles. Failures raise the OXSysError family.
  explicit ChannelInterrupt(io::Handle pipe);
  ~ChannelInterrupt();  // closes the duplicate
  ChannelInterrupt(const ChannelInterrupt&) = delete;
  ChannelInterrupt& operator=(const ChannelInterrupt&) = delete;

  // Wakes a transfer in progress on the connection, which then fails or sees the end of the
  // stream. POSIX: the socket is shut down both ways, so every later transfer fails too, while
  // what was written before still reaches the client. Win32: a pending transfer is cancelled;
  // with `cut` the pipe is also disconnected (the client loses what it has not read, and every
  // later transfer fails), without it a transfer started after this call is not affected.
  void Interrupt(bool cut) noexcept;

  // Whether the client has closed its end and nothing it sent is left unread (POSIX: or only the
  // closing record), found without waiting. Safe while the connection's thread transfers.
  bool PeerGone() const noexcept;
  // Whether the client has closed its end, found without waiting, whatever it left unread (POSIX).
  // Win32 answers as PeerGone: the server end of a pipe tells a closed client only once nothing
  // is left to read.
  bool PeerClosed() const noexcept;
  // Whether bytes from the client wait unread on the connection, found without waiting.
  bool HasUnread() const noexcept;

 private:
  io::Handle handle_;
};

}  // namespace oxcore::ncomm::detail
