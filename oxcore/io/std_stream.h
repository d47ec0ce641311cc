// A channel over one of the process's standard handles. The library makes one: standard error
// (number -12), an immortal object built on first use and never counted.
//
// A negative count raises OXIllegalArgument "length < 0", a null buffer with a non-zero count
// OXNullPtr; failing system calls raise the system-error classes of oxcore/system/sys_error.h.
#pragma once

#include <cstdint>

#include "oxcore/io/channel.h"

namespace oxcore::io {

class StdStream final : public IOXChannel {
 public:
  static constexpr int32_t kStdError = -12;
  // The most bytes a pipe takes whole from one write (PIPE_BUF on POSIX).
  static constexpr int32_t kWholeWrite = 4096;

  // The standard-error stream (borrowed; immortal).
  static StdStream* StdError();

  // With no standard handle (null), reads return 0 and writes write nothing and return 0.
  int32_t Read(void* buffer, int32_t count) override;
  // Moves to the end of the file first, then writes all bytes in one call. Concurrent writes of up
  // to kWholeWrite bytes never wait for each other: the system keeps each whole (natively it
  // appends to a regular file in one step, and a pipe takes up to that many bytes at once). A
  // longer one is written alone, so that no other line lands inside it on a pipe. (How Win32
  // moves to the end without making writes wait: std_stream_win32.cpp.)
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  void Close() override;
  Handle GetHandle() const override;

  int32_t Number() const noexcept { return number_; }

 private:
  template <class T>
  friend class base::Immortal;
  explicit StdStream(int32_t number) noexcept : number_(number) {}

  // The backend's write: moves to the end, then writes every byte (buffer checked).
  int32_t WriteAtEnd(const void* buffer, int32_t count);

  int32_t number_;
};

}  // namespace oxcore::io
