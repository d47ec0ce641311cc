// Channels: the library's unbuffered, blocking byte streams.
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore::io {

// A system handle as an integer wide enough for a pointer; kInvalidHandle has all bits set.
using Handle = intptr_t;
inline constexpr Handle kInvalidHandle = -1;

class IOXChannel : public IOXType {
 public:
  // Slot 5: up to `count` bytes; 0 means end of stream.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Slot 6: writes the bytes (the library's channels write all of them or raise).
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual void Flush() = 0;              // slot 7
  virtual void Close() = 0;              // slot 8: closing again does nothing
  virtual Handle GetHandle() const = 0;  // slot 9: kInvalidHandle when there is none
};

class IOXTimeoutChannel : public IOXChannel {
 public:
  virtual double GetTimeout() const = 0;  // seconds; 0 means no limit
  // A negative value raises OXIllegalArgument "timeout < 0" and keeps the old one.
  virtual IOXTimeoutChannel* SetTimeout(double seconds) = 0;
};

// What a pipe holds for reading at one moment.
enum class PipeInput {
  kNothing,  // nothing has arrived, and the peer still has its end open
  kBytes,    // bytes are waiting to be read
  kEnded,    // the stream has ended: the peer closed its end or the pipe broke (or this end is
             // closed)
};

class IOXNamedPipe : public IOXTimeoutChannel {
 public:
  virtual IOXNamedPipe* SetSendBufferSize(int32_t size) = 0;
  virtual uint32_t GetSendBufferSize() const = 0;
  virtual IOXNamedPipe* SetRecvBufferSize(int32_t size) = 0;
  virtual uint32_t GetRecvBufferSize() const = 0;
  virtual data::IOXString* GetName() const = 0;  // borrowed
  // What waits to be read, found without waiting and without consuming anything.
  virtual PipeInput PeekInput() const = 0;
};

}  // namespace oxcore::io
