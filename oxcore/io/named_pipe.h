// The named pipe: a blocking byte channel whose every wait for a transfer is bounded by the
// channel's timeout.
//
// Names have the Win32 form `\\.\pipe\NAME`. On the Win32 backend they name a Win32 named pipe;
// on the POSIX backend `\\.\pipe\NAME` is the Unix-domain stream socket NAME in the pipe folder
// (the environment variable OXCORE_PIPE_DIR when set and not empty, an absolute path; else the
// build-time setting of the same name, "/tmp/.oxcore-pipes" by default), and any other name is a
// socket path as it stands. PipeLocation tells where a name leads.
//
// WinNamedPipe is the client end (Open). The server end of one connection comes from
// io::PipeListener (oxcore/io/pipe_listener.h); both ends share PipeChannel's transfers.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxcore/base/object.h"
#include "oxcore/io/channel.h"

namespace oxcore::io {

// One connected end of a pipe. Transfers:
// - Read returns up to `count` bytes, or 0 at the end of the stream (the peer closed its end).
// - Write writes all bytes or raises; writing to a peer that has gone raises OXSysError (never a
//   signal).
// - When a wait exceeds the timeout the channel is closed and OXTimeOut "Pipe operation timed
//   out" is raised. The timeout bounds each single wait, not a whole request; 0 means no limit,
//   a timeout below one millisecond does not wait at all.
// - After Close, Read and Write raise OXSysError; GetHandle returns kInvalidHandle.
// One thread may read while another writes; two concurrent reads or two concurrent writes are not
// supported. Close may come from any thread at any time, also while transfers run (a service
// aborting its calls, a server stopping): a transfer in progress then ends as on the peer's
// close (a read with the end of the stream, a write with OXSysError), and the handle is closed
// exactly once, by whichever of Close and the transfers leaves it last, so no transfer ever
// reaches a handle value that the process has closed (and may have reused).
class PipeChannel : public IOXNamedPipe {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  // Closes the system handle (at once, or when the last transfer on it leaves); closing again
  // does nothing.
  void Close() override;
  // The handle, valid only while nothing closes the channel; kInvalidHandle once closed.
  Handle GetHandle() const override { return pipe_.load(std::memory_order_acquire); }

  double GetTimeout() const override { return timeout_; }
  // A negative value raises OXIllegalArgument "timeout < 0" and keeps the old one.
  IOXTimeoutChannel* SetTimeout(double seconds) override;

  // Accepted and ignored: an end of a pipe has no buffer sizes of its own to set.
  IOXNamedPipe* SetSendBufferSize(int32_t size) override;
  IOXNamedPipe* SetRecvBufferSize(int32_t size) override;
  // The sizes of the pipe's outgoing and incoming buffers (raise OXSysError on a closed pipe).
  uint32_t GetSendBufferSize() const override;
  uint32_t GetRecvBufferSize() const override;
  data::IOXString* GetName() const override { return name_.get(); }  // borrowed
  // POSIX: a non-blocking peek at the socket; Win32: PeekNamedPipe. Never raises: a failure to
  // look counts as the end of the stream.
  PipeInput PeekInput() const override;

  // The transfers that wait for the system at this moment: a read for bytes, a write for room
  // in the pipe (started and pending, not yet complete). For tests that must act while a
  // transfer blocks.
  int32_t WaitingTransfers() const noexcept { return waiting_.load(std::memory_order_acquire); }

  // One transfer's hold on the handle (defined in pipe_internal.h).
  class TransferHold;

 protected:
  // Stores the Copy of `name` (null raises OXNullPtr); no handle yet, timeout 0.
  explicit PipeChannel(data::IOXString* name);
  // Closes the handle, then the events.
  ~PipeChannel() override;

  // Creates what the transfers need besides the handle (the completion events on Win32).
  void PrepareTransfers();
  // Takes ownership of a connected handle.
  void Attach(Handle pipe) noexcept { pipe_.store(pipe, std::memory_order_release); }

 private:
  Ref<data::IOXString> name_;
  double timeout_ = 0.0;
  Handle readEvent_ = kInvalidHandle;         // Win32: completion of an overlapped read
  Handle writeEvent_ = kInvalidHandle;        // Win32: completion of an overlapped write
  std::atomic<Handle> pipe_{kInvalidHandle};  // taken out by the one Close that closes it
  // The holds on the handle (transfers, looks and Close itself), with marks for "closed" and
  // "handle released". While a hold exists Close only interrupts the transfers, and the last
  // holder releases `closing_`.
  mutable std::atomic<uint32_t> holders_{0};
  Handle closing_ = kInvalidHandle;
  mutable std::atomic<int32_t> waiting_{0};
  // POSIX: the receive timeout the socket has now (ms; none at first); kept by the reading thread.
  uint32_t receiveWait_ = 0xFFFFFFFFu;
};

// The client end of a named pipe.
class WinNamedPipe final : public PipeChannel {
 public:
  static constexpr int32_t kModeRead = 1;
  static constexpr int32_t kModeWrite = 2;

  // Opens the existing server pipe `name` (autoreleased; retain it to keep it). `mode` combines
  // kModeRead and kModeWrite; other bits are ignored. No retry, no wait for a busy pipe:
  // - no such pipe (nobody serving it): io::OXFileNotFound
  // - access refused: system::OXAccessDenied
  // - every other failure (all instances busy, ...): system::OXSysError
  // The message is "CreateFile('%S') failed" (Win32) or "connect('%@') failed" (POSIX) with the
  // code suffix. A null name raises OXNullPtr.
  // Before the pipe is handed out, its server is checked: it must run as root (Win32: the system
  // account or an administrator) or as this process's user; a server of anybody else raises
  // system::OXAccessDenied naming both users, and the pipe is closed without a byte sent.
  static WinNamedPipe* Open(data::IOXString* name, int32_t mode);
  // The same; a server that runs as `serverUser` is accepted too (a service account: a user name,
  // POSIX also a decimal user id, Win32 also "DOMAIN\name" or a SID "S-1-..."; null: nobody more).
  static WinNamedPipe* Open(data::IOXString* name, int32_t mode, data::IOXString* serverUser);

 private:
  explicit WinNamedPipe(data::IOXString* name) : PipeChannel(name) {}
};

// Where the pipe `name` lives on this system (autoreleased): on POSIX the socket path it stands
// for, on Win32 the name itself. A bad name raises OXIllegalArgument as Open does; null raises
// OXNullPtr.
data::IOXString* PipeLocation(data::IOXString* name);
// The name as messages show it (autoreleased): "NAME (LOCATION)" where the location differs from
// the name (`\\.\pipe\NAME (/tmp/.oxcore-pipes/NAME)` on POSIX), else the name itself, also
// when the name is bad.
data::IOXString* PipeDisplayName(data::IOXString* name);

}  // namespace oxcore::io
